// Turso / libSQL over the HTTP pipeline. No libSQL server exists here: a loopback peer speaking
// the pipeline's request and answer shapes records every request and replays scripted answers.

#include <gtest/gtest.h>

#include "engine/base/utf8.h"
#include "engine/connectors/databases/turso/connector.h"
#include "engine/connectors/databases/turso/libsql_client.h"
#include "tests/connectors/databases/sql_helpers_test_support.h"

namespace sorbel {
namespace {

using testing_support::DatabaseStageRun;
using testing_support::RecordingPeer;
using testing_support::ScriptedAnswer;
using testing_support::SeenRequest;

// The pipeline's success as a libSQL server gives it: one "ok" result per request.
ScriptedAnswer turso_all_ok(const SeenRequest& r) {
  // The answer mirrors the request: one result per entry, in order, echoing each entry's type. Two
  // executes and a close therefore come back as three "ok" results.
  const Json sent = Json::parse(r.body);
  Json results = Json::array();
  for (const Json& request : sent["requests"])
    results.push_back(Json{{"type", "ok"}, {"response", {{"type", request["type"]}}}});
  return ScriptedAnswer{200, Json{{"results", results}}.dump()};
}

TEST(LibsqlPipeline, UrlsTypesAndLiterals) {
  // Surrounding spaces and trailing slashes go, and the libsql scheme becomes https. The match is
  // case-sensitive, so the upper-case form below passes through unchanged, as does plain http,
  // which the loopback peers depend on.
  EXPECT_EQ(libsql_http_url("  libsql://db-org.turso.io/ "), "https://db-org.turso.io");
  EXPECT_EQ(libsql_http_url("https://h///"), "https://h");
  EXPECT_EQ(libsql_http_url("LIBSQL://h"), "LIBSQL://h");
  EXPECT_EQ(libsql_http_url("http://127.0.0.1:8080"), "http://127.0.0.1:8080");

  // Names are matched after trimming and without regard to case. HUGEINT becomes TEXT because 128
  // bits don't fit SQLite's 64-bit integer, and INTEGER[] must not be taken for INTEGER because of
  // its prefix.
  const std::pair<const char*, const char*> types[] = {
      {"BOOLEAN", "INTEGER"}, {" ubigint ", "INTEGER"}, {"INT4", "INTEGER"}, {"HUGEINT", "TEXT"},
      {"DOUBLE", "REAL"},     {"float4", "REAL"},       {"BLOB", "BLOB"},    {"DECIMAL(18,2)", "TEXT"},
      {"VARCHAR", "TEXT"},    {"INTEGER[]", "TEXT"},    {"TIMESTAMP", "TEXT"},
  };
  for (const auto& [duck, declared] : types) EXPECT_EQ(turso_column_type(duck), declared) << duck;

  // Cells and expected arguments are paired by index, so an entry added to one list needs its
  // partner in the other. Booleans become integers 1 and 0. 18446744073709551615 is above the
  // signed 64-bit maximum, so it is sent as a float, while the signed minimum still goes as an
  // integer.
  const Json cells = Json::parse(R"([null, true, false, -9223372036854775808, 18446744073709551615, 1.5, "it's",
                                     [1, "a"], {"k": null}])");
  const char* args[] = {
      R"({"type":"null"})",
      R"({"type":"integer","value":"1"})",
      R"({"type":"integer","value":"0"})",
      R"({"type":"integer","value":"-9223372036854775808"})",
      R"({"type":"float","value":1.8446744073709552e19})",
      R"({"type":"float","value":1.5})",
      R"({"type":"text","value":"it's"})",
      R"({"type":"text","value":"[1,\"a\"]"})",
      R"({"type":"text","value":"{\"k\":null}"})",
  };
  for (std::size_t i = 0; i < cells.size(); ++i) EXPECT_EQ(turso_arg_value(&cells[i]), Json::parse(args[i])) << i;
  EXPECT_EQ(turso_arg_value(nullptr), Json::parse(R"({"type":"null"})"));
  // "type" comes before "value".
  EXPECT_EQ(turso_arg_value(&cells[6]).dump(), R"({"type":"text","value":"it's"})");

  // An integer too large for 64 bits stays a string rather than failing or wrapping. A cell
  // without its value, or without its type, reads as null, and a blob stays base64 text.
  const std::pair<const char*, const char*> results[] = {
      {R"({"type":"integer","value":"42"})", "42"},
      {R"({"type":"integer","value":"99999999999999999999"})", R"("99999999999999999999")"},
      {R"({"type":"integer"})", "null"},
      {R"({"type":"float","value":2.5})", "2.5"},
      {R"({"type":"blob","base64":"AAE="})", R"("AAE=")"},
      {R"({"value":"x"})", "null"},
      {R"({"type":"text","value":"t"})", R"("t")"},
  };
  for (const auto& [cell, value] : results) EXPECT_EQ(turso_cell_value(Json::parse(cell)), Json::parse(value)) << cell;
}

