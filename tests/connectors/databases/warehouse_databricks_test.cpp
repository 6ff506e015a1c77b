// Databricks: the statement client and the sink and source stages. No Databricks workspace exists
// here: requests go to the scripted loopback peer of tests/support/scripted_http_peer.h, which
// records them exactly and answers each from the test's script.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <string>
#include <vector>

#include "engine/connectors/databases/warehouse/databricks/client.h"
#include "engine/connectors/databases/warehouse/databricks/stages.h"
#include "tests/connectors/databases/sql_helpers_test_support.h"
#include "tests/connectors/databases/warehouse_test_support.h"

namespace sorbel {
namespace {

using testing_support::DatabaseStageRun;
using warehouse_testing::body_json;
using warehouse_testing::own_header_names;
using warehouse_testing::ScriptedHttpPeer;
using warehouse_testing::ScriptedReply;
using warehouse_testing::ScriptedRequest;
using warehouse_testing::statement_of;

struct PollCase {
  std::string_view name;
  std::vector<ScriptedReply> answers;  // the last one repeats
  std::size_t gets;
  std::string error;  // empty: success; "{url}" stands for the status URL
};

TEST(DatabricksClient, PollFollowsTheStatementState) {
  const std::string long_body(1000, 'e');
  auto state = [](std::string_view s) { return ScriptedReply{.body = fmt::format(R"({{"status":{{"state":"{}"}}}})", s)}; };
  const PollCase cases[] = {
      {"succeeded_at_once", {state("SUCCEEDED")}, 1, ""},
      {"running_then_succeeded", {state("PENDING"), state("RUNNING"), state("SUCCEEDED")}, 3, ""},
      {"failed_with_message",
       {ScriptedReply{.body = R"({"status":{"state":"FAILED","error":{"message":"[TABLE_OR_VIEW_NOT_FOUND] t"}}})"}},
       1,
       "Databricks statement state FAILED: [TABLE_OR_VIEW_NOT_FOUND] t"},
      {"closed_without_message", {state("CLOSED")}, 1, "Databricks statement state CLOSED: (no message)"},
      {"no_state", {ScriptedReply{.body = R"({"statement_id":"s"})"}}, 1,
       "Databricks statement state UNKNOWN: (no message)"},
      {"never_done", {state("RUNNING")}, 60, "Databricks statement at {url} did not succeed within 30s of polling"},
      {"error_status", {ScriptedReply{.status = 503, .body = long_body}}, 1,
       "Databricks HTTP 503 from {url}: " + long_body.substr(0, 300)},
      {"not_json", {ScriptedReply{.body = "<html>"}}, 1, "Databricks response not JSON: "},
  };
  for (const PollCase& c : cases) {
    std::atomic<std::size_t> n{0};
    ScriptedHttpPeer peer([&](const ScriptedRequest&) {
      const std::size_t i = n++;
      return c.answers[std::min(i, c.answers.size() - 1)];
    });
    const std::string url = peer.base_url() + "/api/2.0/sql/statements/s-1";
    auto answer = databricks_poll_statement(url, "Bearer t", StatementWait{.interval = std::chrono::milliseconds(0)});
    EXPECT_EQ(peer.request_count(), c.gets) << c.name;
    if (c.error.empty()) {
      ASSERT_TRUE(answer) << c.name << ": " << answer.error().display();
      EXPECT_EQ(databricks_state(*answer), "SUCCEEDED");
      continue;
    }
    ASSERT_FALSE(answer) << c.name;
    std::string want = c.error;
    if (auto at = want.find("{url}"); at != std::string::npos) want.replace(at, 5, url);
    EXPECT_EQ(answer.error().kind(), ErrorKind::Query) << c.name;
    EXPECT_TRUE(answer.error().message().starts_with(want)) << c.name << ": " << answer.error().message();
    if (c.name != "not_json") {
      EXPECT_EQ(answer.error().message(), want) << c.name;
    }
  }

  const std::vector<Json> columns = {Json{{"name", "a"}}, Json{{"type", "INT"}}, Json{{"name", "c"}}, Json(5)};
  std::size_t pos = 0;
  std::vector<std::string> names;
  while (auto name = next_named_column(columns, pos)) names.push_back(*name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "c"}));
}

