/*
 * Lists the workbooks of a folder and writes the SELECT that reads one sheet of one workbook. The
 * listing keeps entries by their ending and then, if a pattern is given, by a wildcard matcher
 * that works on characters. The SELECT builder chooses the reader function from the path's ending.
 * The functions share no state and none of them opens a workbook.
 */
#include "engine/base/reach/stage_reach.h"
#include "engine/readers/excel_files.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/base/sql/text.h"
#include "engine/base/text.h"
#include "engine/base/utf8.h"
#include "engine/readers/readers_internal.h"

namespace sorbel {

namespace {

// Characters of UTF-8 text, so that "?" stands for one character rather than one byte.
std::vector<std::string_view> characters(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = utf8_decode(text, i).len;
    out.push_back(text.substr(i, len));
    i += len;
  }
  return out;
}

}  // namespace

bool excel_name_matches(std::string_view name, std::string_view pattern) {
  std::string lower_name = ascii_lower(name), lower_pattern = ascii_lower(pattern);
  auto n = characters(lower_name), p = characters(lower_pattern);
  std::size_t i = 0, j = 0;
  // `star` is the pattern index of the latest "*", `mark` the name index where the text after that
  // "*" was last tried.
  std::optional<std::size_t> star, mark;
  while (i < n.size()) {
    if (j < p.size() && (p[j] == "?" || p[j] == n[i])) {
      ++i;
      ++j;
    } else if (j < p.size() && p[j] == "*") {
      star = j;
      mark = i;
      ++j;
    } else if (star) {
      // On a mismatch the latest "*" takes one more character and the pattern resumes just after
      // it. With "a*b.xls" and "abxb.xls", "." fails against "x", so `mark` goes from 1 to 2, then
      // to 3, where "b.xls" fits.
      i = ++*mark;
      j = *star + 1;
    } else {
      return false;
    }
  }
  while (j < p.size() && p[j] == "*") ++j;
  // Pattern left over after the name ends may only be stars: "a?" does not match "a".
  return j == p.size();
}

std::vector<std::string> list_excel_files(const std::filesystem::path& folder,
                                          const std::optional<std::string>& pattern) {
  std::vector<std::string> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    // A failed step ends the walk but keeps the names gathered so far.
    if (ec) break;
    // File names are bytes on Linux; the listing speaks UTF-8.
    // File names are bytes on Linux; the listing speaks UTF-8, so malformed bytes become U+FFFD.
    std::string name = utf8_lossy_by_shape(it->path().filename().string());
    std::string lower = ascii_lower(name);
    if (!lower.ends_with(".xlsx") && !lower.ends_with(".xls")) continue;
    if (pattern && !excel_name_matches(name, *pattern)) continue;
    out.push_back((folder / name).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string excel_sheet_select_sql(const std::vector<std::string>& options, bool add_sheet_name,
                                   std::string_view workbook_path,
                                   const std::optional<std::string>& sheet) {
  std::vector<std::string> args{file_literal(workbook_path, ReachAccess::Read, "path")};
  if (sheet) args.push_back(fmt::format("sheet = {}", sql_string_literal(*sheet)));
  args.insert(args.end(), options.begin(), options.end());
  std::string select = "SELECT *";
  if (add_sheet_name)
    select = sheet ? fmt::format("SELECT *, {} AS sheet_name", sql_string_literal(*sheet))
                   : std::string("SELECT *, NULL AS sheet_name");
  // The older .xls format is read through GDAL's XLS driver, with read_xlsx's parameters.
  const std::string lower = ascii_lower(workbook_path);
  // ".xlsx" does not end in ".xls", so it goes to read_xlsx, as does any other ending.
  const std::string_view reader = lower.ends_with(".xls") ? "sorbel_read_xls" : "read_xlsx";
  return fmt::format("{} FROM {}({})", select, reader, fmt::join(args, ", "));
}

std::string_view xml_local_name(std::string_view qualified_name) {
  auto colon = qualified_name.find(':');
  return colon == std::string_view::npos ? qualified_name : qualified_name.substr(colon + 1);
}

}  // namespace sorbel
