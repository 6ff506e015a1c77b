// DB2 and Teradata: sources through the ODBC row reader, sinks one literal INSERT per row.

#include <algorithm>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/sql_text.h"
#include "engine/connectors/databases/odbc_insert_sink.h"
#include "engine/connectors/databases/odbc_reader.h"
#include "engine/connectors/databases/odbc_stages.h"
#include "engine/state/saved_watermark.h"
#include "engine/state/state_piece.h"

namespace sorbel {

namespace {

std::string setting_text(const Json& settings, std::string_view key) {
  return json_get_string(settings, key).value_or("");
}

std::optional<std::string> setting_text_or_none(const Json& settings, std::string_view key) {
  auto v = json_get_string(settings, key);
  if (v && v->empty()) return std::nullopt;
  return v;
}

std::uint64_t setting_batch(const Json& settings) {
  auto it = settings.find("batch_size");
  if (it != settings.end() && it->is_number_unsigned()) return it->get<std::uint64_t>();
  return 5000;
}

// The table query with the predicate of the incremental node it feeds, when that node has a
// saved mark the server compares the same way DuckDB does: a whole number of an integer type.
// Otherwise (no mark yet, another type, a state file that cannot be read: the incremental node
// reports that itself) the query stays as it is and the node filters every row.
std::string query_past_saved_mark(const NativeCall& call, std::string query) {
  const Json& s = call.settings.get();
  auto pushdown = s.find("watermark_pushdown");
  if (pushdown == s.end() || !pushdown->is_object()) return query;
  auto column = json_get_string(*pushdown, "column");
  auto node = json_get_string(*pushdown, "state_node");
  if (!column || !node) return query;
  const std::optional<std::string> pipeline = call.pipeline_name ? *call.pipeline_name : std::optional<std::string>();
  auto saved = read_saved_watermark(connector_state_path(pipeline, *node), pipeline, *node);
  if (!saved || !*saved) return query;
  const SavedWatermark& mark = (*saved)->mark;
  static constexpr std::string_view kIntegerTypes[] = {"TINYINT", "SMALLINT", "INTEGER", "BIGINT", "HUGEINT",
                                                       "UTINYINT", "USMALLINT", "UINTEGER", "UBIGINT", "UHUGEINT"};
  if (std::find(std::begin(kIntegerTypes), std::end(kIntegerTypes), mark.type) == std::end(kIntegerTypes)) return query;
  std::string_view digits = mark.value;
  if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty() || digits.size() > 39 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return query;
  return fmt::format("{} WHERE {} > {}", query, quote_ident(*column), mark.value);
}

Result<std::string> odbc_source(const NativeCall& call, std::string_view word) {
  const Json& s = call.settings.get();
  std::string relation = json_get_string(s, "node_id").value_or(std::string(call.relation));
  return odbc_fetch_rows(call.ctx, call.database, word, setting_text(s, "connection_string"),
                         query_past_saved_mark(call, setting_text(s, "query")), setting_batch(s), relation);
}

}  // namespace

Result<std::string> run_db2_source(const NativeCall& call) { return odbc_source(call, "db2"); }
Result<std::string> run_teradata_source(const NativeCall& call) { return odbc_source(call, "teradata"); }

Result<std::string> run_db2_sink(const NativeCall& call) {
  const Json& s = call.settings.get();
  OdbcInsertSink sink;
  sink.word = "db2";
  sink.upstream = setting_text(s, "relation");
  sink.connection_string = setting_text(s, "connection_string");
  sink.table = setting_text(s, "table");
  auto schema = setting_text_or_none(s, "schema");
  sink.target = schema ? quote_ident(*schema) + "." + quote_ident(sink.table) : quote_ident(sink.table);
  sink.overwrite = setting_text(s, "mode") == "overwrite";
  sink.dialect = LiteralDialect::Db2;
  sink.column_type = db2_column_type;
  sink.exists_markers = {"42710", "-601"};
  return run_odbc_insert_sink(call.ctx, call.database, sink);
}

Result<std::string> run_teradata_sink(const NativeCall& call) {
  const Json& s = call.settings.get();
  OdbcInsertSink sink;
  sink.word = "teradata";
  sink.upstream = setting_text(s, "relation");
  sink.connection_string = setting_text(s, "connection_string");
  sink.table = setting_text(s, "table");
  auto database = setting_text_or_none(s, "database");
  sink.target = database ? quote_ident(*database) + "." + quote_ident(sink.table) : quote_ident(sink.table);
  sink.overwrite = setting_text(s, "write_mode") == "overwrite";
  sink.dialect = LiteralDialect::Teradata;
  sink.column_type = teradata_column_type;
  sink.exists_markers = {"3803"};
  return run_odbc_insert_sink(call.ctx, call.database, sink);
}

}  // namespace sorbel
