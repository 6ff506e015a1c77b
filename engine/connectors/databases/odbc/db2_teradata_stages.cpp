// DB2 and Teradata: sources through the ODBC row reader, sinks one literal INSERT per row.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/sql/text.h"
#include "engine/connectors/databases/odbc/insert_sink.h"
#include "engine/connectors/databases/odbc/reader.h"
#include "engine/connectors/databases/odbc/stages.h"
#include "engine/connectors/databases/pushed_watermark.h"

namespace sorbel {

namespace {

// A missing setting reads as an empty string here, so a caller cannot tell it from one that was
// left blank.
std::string setting_text(const Json& settings, std::string_view key) {
  return json_get_string(settings, key).value_or("");
}

// Folds a missing and an empty setting into nullopt. The sinks rely on this for the qualifier: a
// blank schema gives "T" and not ""."T".
std::optional<std::string> setting_text_or_none(const Json& settings, std::string_view key) {
  auto v = json_get_string(settings, key);
  if (v && v->empty()) return std::nullopt;
  return v;
}

// Only a non-negative integer is taken. A negative number, a fraction or a string falls back to
// 5000. A 0 passes through here, and do_open_cursor raises it to 1.
std::uint64_t setting_batch(const Json& settings) {
  auto it = settings.find("batch_size");
  if (it != settings.end() && it->is_number_unsigned()) return it->get<std::uint64_t>();
  return 5000;
}

// The table query, with the predicate of the incremental node it feeds when there is one.
std::string query_past_saved_mark(const NativeCall& call, std::string query) {
  // The predicate is appended as text, so the query must be one that can still take a WHERE at its
  // end. The value goes in as it stands and has to be a ready SQL literal. The comparison is
  // strict: a row equal to the mark is not read again.
  if (auto mark = pushed_watermark(call)) return fmt::format("{} WHERE {} > {}", query, quote_ident(mark->column), mark->value);
  return query;
}

// Shared body of both sources, which differ only in the word they pass. The node id names the
// relation when it is set, else the call's own relation does.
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
  // Either fragment in the error text of CREATE TABLE means the table is already there, and the
  // sink goes on.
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
  // The key is "write_mode" here but "mode" in the DB2 sink. Any other value, or none, appends.
  sink.overwrite = setting_text(s, "write_mode") == "overwrite";
  sink.dialect = LiteralDialect::Teradata;
  sink.column_type = teradata_column_type;
  sink.exists_markers = {"3803"};
  return run_odbc_insert_sink(call.ctx, call.database, sink);
}

}  // namespace sorbel