// The quote inside the table name makes every statement built from these settings exercise
// identifier quoting. The batch size of 2 splits five rows into three batches.
Json turso_sink_json(const std::string& url, const std::string& mode = "append") {
  return Json{{"relation", "up"}, {"url", url}, {"table", "ta\"ble"}, {"mode", mode},
              {"auth_token", "tok-secret"}, {"batch_size", 2}};
}

TEST(TursoSink, CreatesTheTableAndInsertsInBatches) {
  DatabaseStageRun run;
  ASSERT_EQ(run.sql("CREATE TABLE up AS SELECT * FROM (VALUES (1, 'a', 1.5, true), (2, NULL, NULL, false), "
                    "(3, 'c', 2.0, NULL), (4, 'd', 0.5, true), (5, 'e', 9.0, false)) v(id, \"na\"\"me\", score, ok);"),
            "");
  RecordingPeer peer([](const SeenRequest& r, std::size_t) { return turso_all_ok(r); });
  // The slash added to the URL must be dropped before the path is appended, or the target checked
  // below would start with two slashes.
  auto done = run.call("run_turso_sink", turso_sink_json(peer.url() + "/", "overwrite"), "sink");
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(*done, "turso: overwrote with 5 rows into ta\"ble");
  auto seen = peer.requests();
  // This has to be an ASSERT, because the checks below index seen[0] to seen[3].
  ASSERT_EQ(seen.size(), 4u);  // create + delete, then batches of 2, 2 and 1
  for (const SeenRequest& r : seen) {
    EXPECT_EQ(r.target, "/v2/pipeline");
    EXPECT_EQ(r.header("Authorization"), "Bearer tok-secret");
  }
  // Overwrite creates the table if it is missing and then empties it, both in one request ahead of
  // any insert. Quotes in identifiers are doubled. The score literals are DECIMAL in DuckDB, hence
  // the TEXT column.
  EXPECT_EQ(Json::parse(seen[0].body), Json::parse(R"J({"requests":[
    {"type":"execute","stmt":{"sql":"CREATE TABLE IF NOT EXISTS \"ta\"\"ble\" (\"id\" INTEGER, \"na\"\"me\" TEXT, \"score\" TEXT, \"ok\" INTEGER)"}},
    {"type":"execute","stmt":{"sql":"DELETE FROM \"ta\"\"ble\""}},
    {"type":"close"}]})J"));
  const std::size_t batch_rows[] = {2, 2, 1};
  // Request 0 held the table setup, so batch i is request i + 1. Each row is its own execute
  // entry, and the closing entry adds one to the size.
  for (std::size_t i = 0; i < 3; ++i) {
    Json body = Json::parse(seen[i + 1].body);
    ASSERT_EQ(body["requests"].size(), batch_rows[i] + 1);
    EXPECT_EQ(body["requests"].back(), Json::parse(R"({"type":"close"})"));
  }
  // Entry 1 of the first batch is the second row, (2, NULL, NULL, false): both NULLs are typed
  // null arguments and false is integer 0.
  EXPECT_EQ(Json::parse(seen[1].body)["requests"][1], Json::parse(R"J({"type":"execute","stmt":{
    "sql":"INSERT INTO \"ta\"\"ble\" (\"id\", \"na\"\"me\", \"score\", \"ok\") VALUES (?, ?, ?, ?)",
    "args":[{"type":"integer","value":"2"},{"type":"null"},{"type":"null"},{"type":"integer","value":"0"}]}})J"));
}

