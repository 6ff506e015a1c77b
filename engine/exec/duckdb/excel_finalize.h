#pragma once
// The finishing step after an snk.excel stage: cell text keeps its leading and trailing blanks.

#include <string>

#include "engine/error.h"

namespace sorbel {

// Rewrites the workbook at `path` so that every "<t>" of its worksheets (entries whose names
// begin with "xl/worksheets/") and of "xl/sharedStrings.xml" becomes `<t xml:space="preserve">`;
// every other entry is copied unchanged. The new archive is written whole beside the workbook
// (its extension replaced by "xlsx.tmp") and renamed over it; on failure the original workbook
// stays in place. Errors: Other with the archive's or the file system's message.
Result<void> finalize_excel_whitespace(const std::string& path);

// "sorbel: snk.excel whitespace finalize failed for {path}: {error}\n", the warning a failed
// finalize writes to standard error.
std::string excel_finalize_warning(const std::string& path, const std::string& error);

}  // namespace sorbel
