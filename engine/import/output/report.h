#pragma once
// The import's report as a person reads it (one block per job file and a tally) and as a
// program reads it (one JSON document), and the exit code of the CI gate.

#include <string>
#include <string_view>
#include <vector>

#include "engine/import/command.h"

namespace sorbel {

// One status line per report ("  ok      ", "  review  ", "  skip    ", "  FAILED  "), each
// followed by its warnings, then the tally naming `out_as_typed`, then the components without
// an equivalent, most used first, when there are any. The tally counts the expanded joblets
// among the files. A text that holds line breaks goes on below its line, indented under it.
std::string import_report_text(const ImportRun& run, std::string_view out_as_typed);

// {"jobs": [...], "summary": {...}} indented by two spaces, with a final line break; the summary
// counts the expanded joblets in "expandedJoblets".
std::string import_report_json(const ImportRun& run);

// 1 with `strict` when some job needs attention or failed; 0 otherwise. Skipped files never
// count.
int import_exit_code(const std::vector<JobReport>& reports, bool strict);

}  // namespace sorbel
