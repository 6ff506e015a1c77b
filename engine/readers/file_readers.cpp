#include "engine/readers/file_readers.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/readers/csv_options.h"
#include "engine/readers/sink_sql.h"
#include "engine/readers/source_helpers.h"
#include "engine/base/reach/stage_reach.h"
#include "engine/base/reach/stage_scan.h"
#include "engine/base/sql/text.h"
#include "engine/doc/node_props.h"
#include "engine/readers/readers_internal.h"
#include "engine/readers/sink_sql.h"
#include "engine/doc/select_spellings.h"

namespace sorbel {

using readers_detail::join;

namespace {

std::string path_text(const Json& props) { return json_get_string(props, "path").value_or(""); }

// DuckDB scans every record with -1; a given 0 would make it sample nothing.
std::int64_t json_sample_size(const Json& props) {
  std::optional<std::int64_t> v = prop_i64_lenient(props, "sampleSize");
  return v && *v != 0 ? *v : -1;
}

// The first byte after leading white space of a local file is "[": a JSON array document.
bool file_starts_with_array(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  char buf[16];
  in.read(buf, sizeof buf);
  std::streamsize n = in.gcount();
  for (std::streamsize i = 0; i < n; ++i) {
    char c = buf[i];
    if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ') continue;
    return c == '[';
  }
  return false;
}

}  // namespace

std::optional<std::string> missing_source_path(std::string_view component_id, const Json& props) {
  static constexpr std::string_view kPathSources[] = {
      "src.csv",   "src.tsv",     "src.parquet", "src.json",    "src.jsonl", "src.avro",
      "src.excel", "src.spatial", "src.gdb",     "src.iceberg", "src.delta"};
  if (std::find(std::begin(kPathSources), std::end(kPathSources), component_id) == std::end(kPathSources))
    return std::nullopt;
  if (auto path = json_get_string(props, "path"); path && !trim_view(*path).empty()) return std::nullopt;
  // A table of a REST catalog is named by its catalog, namespace and table, not by a path.
  if (component_id == "src.iceberg" && is_iceberg_rest_catalog(props)) return std::nullopt;
  return std::string("path is not set: name the file this source reads");
}

std::string build_parquet_read_sql(const Json& props) {
  std::string columns = "*";
  if (auto c = json_get_string(props, "columns"); c && !trim_view(*c).empty()) {
    // A blank piece (",," or a trailing comma) is skipped: an empty quoted name only fails later.
    columns = join(quoted_nonblank_pieces(split_pieces(*c, ',')), ", ");
  }
  const std::string path = path_text(props);
  return scan_select(ScanReader::Parquet, "read_parquet", columns, path,
                     file_literal(path, ReachAccess::Read, "path"), false);
}

namespace {

// A declared column's value from its text `text` (an expression): NULL for NULL or an empty
// text, else the conversion to the declared type, failing the read naming the column and the
// text where it does not convert (NULL instead with `lenient`).
// A declared decimal column of a JSON file, read as JSON (`value`). DuckDB's JSON reader holds a
// number with a fraction or an exponent as a double. While the double's spacing is finer than the
// column's scale (|v| < 2^52 / 10^scale) the nearest number of that scale is the one the file
// holds; past it digits may have been lost, which nothing can tell (12345678901234567.89 reads as
// 12345678901234568), and the number fails the read naming the column and the number as read,
// unless `lenient` (NULL then). Integers (kept whole by the reader, past 64 bits as their text)
// and JSON strings are read from their own text.
std::string json_declared_decimal(const Column& c, const std::string& value, bool lenient) {
  const DecimalDigits digits = decimal_digits(c);
  const std::string text = fmt::format("({} ->> '$')", value);
  const std::string refusal =
      lenient ? std::string("NULL")
              : fmt::format("error('column {}: a JSON number read as ' || {} || ' has more digits than the double "
                            "the JSON reader holds it as keeps at scale {}, so it may have changed; write the number "
                            "as a JSON string to keep every digit, or declare the column as a string')",
                            escape_sql_literal(c.name), text, digits.scale);
  // An integer past 64 bits comes as its own text (no point, no exponent), also typed DOUBLE.
  return fmt::format(
      "CASE WHEN json_type({0}) = 'DOUBLE' AND regexp_matches({4}, '[.eE]') AND abs(CAST({0} AS DOUBLE)) >= "
      "4503599627370496e-{1} THEN {2} ELSE {3} END",
      value, digits.scale, refusal, decimal_from_text_sql(text, c, "", lenient), text);
}

std::string json_declared_value(const Column& c, const std::string& text, bool lenient, bool typed_by_reader = false) {
  if (c.type == ColumnType::Decimal) return decimal_from_text_sql(text, c, "", lenient);
  const std::string type = duckdb_type_name(c.type);
  std::string cast;
  if ((c.type == ColumnType::Date || c.type == ColumnType::Timestamp) && c.format && !c.format->empty())
    // A value the reader typed already (with the declared pattern, see below) comes as ISO text.
    cast = fmt::format(fmt::runtime(typed_by_reader ? "coalesce(CAST(try_strptime({0}, '{1}') AS {2}), try_cast({0} AS {2}))"
                                                    : "CAST(try_strptime({0}, '{1}') AS {2})"),
                       text, escape_sql_literal(*c.format), type);
  else
    cast = fmt::format("try_cast({} AS {})", text, type);
  if (lenient) return fmt::format("CASE WHEN {0} = '' THEN NULL ELSE {1} END", text, cast);
  return fmt::format(
      "CASE WHEN {0} IS NULL OR {0} = '' THEN NULL ELSE coalesce({1}, error('column {2}: the value ''' || "
      "left({0}, 80) || ''' is not a {3}')) END",
      text, cast, escape_sql_literal(c.name), escape_sql_literal(type));
}

}  // namespace

std::string build_json_read_sql(const Json& props, const std::vector<Column>& declared) {
  std::string suffix;
  std::string format = spelled_as(select_spelling("src.json", "format"), json_get_string(props, "format").value_or(""));
  if (format == "array") suffix += ", format='array'";
  else if (format == "jsonl" || format == "ndjson" || format == "newline_delimited")
    suffix += ", format='newline_delimited'";
  else if (format == "object" || format == "unstructured") suffix += ", format='unstructured'";
  if (prop_bool(props, "ignoreErrors", false)) suffix += ", ignore_errors=true";
  suffix += fmt::format(", sample_size={}", json_sample_size(props));
  const std::string path = path_text(props);
  if ((format.empty() || format == "auto") && file_starts_with_array(path)) suffix += ", format='array'";

  auto records = prop_trimmed_text(props, "recordsPath");
  if (!find_prop(props, "recordsPath")) records = prop_trimmed_text(props, "recordPath");
  std::string records_path;
  if (records) records_path = join(quoted_nonblank_pieces(split_pieces(*records, '.')), ".");
  const bool has_records = !records_path.empty();

  const Json* flatten_v = find_prop(props, "flatten");
  bool flatten = has_records ? !(flatten_v && flatten_v->is_boolean() && !flatten_v->get<bool>())
                             : (flatten_v && flatten_v->is_boolean() && flatten_v->get<bool>());
  std::string keep = prop_bool(props, "keepParentNames", false) ? ", keep_parent_names := true" : "";
  const std::string file = file_literal(path, ReachAccess::Read, "path");
  const bool lenient = prop_bool(props, "ignoreErrors", false);
  if (!declared.empty() && !has_records && !flatten) {
    // Each declared column as the value's own text (json columns as JSON), converted below.
    std::vector<std::string> read_as, values;
    for (const Column& c : declared) {
      const std::string q = quote_ident(c.name);
      const bool text = c.type == ColumnType::String || c.type == ColumnType::Json;
      const bool decimal = c.type == ColumnType::Decimal;
      read_as.push_back(fmt::format("'{}': '{}'", escape_sql_literal(c.name),
                                    c.type == ColumnType::Json || decimal ? "JSON" : "VARCHAR"));
      values.push_back(text      ? q
                       : decimal ? fmt::format("{} AS {}", json_declared_decimal(c, q, lenient), q)
                                 : fmt::format("{} AS {}", json_declared_value(c, q, lenient), q));
    }
    return fmt::format("SELECT {} FROM read_json({}, columns = {{{}}}, maximum_object_size=104857600{})",
                       join(values, ", "), file, join(read_as, ", "), suffix);
  }
  // The unnested rows' declared columns from their JSON text (a string without its quotes); the
  // reader's own guess at dates takes the declared patterns, so that a day it types is the day
  // the pattern reads.
  if (!declared.empty()) {
    for (const Column& c : declared)
      if (c.type == ColumnType::Date && c.format && !c.format->empty()) {
        suffix += fmt::format(", dateformat='{}'", escape_sql_literal(*c.format));
        break;
      }
    for (const Column& c : declared)
      if (c.type == ColumnType::Timestamp && c.format && !c.format->empty()) {
        suffix += fmt::format(", timestampformat='{}'", escape_sql_literal(*c.format));
        break;
      }
  }
  auto typed = [&](std::string read) {
    if (declared.empty()) return read;
    std::vector<std::string> replaced;
    for (const Column& c : declared) {
      const std::string q = quote_ident(c.name);
      if (c.type == ColumnType::Json) {
        replaced.push_back(fmt::format("to_json({0}) AS {0}", q));
        continue;
      }
      const std::string text = fmt::format("json_extract_string(to_json({}), '$')", q);
      replaced.push_back(c.type == ColumnType::String
                             ? fmt::format("{} AS {}", text, q)
                             : fmt::format("{} AS {}", json_declared_value(c, text, lenient, true), q));
    }
    return fmt::format("SELECT * REPLACE ({}) FROM ({})", join(replaced, ", "), read);
  };
  if (has_records && flatten)
    return typed(fmt::format(
        "SELECT unnest({}, recursive := true{}) FROM read_json_auto({}, maximum_object_size=104857600{})",
        records_path, keep, file, suffix));
  if (has_records)
    return typed(fmt::format(
        "SELECT unnest(r) FROM (SELECT unnest({}) AS r FROM read_json_auto({}, maximum_object_size=104857600{}))",
        records_path, file, suffix));
  if (flatten)
    return typed(fmt::format(
        "SELECT unnest(t, recursive := true{}) FROM read_json_auto({}, maximum_object_size=104857600{}) t",
        keep, file, suffix));
  return scan_select(ScanReader::Json, "read_json_auto", "*", path,
                     fmt::format("{}, maximum_object_size=104857600{}", file, suffix), true);
}

std::string build_json_read_sql(const Json& props) { return build_json_read_sql(props, {}); }

std::string build_avro_read_sql(const Json& props) {
  return fmt::format("SELECT * FROM read_avro({})", file_literal(path_text(props), ReachAccess::Read, "path"));
}

std::string build_spatial_read_sql(const Json& props) {
  const std::string path = path_text(props);
  std::string_view cut = path;
  if (auto at = cut.find_first_of("?#"); at != std::string_view::npos) cut = cut.substr(0, at);
  std::string l = ascii_lower(trim_view(cut));
  bool parquet = l.ends_with(".parquet") || l.ends_with(".geoparquet") || l.ends_with(".pq");
  return fmt::format("SELECT * FROM {}({})", parquet ? "read_parquet" : "ST_Read", file_literal(path, ReachAccess::Read, "path"));
}

std::string build_gdb_read_sql(const Json& props) {
  // A FileGDB is a folder.
  const std::string file = file_literal(path_text(props), ReachAccess::Read, "path", ReachShape::Folder);
  if (auto layer = json_get_string(props, "layer"); layer && !trim_view(*layer).empty())
    return fmt::format("SELECT * FROM ST_Read({}, layer='{}')", file, escape_sql_literal(*layer));
  return fmt::format("SELECT * FROM ST_Read({})", file);
}

std::string build_hf_read_sql(const Json& props) {
  return fmt::format("SELECT * FROM {}", file_literal(hf_dataset_address(props), ReachAccess::Read, "path"));
}

std::string hf_dataset_address(const Json& props) {
  const std::string repo_text(trim_view(json_get_string(props, "repo").value_or("")));
  std::string_view r = repo_text;
  while (r.starts_with("hf://")) r.remove_prefix(5);
  while (r.starts_with("datasets/")) r.remove_prefix(9);
  while (r.starts_with('/')) r.remove_prefix(1);
  while (r.ends_with('/')) r.remove_suffix(1);
  std::string path_owned(trim_view(json_get_string(props, "path").value_or("")));
  std::string_view file = path_owned;
  while (file.starts_with('/')) file.remove_prefix(1);
  return prop_trimmed_text(props, "revision")
             ? fmt::format("hf://datasets/{}@{}/{}", r, *prop_trimmed_text(props, "revision"), file)
             : fmt::format("hf://datasets/{}/{}", r, file);
}

std::string build_inline_source_sql(const Json& props) {
  auto columns = prop_key_value_pairs(props, "columns");
  if (columns.empty()) return "SELECT NULL WHERE false";
  std::uint64_t rows = value_as_u64(find_prop(props, "rowCount")).value_or(0);
  if (rows == 0) rows = 1;
  std::vector<std::string> items;
  for (const auto& [name, value] : columns)
    items.push_back(fmt::format("'{}' AS {}", escape_sql_literal(trim_view(value)), quote_ident(trim_view(name))));
  return fmt::format("SELECT {} FROM range({})", join(items, ", "), rows);
}

std::expected<std::string, std::string> build_filelist_sql(const Json& props) {
  constexpr std::string_view kSelect = "SELECT file, parse_filename(file) AS filename FROM glob({})";
  if (auto path = json_get_string(props, "path"); path && !trim_view(*path).empty())
    return fmt::format(fmt::runtime(kSelect), file_literal(trim_view(*path), ReachAccess::Read, "path", ReachShape::Pattern));
  std::string directory(trim_view(json_get_string(props, "directory").value_or("")));
  if (directory.empty()) return std::unexpected(std::string("File list: set a folder to list, or a single file path"));
  auto pattern = json_get_string(props, "pattern");
  if (!pattern || pattern->empty()) pattern = "*";
  while (!directory.empty() && (directory.back() == '/' || directory.back() == '\\')) directory.pop_back();
  std::string glob = prop_bool(props, "recursive", false) ? fmt::format("{}/**/{}", directory, *pattern)
                                                          : fmt::format("{}/{}", directory, *pattern);
  return fmt::format(fmt::runtime(kSelect), file_literal(glob, ReachAccess::Read, "directory", ReachShape::Pattern));
}

}  // namespace sorbel
