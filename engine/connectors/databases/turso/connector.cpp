/*
 * Moves rows between DuckDB and a libSQL database through its HTTP pipeline endpoint. The source
 * sends one query, turns the typed cells of the answer into plain JSON rows and spills them into
 * the node's relation. The sink goes the other way: it reads the relation, creates the table from
 * DuckDB's column types and inserts the rows in batches with bound arguments. Each pipeline ends
 * with a close request and stands alone, so nothing on the server's side is carried from one
 * request to the next.
 */
#include "engine/connectors/databases/turso/connector.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <fmt/ranges.h>

#include <charconv>
#include <map>

#include "engine/base/json/member_readers.h"
#include "engine/base/json/text.h"
#include "engine/base/sql/text.h"
#include "engine/base/text.h"
#include "engine/connectors/databases/service_answers.h"
#include "engine/connectors/databases/sql_helpers.h"
#include "engine/connectors/databases/turso/libsql_client.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/spill/spill.h"

namespace sorbel {

namespace {

// A missing member, a value that is not a string and an empty string all count as not set, so an
// empty token is no token and an empty mode keeps the default.
std::optional<std::string> turso_optional_text(const Json& s, const char* key) {
  auto it = s.find(key);
  if (it == s.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

std::string turso_pipeline_endpoint(std::string_view url) { return libsql_http_url(url) + "/v2/pipeline"; }

// A statement without arguments, for the source's query and the table setup; the sink's inserts
// build their own request with args.
Json turso_execute(std::string sql) {
  return Json::object({{"type", "execute"}, {"stmt", Json::object({{"sql", std::move(sql)}})}});
}

// Ends the stream that the pipeline opened on the server. Its answer is not of type execute, so
// turso_result_rows passes over it.
Json turso_close_request() { return Json::object({{"type", "close"}}); }

}  // namespace

TursoSourceSettings turso_source_settings(const Json& s) {
  TursoSourceSettings out;
  out.relation = json_member_text(s, "node_id");
  out.url = json_member_text(s, "url");
  out.query = json_member_text(s, "query");
  out.token = turso_optional_text(s, "auth_token");
  return out;
}

TursoSinkSettings turso_sink_settings(const Json& s) {
  TursoSinkSettings out;
  out.relation = json_member_text(s, "relation");
  out.url = json_member_text(s, "url");
  out.table = json_member_text(s, "table");
  if (auto mode = turso_optional_text(s, "mode")) out.mode = *mode;
  out.token = turso_optional_text(s, "auth_token");
  if (auto size = stage_batch_size(s)) out.batch_size = *size;
  return out;
}

// Compares whole names after trimming and upper-casing, so " bigint " gives INTEGER. What is not
// listed becomes TEXT, among it DECIMAL(10,2), HUGEINT and the date and time types.
std::string turso_column_type(std::string_view duckdb_type) {
  const std::string t = ascii_upper(trim_view(duckdb_type));
  if (one_of(t, {"BOOLEAN", "BOOL", "TINYINT", "UTINYINT", "SMALLINT", "INT2", "USMALLINT", "INTEGER", "INT", "INT4",
                 "UINTEGER", "BIGINT", "INT8", "UBIGINT"}))
    return "INTEGER";
  if (one_of(t, {"REAL", "FLOAT", "FLOAT4", "DOUBLE", "FLOAT8"})) return "REAL";
  if (one_of(t, {"BLOB", "BYTEA", "BINARY", "VARBINARY"})) return "BLOB";
  return "TEXT";
}

// Integers travel as strings, as the protocol asks, because a JSON number may lose digits beyond
// 2^53. A null pointer stands for a member the row does not have and is sent as null.
Json turso_arg_value(const Json* cell) {
  if (cell == nullptr || cell->is_null()) return Json::object({{"type", "null"}});
  if (cell->is_boolean()) return Json::object({{"type", "integer"}, {"value", cell->get<bool>() ? "1" : "0"}});
  // Must come before the signed test, which is also true for unsigned values and would read large
  // ones as negative.
  if (cell->is_number_unsigned()) {
    const std::uint64_t v = cell->get<std::uint64_t>();
    // 9223372036854775807 still goes as an integer; 9223372036854775808 does not fit SQLite's
    // signed 64 bits and goes as a float, rounded to a double.
    if (v <= static_cast<std::uint64_t>(INT64_MAX))
      return Json::object({{"type", "integer"}, {"value", std::to_string(v)}});
    return Json::object({{"type", "float"}, {"value", static_cast<double>(v)}});
  }
  if (cell->is_number_integer())
    return Json::object({{"type", "integer"}, {"value", std::to_string(cell->get<std::int64_t>())}});
  if (cell->is_number()) return Json::object({{"type", "float"}, {"value", cell->get<double>()}});
  if (cell->is_string()) return Json::object({{"type", "text"}, {"value", cell->get<std::string>()}});
  // Arrays and objects are stored as their compact JSON text.
  return Json::object({{"type", "text"}, {"value", json_to_compact(*cell)}});
}

// The reverse of turso_arg_value for one cell of an answer. A cell that is not an object, or has
// no type, reads as null.
Json turso_cell_value(const Json& cell) {
  if (!cell.is_object()) return nullptr;
  auto type_it = cell.find("type");
  const std::string type = type_it != cell.end() && type_it->is_string() ? type_it->get<std::string>() : "null";
  auto value = cell.find("value");
  const bool has_value = value != cell.end();
  if (type == "null") return nullptr;
  if (type == "integer") {
    if (!has_value) return nullptr;
    if (value->is_string()) {
      const std::string& text = value->get_ref<const std::string&>();
      std::int64_t parsed = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
      // Only text that is a 64-bit integer from end to end becomes a number: "42" gives 42, while
      // "12x" or a value out of range is returned as the text it was.
      if (ec == std::errc() && end == text.data() + text.size()) return parsed;
    }
    return *value;
  }
  if (type == "blob") {
    // Blobs keep their base64 text; they are not decoded here.
    if (auto b64 = cell.find("base64"); b64 != cell.end()) return *b64;
  }
  return has_value ? *value : Json(nullptr);
}

// Takes the first execute answer that has a result and ignores the rest. No value means there was
// no such answer, while an empty vector means the query ran and gave no rows.
std::optional<std::vector<JsonValue>> turso_result_rows(const Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto results = answer.find("results");
  if (results == answer.end() || !results->is_array()) return std::nullopt;
  for (const Json& entry : *results) {
    if (!entry.is_object()) continue;
    auto response = entry.find("response");
    if (response == entry.end() || !response->is_object()) continue;
    auto type = response->find("type");
    auto result = response->find("result");
    if (type == response->end() || *type != "execute" || result == response->end()) continue;
    std::vector<std::string> columns;
    if (auto cols = result->find("cols"); result->is_object() && cols != result->end() && cols->is_array()) {
      for (std::size_t i = 0; i < cols->size(); ++i) {
        const Json& c = (*cols)[i];
        auto name = c.is_object() ? c.find("name") : c.end();
        // A column without a usable name is called by its position, counted from 1: the second
        // becomes "col2". Names are object keys, so of two equal ones the later cell stays.
        columns.push_back(c.is_object() && name != c.end() && name->is_string() &&
                                  !name->get_ref<const std::string&>().empty()
                              ? name->get<std::string>()
                              : fmt::format("col{}", i + 1));
      }
    }
    std::vector<JsonValue> rows;
    if (auto raw = result->find("rows"); result->is_object() && raw != result->end() && raw->is_array()) {
      for (const Json& r : *raw) {
        Json row = Json::object();
        // A row shorter than the column list is filled up with nulls, so every row has the same
        // members.
        for (std::size_t i = 0; i < columns.size(); ++i)
          row[columns[i]] = r.is_array() && r.size() > i ? turso_cell_value(r[i]) : Json(nullptr);
        rows.emplace_back(std::move(row));
      }
    }
    return rows;
  }
  return std::nullopt;
}

Result<std::string> run_turso_source(const NativeCall& call) {
  const TursoSourceSettings s = turso_source_settings(call.settings.get());
  // The close request goes in the same body, so the query needs just one round trip and leaves no
  // stream open.
  Json body = Json::object({{"requests", Json::array({turso_execute(s.query), turso_close_request()})}});
  TRY_ASSIGN(Json answer, turso_pipeline_request(s.token, turso_pipeline_endpoint(s.url), body, call.ctx.cancel.get()));
  auto rows = turso_result_rows(answer);
  if (!rows) return query_error("turso: the pipeline returned no execute result");
  TRY(spill_rows_to_table(call.ctx.duckdb_bin, call.database, s.relation, *rows, std::nullopt, call.ctx.cancel.get()));
  return fmt::format("turso: materialized {} rows into {}", rows->size(), s.relation);
}

Result<std::string> run_turso_sink(const NativeCall& call) {
  const TursoSinkSettings s = turso_sink_settings(call.settings.get());
  TRY_ASSIGN(std::vector<JsonValue> rows,
             duckdb_query_json_rows(call.ctx, call.database, fmt::format("SELECT * FROM {}", quote_ident(s.relation))));
  if (rows.empty()) return fmt::format("turso: 0 rows to insert into {}", s.table);
  if (!rows.front().get().is_object()) return query_error("turso: upstream rows aren't JSON objects");
  // The first row fixes the columns and their order for the table, the placeholders and the
  // arguments. Later rows are read by these names: a missing member becomes null and an extra one
  // is not sent.
  std::vector<std::string> columns;
  for (const auto& item : rows.front().get().items()) columns.push_back(item.key());

  std::map<std::string, std::string> types;
  for (auto& [name, type] : describe_relation_columns(call.ctx, call.database, s.relation)) types[name] = type;
  std::vector<std::string> definitions, quoted, marks;
  for (const std::string& c : columns) {
    // A column that the description does not list is treated as VARCHAR and so becomes TEXT.
    auto it = types.find(c);
    definitions.push_back(fmt::format("{} {}", quote_ident(c), turso_column_type(it == types.end() ? "VARCHAR" : it->second)));
    quoted.push_back(quote_ident(c));
    marks.push_back("?");
  }
  const std::string table = quote_ident(s.table);
  const std::string endpoint = turso_pipeline_endpoint(s.url);
  const bool overwrite = s.mode == "overwrite";

  // The table is made before DELETE runs, so overwrite also works on the first run. A table that
  // already exists keeps its own columns and types.
  Json first = Json::array({turso_execute(fmt::format("CREATE TABLE IF NOT EXISTS {} ({})", table, fmt::join(definitions, ", ")))});
  if (overwrite) first.push_back(turso_execute(fmt::format("DELETE FROM {}", table)));
  first.push_back(turso_close_request());
  // Waits for the setup to succeed before any row is sent.
  TRY(turso_pipeline_request(s.token, endpoint, Json::object({{"requests", std::move(first)}}), call.ctx.cancel.get()));

  const std::string insert =
      fmt::format("INSERT INTO {} ({}) VALUES ({})", table, fmt::join(quoted, ", "), fmt::join(marks, ", "));
  // Used only in error texts; the loop itself ends when all rows are sent.
  const std::size_t batches = batch_count(rows.size(), s.batch_size);
  std::size_t sent = 0;
  for (std::size_t batch_index = 0; sent < rows.size(); ++batch_index) {
    if (call.ctx.cancelled()) return cancelled_error();
    // 250 rows with a batch size of 100 give batches ending at 100, 200 and 250. The size must be
    // at least 1, or the loop would not move on.
    const std::size_t end = std::min<std::size_t>(rows.size(), sent + s.batch_size);
    Json requests = Json::array();
    for (std::size_t i = sent; i < end; ++i) {
      const Json& row = rows[i].get();
      Json args = Json::array();
      for (const std::string& c : columns) {
        const Json* cell = nullptr;
        if (row.is_object())
          if (auto it = row.find(c); it != row.end()) cell = &*it;
        args.push_back(turso_arg_value(cell));
      }
      // One execute per row, all with the same SQL text; values go as bound arguments and need no
      // quoting.
      requests.push_back(Json::object(
          {{"type", "execute"}, {"stmt", Json::object({{"sql", insert}, {"args", std::move(args)}})}}));
    }
    requests.push_back(turso_close_request());
    auto done = turso_pipeline_request(s.token, endpoint, Json::object({{"requests", std::move(requests)}}),
                                       call.ctx.cancel.get());
    // Only query errors get the progress added, with the batch's index from 0 and the rows sent
    // before it. Other kinds, such as a cancel, pass on unchanged so that callers can still tell
    // them apart.
    if (!done && done.error().kind() == ErrorKind::Query)
      return query_error(with_batch_progress(done.error().message(), batch_index, batches, sent));
    if (!done) return std::unexpected(std::move(done).error());
    // Moved on only after the request succeeded, so the count in errors and in the summary leaves
    // out the batch that failed.
    sent = end;
  }
  return fmt::format("turso: {} {} rows into {}", overwrite ? "overwrote with" : "inserted", sent, s.table);
}

}  // namespace sorbel