TEST(TursoSink, ErrorsOfThePipeline) {
  DatabaseStageRun run;
  ASSERT_EQ(run.sql("CREATE TABLE up AS SELECT range AS id FROM range(5); CREATE TABLE nothing (id INTEGER);"), "");
  // The body is 1306 characters but 1406 bytes, since each ü takes two. A limit counted in bytes
  // would keep fewer than the 300 characters expected below.
  std::string html = "<html>";
  for (int i = 0; i < 100; ++i) html += "ünauthorized ";
  RecordingPeer unauthorized([&](const SeenRequest&, std::size_t) { return ScriptedAnswer{401, html}; });
  auto denied = run.call("run_turso_sink", turso_sink_json(unauthorized.url()), "sink");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(), "turso: HTTP 401: " + std::string(utf8_prefix(html, 300)));
  EXPECT_EQ(utf8_count(denied.error().message()), std::string("turso: HTTP 401: ").size() + 300);
  EXPECT_EQ(denied.error().message().find("tok-secret"), std::string::npos);

  // The failure arrives under HTTP status 200, so the sink has to inspect each result. The error
  // object carries a code but no message, which gives "unknown error". Five rows make three
  // batches, and only the first batch's 2 rows precede the failure.
  RecordingPeer statement_error([](const SeenRequest& r, std::size_t n) {
    if (n < 2) return turso_all_ok(r);
    return ScriptedAnswer{200, R"({"results":[{"type":"ok"},{"type":"error","error":{"code":"X"}}]})"};
  });
  auto failed = run.call("run_turso_sink", turso_sink_json(statement_error.url()), "sink");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "turso: unknown error (batch 2 of 3; 2 rows of earlier batches were written)");
  EXPECT_EQ(statement_error.requests().size(), 3u);  // create, batch 1, batch 2 fails; batch 3 never sent

  RecordingPeer not_json([](const SeenRequest&, std::size_t) { return ScriptedAnswer{200, "<html>"}; });
  auto garbled = run.call("run_turso_sink", turso_sink_json(not_json.url()), "sink");
  ASSERT_FALSE(garbled);
  EXPECT_TRUE(garbled.error().message().starts_with("turso: response not JSON: ")) << garbled.error().message();

  // The same peer answers with HTML that just failed the previous run, so success here shows that
  // an empty relation ends the stage without depending on a reply.
  Json empty = turso_sink_json(not_json.url());
  empty["relation"] = "nothing";
  auto none = run.call("run_turso_sink", empty, "sink");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "turso: 0 rows to insert into ta\"ble");
}

TEST(TursoSource, LandsTheFirstExecuteResult) {
  DatabaseStageRun run;
  RecordingPeer peer([](const SeenRequest& r, std::size_t) {
    Json body = Json::parse(r.body);
    // The query text selects the scripted answer: "none" gets results that are all of type close.
    if (body["requests"][0]["stmt"]["sql"] == "none")
      return ScriptedAnswer{200, R"({"results":[{"type":"ok","response":{"type":"close"}},{"type":"ok","response":{"type":"close"}}]})"};
    // The columns include an empty name and a repeated one, and the second row is one cell short.
    return ScriptedAnswer{200, R"({"results":[{"type":"ok","response":{"type":"execute","result":{
      "cols":[{"name":"id"},{"name":""},{"name":"id"}],
      "rows":[[{"type":"integer","value":"7"},{"type":"blob","base64":"AAE="},{"type":"integer","value":"8"}],
              [{"type":"null"},{"type":"text","value":"x"}]]}}},
      {"type":"ok","response":{"type":"close"}}]})"};
  });
  Json s{{"node_id", "lib_rows"}, {"url", peer.url()}, {"query", "SELECT 1"}, {"auth_token", nullptr}};
  auto done = run.call("run_turso_source", s, "lib_rows");
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(*done, "turso: materialized 2 rows into lib_rows");
  // The unnamed column is named by its position, col2. For the repeated id the later cell wins, so
  // row one holds 8 rather than 7, and the short row ends with a null id.
  EXPECT_EQ(run.rows("SELECT * FROM lib_rows ORDER BY id NULLS LAST"),
            Json::parse(R"([{"id":8,"col2":"AAE="},{"id":null,"col2":"x"}])"));
  auto seen = peer.requests();
  EXPECT_EQ(Json::parse(seen[0].body),
            Json::parse(R"({"requests":[{"type":"execute","stmt":{"sql":"SELECT 1"}},{"type":"close"}]})"));
  // A null auth_token means the header is left out altogether, not sent with an empty token.
  EXPECT_FALSE(seen[0].has_header("Authorization"));

  // Every result is "ok" here, yet none comes from an execute, so the source must fail instead of
  // landing an empty table.
  s["query"] = "none";
  auto none = run.call("run_turso_source", s, "lib_rows");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "turso: the pipeline returned no execute result");
}

}  // namespace
}  // namespace sorbel
