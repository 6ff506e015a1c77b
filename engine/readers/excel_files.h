#pragma once
// Workbook listing and per-sheet read SQL for the Excel source reader.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorbel {

// Full paths of the .xlsx/.xls entries of `folder` (names compared without ASCII case), kept
// only when they match `pattern` ("*" any run, "?" one character, whole name, ASCII case
// ignored), sorted in byte order. Never fails: an unreadable folder gives an empty list.
std::vector<std::string> list_excel_files(const std::filesystem::path& folder,
                                          const std::optional<std::string>& pattern);

// Whether `name` matches the wildcard `pattern` as list_excel_files compares them.
bool excel_name_matches(std::string_view name, std::string_view pattern);

// "SELECT * FROM read_xlsx('<path>'[, sheet = '<sheet>'], <options>...)"; with `add_sheet_name`
// the select list also carries the sheet's name (or NULL) as sheet_name. `options` are SQL option
// texts the caller built; the path and sheet name are escaped here.
std::string excel_sheet_select_sql(const std::vector<std::string>& options, bool add_sheet_name,
                                   std::string_view workbook_path,
                                   const std::optional<std::string>& sheet);

// The name after the first ':' of a qualified XML name, or the whole name.
std::string_view xml_local_name(std::string_view qualified_name);

}  // namespace sorbel
