#include "engine/readers/sink_sql.h"

#include <charconv>
#include <cstdint>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/doc/sql_text.h"
#include "engine/readers/props.h"
#include "engine/readers/readers_internal.h"

namespace sorbel {

using readers_detail::ascii_lower;
using readers_detail::extension_load_sql;
using readers_detail::find_prop;
using readers_detail::iequals;
using readers_detail::is_remote_url;
using readers_detail::join;

namespace {

constexpr std::uint64_t kDefaultMaxPartitions = 10000;

bool is_file_copy_sink(std::string_view id) {
  return id == "snk.csv" || id == "snk.tsv" || id == "snk.parquet" || id == "snk.json" ||
         id == "snk.jsonl";
}

// Sinks that the write statement builder knows but this build does not write yet.
bool is_pending_sink(std::string_view id) {
  for (std::string_view s :
       {"snk.s3", "snk.gcs", "snk.azureblob", "snk.minio", "snk.r2", "snk.b2", "snk.sqlite",
        "snk.duckdb", "snk.postgres", "snk.cockroach", "snk.mysql", "snk.mariadb", "snk.motherduck",
        "snk.ducklake", "snk.pgvector", "snk.redshift", "snk.bigquery", "snk.quack", "snk.sqlserver",
        "snk.synapse", "snk.excel", "snk.spatial", "snk.iceberg"})
    if (id == s) return true;
  return false;
}

template <class Int>
std::optional<Int> parse_int(std::string_view text) {
  text = trim_view(text);
  Int v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// A JSON integer, or a text that parses as one after trimming.
std::optional<std::int64_t> signed_int_prop(const Json& props, std::string_view key) {
  const Json* v = find_prop(props, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return static_cast<std::int64_t>(v->get<std::uint64_t>());
  if (v->is_number_integer()) return v->get<std::int64_t>();
  if (v->is_string()) return parse_int<std::int64_t>(v->get_ref<const std::string&>());
  return std::nullopt;
}

std::optional<std::uint64_t> unsigned_int_prop(const Json& props, std::string_view key) {
  const Json* v = find_prop(props, key);
  if (!v) return std::nullopt;
  if (v->is_string()) return parse_int<std::uint64_t>(v->get_ref<const std::string&>());
  return value_as_u64(v);
}

std::string path_of(const Json& options) { return json_get_string(options, "path").value_or(""); }

std::vector<std::string> partition_columns(const Json& options) {
  return prop_string_array(options, "partitionBy").value_or(std::vector<std::string>{});
}

// PARTITION_BY writes a folder of files and must be allowed to reuse it; a single file is
// written beside its target and renamed over it, so a failed COPY leaves the old file intact.
void add_partition_options(std::vector<std::string>& opts, const std::vector<std::string>& cols) {
  if (cols.empty()) {
    opts.emplace_back("USE_TMP_FILE true");
    return;
  }
  std::vector<std::string> quoted;
  for (const auto& c : cols) quoted.push_back(quote_ident(c));
  opts.push_back(fmt::format("PARTITION_BY ({})", join(quoted, ", ")));
  opts.emplace_back("OVERWRITE_OR_IGNORE");
}

bool header_flag(const Json& options) {
  for (std::string_view key : {"writeHeader", "hasHeader"})
    if (const Json* v = find_prop(options, key)) return v->is_boolean() ? v->get<bool>() : true;
  return true;
}

}  // namespace

Result<void> file_sink_mode_check(std::string_view component_id, const Json& props) {
  std::string mode(trim_view(json_get_string(props, "mode").value_or("")));
  if (mode.empty() || iequals(mode, "overwrite")) return {};
  return unsupported_error(fmt::format(
      "{}: write mode '{}' is not implemented for a file sink - it writes with COPY, which always "
      "replaces the file. Running this would have REPLACED the existing data rather than {}. Remove "
      "the mode, or write to a database sink, which does implement it.",
      component_id, mode, iequals(mode, "append") ? "adding to it" : "refusing"));
}

std::optional<std::string> sink_target_path(std::string_view component_id, const Json& props) {
  if (!is_file_copy_sink(component_id)) return std::nullopt;
  std::string mode = ascii_lower(trim_view(json_get_string(props, "mode").value_or("")));
  if (!mode.empty() && mode != "overwrite") return std::nullopt;
  if (auto parts = prop_string_array(props, "partitionBy"); parts && !parts->empty()) return std::nullopt;
  auto path = json_get_string(props, "path");
  if (!path || trim_view(*path).empty()) return std::nullopt;
  if (!is_remote_url(*path)) return std::nullopt;
  if (path->find_first_of("*?[{") != std::string::npos) return std::nullopt;
  return *path + ".sorbel-partial";
}

Json sink_copy_options(std::string_view component_id, const Json& props) {
  Json copy = props;
  if (copy.is_object())
    if (auto target = sink_target_path(component_id, props)) copy["path"] = *target;
  return copy;
}

std::string partition_guard_sql(const Json& options, std::string_view relation,
                                const std::vector<std::string>& cols) {
  std::string rel = quote_ident(relation);
  std::string base = fmt::format("SELECT * FROM {}", rel);
  if (cols.empty()) return base;
  std::uint64_t limit = kDefaultMaxPartitions;
  if (const Json* v = find_prop(options, "maxPartitions")) {
    if (auto n = value_as_u64(v)) limit = *n;
    else if (v->is_string())
      limit = parse_int<std::uint64_t>(v->get_ref<const std::string&>()).value_or(kDefaultMaxPartitions);
  }
  if (limit == 0) return base;
  std::string key;
  if (cols.size() == 1) {
    key = quote_ident(cols.front());
  } else {
    std::vector<std::string> parts;
    for (const auto& c : cols) parts.push_back(quote_ident(c) + "::VARCHAR");
    key = fmt::format("concat_ws(chr(31), {})", join(parts, ", "));
  }
  std::string message = fmt::format(
      "Partition guard: partitioning by ({}) would create more than {} files (one per distinct "
      "value combination), which is almost always unintended and very slow. Remove the Partition "
      "by columns to write a single file, partition by a lower-cardinality column, or set Max "
      "partitions to 0 to allow it.",
      join(cols, ", "), limit);
  return fmt::format(
      "SELECT * FROM {0} WHERE CASE WHEN (SELECT approx_count_distinct({1}) FROM {0}) > {2} THEN "
      "error('{3}') ELSE TRUE END",
      rel, key, limit, escape_sql_literal(message));
}

std::optional<std::string> hilbert_order_clause(const Json& options, std::string_view relation) {
  auto col = json_get_string(options, "hilbertColumn");
  if (!col || trim_view(*col).empty()) return std::nullopt;
  return fmt::format("ORDER BY ST_Hilbert({0}, (SELECT ST_Extent(ST_Extent_Agg({0})) FROM {1}))",
                     quote_ident(trim_view(*col)), quote_ident(relation));
}

std::string build_csv_copy_sql(const Json& options, std::string_view relation) {
  std::string delim = json_get_string(options, "delimiter").value_or(",");
  std::string null_text = json_get_string(options, "nullValue").value_or("");
  std::vector<std::string> opts{"FORMAT CSV",
                                fmt::format("HEADER {}", header_flag(options) ? "true" : "false"),
                                fmt::format("DELIM '{}'", escape_sql_literal(delim))};
  if (!null_text.empty()) opts.push_back(fmt::format("NULLSTR '{}'", escape_sql_literal(null_text)));
  auto cols = partition_columns(options);
  add_partition_options(opts, cols);
  return fmt::format("COPY ({}) TO '{}' ({})", partition_guard_sql(options, relation, cols),
                     escape_sql_literal(path_of(options)), join(opts, ", "));
}

std::string build_parquet_copy_sql(const Json& options, std::string_view relation) {
  std::string codec(trim_view(json_get_string(options, "compression").value_or("ZSTD")));
  if (codec.empty() || iequals(codec, "none")) codec = "UNCOMPRESSED";
  std::vector<std::string> opts{"FORMAT PARQUET",
                                fmt::format("COMPRESSION '{}'", escape_sql_literal(codec))};
  if (iequals(codec, "ZSTD"))
    if (auto level = signed_int_prop(options, "compressionLevel"))
      opts.push_back(fmt::format("COMPRESSION_LEVEL {}", *level));
  if (auto v = json_get_string(options, "parquetVersion")) {
    std::string_view t = trim_view(*v);
    if (iequals(t, "v2") || t == "2") opts.emplace_back("PARQUET_VERSION V2");
  }
  if (auto rows = unsigned_int_prop(options, "rowGroupSize"); rows && *rows != 0)
    opts.push_back(fmt::format("ROW_GROUP_SIZE {}", *rows));
  auto cols = partition_columns(options);
  add_partition_options(opts, cols);
  std::string source = partition_guard_sql(options, relation, cols);
  std::string path = escape_sql_literal(path_of(options));
  if (auto clause = hilbert_order_clause(options, relation))
    return fmt::format("{}COPY (SELECT * FROM ({}) {}) TO '{}' ({})",
                       extension_load_sql("spatial", false), source, *clause, path, join(opts, ", "));
  return fmt::format("COPY ({}) TO '{}' ({})", source, path, join(opts, ", "));
}

std::string build_json_copy_sql(const Json& options, std::string_view relation) {
  bool array = iequals(json_get_string(options, "format").value_or(""), "array");
  return fmt::format("COPY (SELECT * FROM {}) TO '{}' (FORMAT JSON, ARRAY {}, USE_TMP_FILE true)",
                     quote_ident(relation), escape_sql_literal(path_of(options)),
                     array ? "true" : "false");
}

Result<std::string> build_sink_sql(std::string_view id, const Json& props, std::string_view relation,
                                   const std::vector<std::string>& column_names,
                                   const std::vector<Column>& schema) {
  if (is_file_copy_sink(id)) {
    TRY(file_sink_mode_check(id, props));
    Json options = sink_copy_options(id, props);
    if (id == "snk.csv") return build_csv_copy_sql(options, relation);
    if (id == "snk.tsv") {
      if (options.is_object() || options.is_null()) options["delimiter"] = "\t";
      return build_csv_copy_sql(options, relation);
    }
    if (id == "snk.parquet") return build_parquet_copy_sql(options, relation);
    return build_json_copy_sql(options, relation);
  }
  if (is_pending_sink(id))
    return unsupported_error(fmt::format("{} is not available in this build yet", id));
  return unsupported_error(fmt::format("Sink '{}' is not yet implemented", id));
}

}  // namespace sorbel
