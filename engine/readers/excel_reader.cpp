/*
 * Turns the properties of an Excel source into one SELECT. The path is expanded to workbooks, each
 * workbook and sheet becomes one read, and the reads are unioned by column name. Declared columns
 * make the reads return text, which an outer SELECT then converts. With "allSheets", the sheet
 * names come from a member of the workbook's zip container, parsed through the XML bridge.
 * excel_source_sql checks that bridge first, because build_excel_read_sql cannot tell a failed
 * load from a workbook without sheet names.
 */
#include "engine/readers/excel_reader.h"

#include <filesystem>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <zip.h>

#include "engine/readers/excel_files.h"
#include "engine/base/bridge_module.h"
#include "engine/base/sql/text.h"
#include "engine/doc/node_props.h"
#include "engine/readers/csv_options.h"
#include "engine/readers/readers_internal.h"
#include "engine/readers/xml_bridge/xml_bridge.h"

namespace sorbel {

using readers_detail::join;

namespace {

struct ZipCloser {
  // zip_discard frees the archive without writing anything back; zip_close can fail and leave it
  // open.
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

std::optional<std::string> read_zip_member(const std::string& archive, const char* member) {
  int err = 0;
  std::unique_ptr<zip_t, ZipCloser> za(zip_open(archive.c_str(), ZIP_RDONLY, &err));
  if (!za) return std::nullopt;
  zip_stat_t st;
  zip_stat_init(&st);
  // Without the ZIP_STAT_SIZE flag `st.size` holds no usable length, so the member counts as
  // unreadable.
  if (zip_stat(za.get(), member, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) return std::nullopt;
  // Declared after `za`, so it is destroyed first: the member is closed before its archive goes
  // away.
  std::unique_ptr<zip_file_t, ZipFileCloser> f(zip_fopen(za.get(), member, 0));
  if (!f) return std::nullopt;
  std::string data(static_cast<std::size_t>(st.size), '\0');
  zip_int64_t got = 0;
  while (static_cast<zip_uint64_t>(got) < st.size) {
    zip_int64_t n = zip_fread(f.get(), data.data() + got, st.size - static_cast<zip_uint64_t>(got));
    // zip_fread may return fewer bytes than asked, hence the loop. An error or an early end drops
    // the partial data, while a member of size 0 skips the loop and gives an empty string.
    if (n <= 0) return std::nullopt;
    got += n;
  }
  return data;
}

// The names of the "sheet" elements inside the first element named "sheets" (document order,
// whatever their prefixes): each one's first attribute named exactly "name".
std::vector<std::string> sheet_list_names(const std::vector<XmlElement>& elements) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (xml_local_name(elements[i].name) != "sheets") continue;
    // `end` is used as the index just past the element's descendants, so sheets at any depth
    // inside the list are found and later elements are not.
    for (std::size_t j = i + 1; j < elements[i].end; ++j) {
      if (xml_local_name(elements[j].name) != "sheet") continue;
      for (const auto& [name, value] : elements[j].attributes)
        if (name == "name") {
          out.push_back(value);
          break;
        }
    }
    // Only the first list counts, even when it yields no names.
    break;
  }
  return out;
}

Result<const XmlBridge*> xml_bridge() { return bridge_table<XmlBridge>("xml"); }

std::vector<std::string> workbook_files(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<std::string> files;
  // An existing file is taken as it stands, so a name that itself contains "*" or "?" is not
  // treated as a pattern.
  if (fs::is_regular_file(path, ec)) {
    files.push_back(path);
  } else if (fs::is_directory(path, ec)) {
    files = list_excel_files(path, std::nullopt);
  } else if (path.find_first_of("*?") != std::string::npos) {
    fs::path p(path);
    // Only the last path component is a pattern: "data/2024*.xlsx" lists "data" with "2024*.xlsx".
    // Wildcards in the folder part are not expanded.
    std::string pattern = p.filename().string();
    if (!pattern.empty()) {
      std::string parent = p.parent_path().string();
      files = list_excel_files(parent.empty() ? std::string(".") : parent, pattern);
    }
  }
  // The result is never empty, so build_excel_read_sql has at least one read to put in its union.
  if (files.empty()) files.push_back(path);
  return files;
}

// The moment a cell's serial number `n` (a text column) stands for in the 1900 date system: serial
// 1 is 1900-01-01 and the days before the phantom 29 February 1900 (serial 60) one later than
// the count from 1899-12-30 says; the phantom day itself fails the read, naming the column.
std::string serial_timestamp(const std::string& n, const std::string& column) {
  // try_cast gives NULL for text that is not a number, so the CASE below takes its ELSE branch.
  // The range test, unlike an equality, also catches a time on the phantom day, such as 60.5.
  const std::string v = fmt::format("try_cast({} AS DOUBLE)", n);
  // The instant comes from the serial's digits, not from the nearest double: a date-time a
  // writer kept to the millisecond reads back to that millisecond.
  return fmt::format(
      "(CASE WHEN {0} >= 60 AND {0} < 61 THEN error('column {1}: the serial ' || {2} || ' stands for 29 February 1900, "
      "which the 1900 date system counts and no calendar has') ELSE sorbel_workbook_timestamp({2}) END)",
      v, escape_sql_literal(column), n);
}

// Expects the column as text, which all_varchar in build_excel_read_sql provides. A date that does
// not fit a declared pattern becomes NULL through try_strptime, whereas the plain CAST of the
// default case fails the read.
std::string column_expression(const Column& c) {
  const std::string n = quote_ident(c.name);
  const std::string format = c.format.value_or("");
  switch (c.type) {
    case ColumnType::String: return n;
    case ColumnType::Date:
      if (iequals_ascii(format, "excel")) return fmt::format("{1}::DATE AS {0}", n, serial_timestamp(n, c.name));
      if (!format.empty())
        return fmt::format("try_strptime({0}, '{1}')::DATE AS {0}", n, escape_sql_literal(format));
      // Without a format both spellings are accepted: text that casts to a date wins, and only the
      // rest is read as a serial number.
      return fmt::format("COALESCE(try_cast({0} AS DATE), {1}::DATE) AS {0}", n, serial_timestamp(n, c.name));
    case ColumnType::Timestamp:
      if (iequals_ascii(format, "excel")) return fmt::format("{1} AS {0}", n, serial_timestamp(n, c.name));
      if (!format.empty())
        return fmt::format("try_strptime({0}, '{1}')::TIMESTAMP AS {0}", n, escape_sql_literal(format));
      return fmt::format("COALESCE(try_cast({0} AS TIMESTAMP), {1}) AS {0}", n, serial_timestamp(n, c.name));
    case ColumnType::Decimal: return fmt::format("{} AS {}", decimal_from_text_sql(n, c, "", false), n);
    default: return fmt::format("CAST({0} AS {1}) AS {0}", n, duckdb_type_name(c.type));
  }
}

}  // namespace

std::vector<std::string> excel_sheet_names(const std::string& workbook) {
  auto xml = read_zip_member(workbook, "xl/workbook.xml");
  if (!xml) return {};
  auto bridge = xml_bridge();
  if (!bridge) return {};
  const XmlDocument doc = (*bridge)->parse(*xml, XmlParseMode::Standard);
  if (!doc.ok) return {};
  return sheet_list_names(doc.elements);
}

std::string build_excel_read_sql(const Json& props, const std::vector<Column>& columns) {
  std::vector<std::string> options;
  if (const Json* h = find_prop(props, "hasHeader"); h && h->is_boolean())
    options.push_back(fmt::format("header = {}", h->get<bool>() ? "true" : "false"));
  if (auto range = json_get_string(props, "range"); range && !range->empty())
    options.push_back(fmt::format("range = '{}'", escape_sql_literal(*range)));
  // The reader's own type guesses would get in the way of column_expression, which converts from
  // the cell text.
  if (!columns.empty()) options.emplace_back("all_varchar = true");
  const bool sheet_column = prop_bool(props, "sheetColumn", false);
  const bool all_sheets = prop_bool(props, "allSheets", false);
  std::vector<std::string> listed;
  if (find_prop(props, "sheet") && find_prop(props, "sheet")->is_string()) listed = prop_string_list(props, "sheet");

  std::vector<std::string> reads;
  for (const std::string& file : workbook_files(json_get_string(props, "path").value_or(""))) {
    // "allSheets" takes precedence: the "sheet" property is then ignored.
    std::vector<std::string> sheets = all_sheets ? excel_sheet_names(file) : listed;
    // With no sheet names a single read without a sheet argument is made, leaving the choice to
    // the reader. Two workbooks with two listed sheets give four reads.
    if (sheets.empty()) reads.push_back(excel_sheet_select_sql(options, sheet_column, file, std::nullopt));
    for (const std::string& s : sheets) reads.push_back(excel_sheet_select_sql(options, sheet_column, file, s));
  }
  // BY NAME lines up columns by name whatever their order, and fills a column that one read lacks
  // with NULL.
  std::string all = join(reads, " UNION ALL BY NAME ");
  if (columns.empty()) return all;
  std::vector<std::string> exprs;
  for (const Column& c : columns) exprs.push_back(column_expression(c));
  // The outer SELECT returns just the declared columns, in declared order, so sheet_name comes
  // through only when it is declared too.
  return fmt::format("SELECT {} FROM ({})", join(exprs, ", "), all);
}

Result<std::string> excel_source_sql(const Json& props, const std::vector<Column>& columns) {
  // The sheet lists are read through the XML bridge: a bridge that cannot be loaded fails the
  // node here rather than leaving every workbook without sheets.
  if (prop_bool(props, "allSheets", false)) TRY(xml_bridge());
  return build_excel_read_sql(props, columns);
}

}  // namespace sorbel