TEST(DatabricksClient, ChunkLinksStayOnTheWorkspaceHost) {
  const std::string link = "/api/2.0/sql/statements/s-1/result/chunks/1";
  EXPECT_EQ(databricks_chunk_url("dbc-1.cloud.databricks.com", std::nullopt, link),
            "https://dbc-1.cloud.databricks.com" + link);
  EXPECT_EQ(databricks_chunk_url("w", std::string("http://127.0.0.1:9/custom/statements/"), link),
            "http://127.0.0.1:9" + link);
  EXPECT_EQ(databricks_chunk_url("w", std::string("http://127.0.0.1:9"), link), "http://127.0.0.1:9" + link);
  for (std::string_view bad : {"@evil.example/x", "//evil.example/x", "evil", ""}) {
    auto url = databricks_chunk_url("w", std::nullopt, bad);
    ASSERT_FALSE(url) << bad;
    EXPECT_NE(url.error().message().find("is not a path on the workspace host"), std::string::npos);
  }
}

Json dbx_sink_settings(const std::string& url) {
  return Json{{"relation", "up"},
              {"workspace", "dbc-1.cloud.databricks.com"},
              {"pat", "dapi-never-shown"},
              {"warehouse_id", "wh1"},
              {"table", "orders"},
              {"conflict_columns", Json::array()},
              {"delete_value", "delete"},
              {"endpoint", url},
              {"catalog", "main"},
              {"schema", "sales"},
              {"delete_column", nullptr},
              {"batch_size", 1000},
              {"wait_timeout_seconds", 50},
              {"truncate", true},
              {"poll_interval_ms", 0}};
}

