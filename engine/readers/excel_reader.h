#pragma once
// The src.excel reader: read_xlsx over one or more workbooks and sheets, unioned by column
// name, with typed conversion (spreadsheet day counts included) when the node declares a schema.

#include <string>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/doc/pipeline_doc.h"
#include "engine/error.h"

namespace sorbel {

// The sheet names of a workbook in the order of its sheet list (xl/workbook.xml inside the zip
// container); only that member is read. Empty when the file cannot be opened, is not a zip
// archive, lacks the member or does not parse, and when the XML bridge cannot be loaded
// (excel_source_sql reports that).
std::vector<std::string> excel_sheet_names(const std::string& workbook);

// The SELECT of an src.excel node. Looks at the file system to expand folders and patterns and,
// with "allSheets", reads each workbook's sheet list. Never fails; missing files surface when
// DuckDB runs the statement.
std::string build_excel_read_sql(const Json& props, const std::vector<Column>& columns);

// build_excel_read_sql for a run: with "allSheets", fails first with Other "xml support could
// not be loaded: {why}" when the XML bridge that reads the sheet lists does not load.
Result<std::string> excel_source_sql(const Json& props, const std::vector<Column>& columns);

}  // namespace sorbel
