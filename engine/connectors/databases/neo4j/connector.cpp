/*
 * Moves rows between DuckDB and a Neo4j server through the Query API. Both stages turn their JSON
 * settings into a struct, check the database name and send requests that carry the run's cancel
 * token. The source sends one statement and spills the records of the answer into a table. The
 * sink reads its whole relation first, then sends the same statement once per batch with different
 * rows. An answer has to pass the status check and then neo4j_answer_kind before its rows count.
 */
#include "engine/connectors/databases/neo4j/connector.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <fmt/ranges.h>

#include "engine/base/json/text.h"
#include "engine/base/sql/text.h"
#include "engine/connectors/databases/neo4j/client.h"
#include "engine/connectors/databases/service_answers.h"
#include "engine/connectors/databases/sql_helpers.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/spill/spill.h"

namespace sorbel {

namespace {

// A missing key or a value that is not text gives an empty string rather than an error.
std::string neo4j_text(const Json& s, const char* key) {
  auto it = s.find(key);
  return it != s.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An empty text counts as unset, so an empty "database" keeps the default, an empty "user" sends
// no Authorization header and an empty "cypher" leaves the generated statement in use.
std::optional<std::string> neo4j_optional_text(const Json& s, const char* key) {
  auto it = s.find(key);
  if (it == s.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

bool neo4j_success_status(long status) { return status >= 200 && status < 300; }

// A transport failure of a request the run's stop ended is the run being stopped.
bool neo4j_stopped(const HttpTransportError& error, const NativeCall& call) {
  // Both are tested because a request may fail with another kind of error while the run is already
  // cancelled; that too is reported as cancelled.
  return error.kind == HttpTransportError::Kind::Stopped || call.ctx.cancelled();
}

}  // namespace

Neo4jSourceSettings neo4j_source_settings(const Json& s) {
  Neo4jSourceSettings out;
  out.relation = neo4j_text(s, "node_id");
  out.endpoint = neo4j_text(s, "endpoint");
  if (auto db = neo4j_optional_text(s, "database")) out.database = *db;
  out.cypher = neo4j_text(s, "cypher");
  out.user = neo4j_optional_text(s, "user");
  out.password = neo4j_optional_text(s, "password");
  // A null is treated as absent, and run_neo4j_source then sends an empty object.
  if (auto it = s.find("parameters"); it != s.end() && !it->is_null()) out.parameters = *it;
  return out;
}

Neo4jSinkSettings neo4j_sink_settings(const Json& s) {
  Neo4jSinkSettings out;
  out.relation = neo4j_text(s, "relation");
  out.endpoint = neo4j_text(s, "endpoint");
  if (auto db = neo4j_optional_text(s, "database")) out.database = *db;
  out.label = neo4j_text(s, "label");
  // Entries that are not text are skipped. If no key is left, the statement creates nodes instead
  // of merging them.
  if (auto it = s.find("merge_keys"); it != s.end() && it->is_array())
    for (const Json& k : *it)
      if (k.is_string()) out.merge_keys.push_back(k.get<std::string>());
  out.user = neo4j_optional_text(s, "user");
  out.password = neo4j_optional_text(s, "password");
  out.cypher = neo4j_optional_text(s, "cypher");
  if (auto size = stage_batch_size(s)) out.batch_size = *size;
  return out;
}

// CREATE makes a new node for each row, so sending the same rows twice gives two sets of nodes.
// MERGE finds a node by its keys or creates it, and "+=" then adds the row's properties while
// keeping others the node already has.
std::string neo4j_sink_statement(const Neo4jSinkSettings& s) {
  if (s.cypher) return *s.cypher;
  if (s.merge_keys.empty()) return fmt::format("UNWIND $rows AS row CREATE (n:{}) SET n = row", quote_ident_backtick(s.label));
  std::vector<std::string> pairs;
  for (const std::string& key : s.merge_keys) {
    std::string q = quote_ident_backtick(key);
    // The same quoted name serves as property and as row field. Keys id and zone on label City
    // give, with the backticks left out, MERGE (n:City {id: row.id, zone: row.zone}) SET n += row.
    pairs.push_back(fmt::format("{0}: row.{0}", q));
  }
  return fmt::format("UNWIND $rows AS row MERGE (n:{} {{{}}}) SET n += row", quote_ident_backtick(s.label),
                     fmt::join(pairs, ", "));
}

// Any missing or wrongly shaped part of the answer yields no rows rather than an error, so callers
// check neo4j_answer_kind first.
std::vector<JsonValue> neo4j_records(const Json& answer) {
  std::vector<std::string> columns;
  std::vector<JsonValue> rows;
  if (!answer.is_object()) return rows;
  auto data = answer.find("data");
  if (data == answer.end() || !data->is_object()) return rows;
  if (auto fields = data->find("fields"); fields != data->end() && fields->is_array()) {
    for (std::size_t i = 0; i < fields->size(); ++i) {
      const Json& f = (*fields)[i];
      // The number is the field's position counted from 1: an unnamed second field becomes col2.
      columns.push_back(f.is_string() && !f.get_ref<const std::string&>().empty() ? f.get<std::string>()
                                                                                  : fmt::format("col{}", i + 1));
    }
  }
  auto values = data->find("values");
  if (values == data->end() || !values->is_array()) return rows;
  for (const Json& record : *values) {
    Json row = Json::object();
    for (std::size_t i = 0; i < columns.size(); ++i)
      row[columns[i]] = record.is_array() && record.size() > i ? record[i] : Json(nullptr);
    rows.emplace_back(std::move(row));
  }
  return rows;
}

Result<std::string> run_neo4j_source(const NativeCall& call) {
  const Neo4jSourceSettings s = neo4j_source_settings(call.settings.get());
  Json body = Json::object();
  body["statement"] = s.cypher;
  body["parameters"] = s.parameters ? *s.parameters : Json::object();
  TRY(check_neo4j_database(s.database));
  const std::string text = json_to_compact(body);
  HttpRequest request = neo4j_query_request(s.user, s.password, neo4j_query_url(s.endpoint, s.database));
  request.body = text;
  // Lets a stop of the run end a request that is already under way; neo4j_stopped then recognises
  // the failure.
  request.stop = call.ctx.cancel.get();
  auto answer = http_agent().send(request);
  if (!answer && neo4j_stopped(answer.error(), call)) return cancelled_error();
  if (!answer) return query_error(fmt::format("neo4j: HTTP transport: {}", answer.error().message));
  if (!neo4j_success_status(answer->status))
    return query_error(fmt::format("neo4j: HTTP {} on query: {}", answer->status, neo4j_error_text(answer->body)));
  auto parsed = parse_json_text(answer->body);
  if (!parsed) return query_error(fmt::format("neo4j: response not JSON: {}", parsed.error()));
  // A 2xx status alone is not enough, since the API can report a failed statement in the body of a
  // successful response.
  switch (neo4j_answer_kind(*parsed)) {
    case Neo4jAnswer::Ok: break;
    case Neo4jAnswer::Failed: return query_error(fmt::format("neo4j: the query failed: {}", neo4j_error_text(answer->body)));
    case Neo4jAnswer::Unknown:
      return query_error(fmt::format("neo4j: the answer is not a Query API result: {}", quoted_answer(answer->body)));
  }
  std::vector<JsonValue> rows = neo4j_records(*parsed);
  TRY(spill_rows_to_table(call.ctx.duckdb_bin, call.database, s.relation, rows, std::nullopt, call.ctx.cancel.get()));
  return fmt::format("neo4j: materialized {} rows into {}", rows.size(), s.relation);
}

Result<std::string> run_neo4j_sink(const NativeCall& call) {
  const Neo4jSinkSettings s = neo4j_sink_settings(call.settings.get());
  TRY(check_neo4j_database(s.database));
  // All rows are held in memory before the first request, which is what lets the number of batches
  // be known for the progress text.
  TRY_ASSIGN(std::vector<JsonValue> rows,
             duckdb_query_json_rows(call.ctx, call.database, fmt::format("SELECT * FROM {}", quote_ident(s.relation))));
  if (rows.empty()) return fmt::format("neo4j: 0 rows to write to :{}", s.label);
  const std::string statement = neo4j_sink_statement(s);
  const std::string url = neo4j_query_url(s.endpoint, s.database);
  const HttpAgent agent = http_agent();
  const std::size_t batches = batch_count(rows.size(), s.batch_size);
  std::size_t written = 0;
  // "written" is both the count of accepted rows and the start of the next batch. With 2500 rows
  // and a batch size of 1000 the batches start at 0, 1000 and 2000, and the last one ends at 2500.
  for (std::size_t batch_index = 0; written < rows.size(); ++batch_index) {
    // Reads the progress at the moment of failure, so the message counts the batches accepted
    // before this one and not the one that failed.
    const auto failed = [&](std::string message) {
      return query_error(with_batch_progress(std::move(message), batch_index, batches, written));
    };
    if (call.ctx.cancelled()) return cancelled_error();
    const std::size_t end = std::min<std::size_t>(rows.size(), written + s.batch_size);
    Json batch = Json::array();
    for (std::size_t i = written; i < end; ++i) batch.push_back(rows[i].get());
    Json body = Json::object();
    body["statement"] = statement;
    body["parameters"] = Json::object({{"rows", std::move(batch)}});
    const std::string text = json_to_compact(body);
    HttpRequest request = neo4j_query_request(s.user, s.password, url);
    request.body = text;
    request.stop = call.ctx.cancel.get();
    auto answer = agent.send(request);
    if (!answer && neo4j_stopped(answer.error(), call)) return cancelled_error();
    if (!answer)
      return failed(fmt::format("neo4j: HTTP transport writing the batch starting at row {}: {}", written,
                                answer.error().message));
    if (!neo4j_success_status(answer->status))
      return failed(fmt::format("neo4j: HTTP {} writing the batch starting at row {}: {}", answer->status, written,
                                neo4j_error_text(answer->body)));
    // Rows count as written only when the answer is the Query API's own success: "OK", an empty
    // body or "{}" from something else at that address wrote nothing.
    auto parsed = parse_json_text(answer->body);
    // A body that does not parse is classed with the other unknown answers, so it gets the same
    // message and its text is quoted.
    const Neo4jAnswer kind = parsed ? neo4j_answer_kind(*parsed) : Neo4jAnswer::Unknown;
    if (kind == Neo4jAnswer::Failed)
      return failed(fmt::format("neo4j: statement failed writing the batch starting at row {}: {}", written,
                                neo4j_error_text(answer->body)));
    if (kind == Neo4jAnswer::Unknown)
      return failed(fmt::format("neo4j: the answer to the batch starting at row {} is not a Query API result: {}",
                                written, quoted_answer(answer->body)));
    // Moves only after the answer was Ok; every failure above returns first, so a refused batch is
    // not counted.
    written = end;
  }
  if (s.label.empty()) return fmt::format("neo4j: wrote {} rows via the supplied cypher", written);
  return fmt::format("neo4j: wrote {} rows as :{} nodes", written, s.label);
}

}  // namespace sorbel