TEST(DatabricksSink, EmptiesTheTableOnOverwriteAndWaitsForRunningStatements) {
  DatabaseStageRun run;
  ASSERT_EQ(run.sql("CREATE TABLE up AS SELECT range AS id, 'n' || range AS name FROM range(2500);"
                    "CREATE TABLE empty_up (id INTEGER);"),
            "");
  std::atomic<int> posts{0};
  std::atomic<int> polls{0};
  std::string second_batch_reply = R"({"statement_id":"s-2","status":{"state":"PENDING"}})";
  ScriptedHttpPeer peer([&](const ScriptedRequest& r) {
    if (r.method == "GET") {
      return ScriptedReply{.body = ++polls % 2 == 1 ? R"({"status":{"state":"RUNNING"}})"
                                                    : R"({"status":{"state":"SUCCEEDED"}})"};
    }
    switch (++posts) {
      case 1: return ScriptedReply{.body = R"({"status":{"state":"SUCCEEDED"}})"};  // the TRUNCATE
      case 2: return ScriptedReply{.body = "{}"};  // no status: done
      case 3: return ScriptedReply{.body = second_batch_reply};
      default: return ScriptedReply{.body = "OK"};  // not JSON: counts as an empty reply
    }
  });
  const std::string url = peer.base_url() + "/api/2.0/sql/statements/";
  auto done = run.call("run_databricks_sink", dbx_sink_settings(url), "sink");
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(*done, "databricks: inserted 2500 rows into orders");
  auto sent = peer.requests();
  ASSERT_EQ(sent.size(), 6u);  // TRUNCATE, batch 1, batch 2, two polls, batch 3
  EXPECT_EQ(sent[0].body,
            R"({"statement":"TRUNCATE TABLE `main`.`sales`.`orders`","warehouse_id":"wh1","catalog":"main",)"
            R"("schema":"sales","wait_timeout":"50s","on_wait_timeout":"CONTINUE"})");
  EXPECT_EQ(own_header_names(sent[0]), (std::vector<std::string>{"Authorization", "Content-Type", "Accept"}));
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer dapi-never-shown");
  EXPECT_TRUE(statement_of(sent[1]).starts_with("INSERT INTO `main`.`sales`.`orders` (`id`, `name`) VALUES (0, 'n0'), "))
      << statement_of(sent[1]).substr(0, 100);
  EXPECT_EQ(sent[3].method, "GET");
  EXPECT_EQ(sent[3].target, "/api/2.0/sql/statements/s-2");
  EXPECT_EQ(own_header_names(sent[3]), (std::vector<std::string>{"Authorization", "Accept"}));
  EXPECT_EQ(sent[4].target, "/api/2.0/sql/statements/s-2");
  EXPECT_TRUE(statement_of(sent[5]).ends_with("(2499, 'n2499')"));

  // A failed batch ends the stage and says what earlier batches wrote.
  peer.clear();
  posts = 0;
  second_batch_reply = R"({"status":{"state":"FAILED","error":{"message":"[DELTA_FAILED] no"}}})";
  auto failed = run.call("run_databricks_sink", dbx_sink_settings(url), "sink");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "Databricks write statement state FAILED: [DELTA_FAILED] no (batch 2 of 3; 1000 rows of earlier batches "
            "were written)");
  EXPECT_EQ(peer.request_count(), 3u);

  peer.clear();
  posts = 0;
  second_batch_reply = R"({"status":{"state":"RUNNING"}})";
  failed = run.call("run_databricks_sink", dbx_sink_settings(url), "sink");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("Databricks async write response missing statement_id"));

  // Without a schema the target is the table alone; the catalog still travels. Append mode
  // sends no TRUNCATE.
  peer.clear();
  posts = 1;
  Json append = dbx_sink_settings(url);
  append["schema"] = nullptr;
  append["truncate"] = false;
  append["batch_size"] = 5000;
  append["wait_timeout_seconds"] = 51;  // out of range: 30
  ASSERT_TRUE(run.call("run_databricks_sink", append, "sink"));
  sent = peer.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(statement_of(sent[0]).starts_with("INSERT INTO `orders` ("));
  const Json body = body_json(sent[0]);
  EXPECT_EQ(body["catalog"], "main");
  EXPECT_FALSE(body.contains("schema"));
  EXPECT_EQ(body["wait_timeout"], "30s");

  peer.clear();
  Json empty = dbx_sink_settings(url);
  empty["relation"] = "empty_up";
  EXPECT_EQ(run.call("run_databricks_sink", empty, "sink"), "databricks: 0 rows to insert into orders");
  EXPECT_EQ(peer.request_count(), 0u);

  auto unreachable = run.call("run_databricks_sink", dbx_sink_settings("http://127.0.0.1:1/api/2.0/sql/statements/"), "sink");
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().message().starts_with("Databricks HTTP transport to http://127.0.0.1:1/"));
  EXPECT_EQ(unreachable.error().message().find("dapi-never-shown"), std::string::npos);

  run.ctx().cancel->store(true);
  auto cancelled = run.call("run_databricks_sink", dbx_sink_settings(url), "sink");
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind(), ErrorKind::Cancelled);
  for (const auto& r : peer.requests()) EXPECT_FALSE(statement_of(r).starts_with("INSERT"));
}

Json dbx_source_settings(const std::string& url) {
  return Json{{"node_id", "dbx_rows"}, {"workspace", "dbc-1.cloud.databricks.com"}, {"pat", "dapi-x"},
              {"warehouse_id", "wh1"},   {"query", "SELECT * FROM t"},               {"endpoint", url},
              {"catalog", nullptr},      {"schema", nullptr},                       {"wait_timeout_seconds", 30},
              {"poll_interval_ms", 0}};
}

constexpr std::string_view kChunkLink = "/api/2.0/sql/statements/s-1/result/chunks/";

TEST(DatabricksSource, WaitsThenFollowsChunkLinksOnTheEndpointsHost) {
  std::atomic<bool>* cancel_at_first_chunk = nullptr;
  ScriptedHttpPeer peer([&](const ScriptedRequest& r) {
    if (r.method == "POST") return ScriptedReply{.body = R"({"statement_id":"s-1","status":{"state":"PENDING"}})"};
    if (r.path.ends_with("/chunks/1")) {
      if (cancel_at_first_chunk != nullptr) cancel_at_first_chunk->store(true);
      return ScriptedReply{.body = fmt::format(R"({{"data_array":[["2","b","y"]],"next_chunk_internal_link":"{}2"}})",
                                               kChunkLink)};
    }
    if (r.path.ends_with("/chunks/2")) return ScriptedReply{.body = R"({"data_array":[["3",null]]})"};
    return ScriptedReply{.body = fmt::format(
                             R"({{"status":{{"state":"SUCCEEDED"}},"manifest":{{"schema":{{"columns":[)"
                             R"({{"name":"id"}},{{"name":"id"}},{{"type_name":"INT"}},{{"name":"label"}}]}}}},)"
                             R"("result":{{"data_array":[["1","a","x"]],"next_chunk_internal_link":"{}1"}}}})",
                             kChunkLink)};
  });
  DatabaseStageRun run;
  // The endpoint's own path plays no part in the chunk links.
  const std::string endpoint = peer.base_url() + "/custom/statements/";
  auto done = run.call("run_databricks_source", dbx_source_settings(endpoint), "dbx_rows");
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(*done, "databricks: materialized 3 rows (3 chunk(s)) into dbx_rows");
  const auto sent = peer.requests();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].body,
            R"({"statement":"SELECT * FROM t","warehouse_id":"wh1","wait_timeout":"30s","on_wait_timeout":"CONTINUE"})");
  EXPECT_EQ(sent[1].target, "/custom/statements/s-1");
  EXPECT_EQ(sent[2].target, std::string(kChunkLink) + "1");
  EXPECT_EQ(sent[3].target, std::string(kChunkLink) + "2");
  for (const auto& r : sent) EXPECT_EQ(r.header("Authorization"), "Bearer dapi-x");
  EXPECT_EQ(run.rows("SELECT id, id_1, label FROM dbx_rows ORDER BY id"),
            Json::parse(R"([{"id":"1","id_1":"a","label":"x"},{"id":"2","id_1":"b","label":"y"},
                            {"id":"3","id_1":null,"label":null}])"));

  // The cancel flag is read before each chunk request.
  peer.clear();
  cancel_at_first_chunk = run.ctx().cancel.get();
  auto cancelled = run.call("run_databricks_source", dbx_source_settings(endpoint), "dbx_rows");
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(peer.request_count(), 3u);
}

struct DbxSourceFailure {
  std::string_view name;
  std::string first;  // the POST's answer
  std::string chunk;  // every GET's answer
  std::string error;
};

TEST(DatabricksSource, RefusesAnswersItCannotLand) {
  const std::string columns = R"("manifest":{"schema":{"columns":[{"name":"a"}]}})";
  const DbxSourceFailure cases[] = {
      {"failed", R"({"status":{"state":"FAILED","error":{"message":"bad SQL"}}})", "",
       "Databricks statement state FAILED: bad SQL"},
      {"running_without_id", R"({"status":{"state":"RUNNING"}})", "", "Databricks async response missing statement_id"},
      {"no_columns", R"({"result":{"data_array":[]}})", "", "Databricks response missing manifest.schema.columns"},
      {"chunk_without_rows", "{" + columns + R"(,"result":{"data_array":[["1"]],"next_chunk_internal_link":"/c/1"}})",
       R"({"rows":[]})", "databricks chunk follower: response has no data_array"},
      {"link_off_host", "{" + columns + R"(,"result":{"next_chunk_internal_link":"@evil.example/c"}})", "",
       "databricks chunk follower: the chunk link \"@evil.example/c\" is not a path on the workspace host"},
      {"link_loop", "{" + columns + R"(,"result":{"next_chunk_internal_link":"/c/1"}})",
       R"({"data_array":[["1"]],"next_chunk_internal_link":"/c/1"})",
       "databricks chunk follower: the chunk link \"/c/1\" comes round again"},
      {"no_rows", "{" + columns + R"(,"result":{"data_array":[]}})", "",
       "dbx_rows: query returned 0 records and no schema is declared to type an empty result"},
  };
  DatabaseStageRun run;
  for (const DbxSourceFailure& c : cases) {
    ScriptedHttpPeer peer(
        [&](const ScriptedRequest& r) { return ScriptedReply{.body = r.method == "POST" ? c.first : c.chunk}; });
    auto failed = run.call("run_databricks_source", dbx_source_settings(peer.base_url() + "/s/"), "dbx_rows");
    ASSERT_FALSE(failed) << c.name;
    EXPECT_EQ(failed.error().kind(), ErrorKind::Query) << c.name;
    EXPECT_EQ(failed.error().message(), c.error) << c.name;
    if (c.name == "link_off_host") {
      EXPECT_EQ(peer.request_count(), 1u);
    }
  }
}

}  // namespace
}  // namespace sorbel
