// The database services spoken to over HTTP (ClickHouse, the Neo4j Query API, the libSQL
// pipeline) when the server misbehaves: it never answers, or answers something that is not its
// protocol's success. Loopback peers stand in for those servers, since none can be made to
// misbehave on demand (and no Neo4j or libSQL server exists here).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/connectors/databases/sql_helpers_test_support.h"
#include "tests/support/hung_peer.h"

namespace sorbel {
namespace {

using testing_support::DatabaseStageRun;
using testing_support::RecordingPeer;
using testing_support::ScriptedAnswer;
using testing_support::SeenRequest;

// One stage of each service, pointed at `url`; sinks read the relation "up".
struct ServiceStageCase {
  std::string_view name;
  std::string kind;
  std::string settings;  // JSON with "{url}" for the endpoint
};

Json service_settings(const ServiceStageCase& c, const std::string& url) {
  std::string text = c.settings;
  text.replace(text.find("{url}"), 5, url);
  return Json::parse(text);
}

class HttpServiceStop : public testing::TestWithParam<ServiceStageCase> {};

TEST_P(HttpServiceStop, TheRunsStopEndsARequestTheServerNeverAnswers) {
  DatabaseStageRun run;
  ASSERT_EQ(run.sql("CREATE TABLE up AS SELECT range AS id FROM range(3);"), "");
  testing_support::HungPeer hung;
  ASSERT_TRUE(hung.ready());
  std::jthread stopper([&run] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    run.ctx().cancel->store(true);
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = run.call(GetParam().kind, service_settings(GetParam(), hung.url()), "rows");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled) << r.error().display();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpServiceStop,
    testing::Values(
        ServiceStageCase{"clickhouse_source", "run_clickhouse_source",
                         R"({"node_id":"rows","endpoint":"{url}","query":"SELECT 1"})"},
        ServiceStageCase{"clickhouse_sink", "run_clickhouse_sink",
                         R"({"relation":"up","endpoint":"{url}","table":"t","user":"u","password":"p"})"},
        ServiceStageCase{"neo4j_source", "run_neo4j_source", R"({"node_id":"rows","endpoint":"{url}","cypher":"RETURN 1"})"},
        ServiceStageCase{"neo4j_sink", "run_neo4j_sink", R"({"relation":"up","endpoint":"{url}","label":"L"})"},
        ServiceStageCase{"turso_source", "run_turso_source", R"({"node_id":"rows","url":"{url}","query":"SELECT 1"})"},
        ServiceStageCase{"turso_sink", "run_turso_sink", R"({"relation":"up","url":"{url}","table":"t"})"}),
    [](const auto& i) { return std::string(i.param.name); });

// The protocols' own successes, as a real server gives them.
ScriptedAnswer neo4j_success() { return {202, R"({"data":{"fields":[],"values":[]},"bookmarks":["b1"]})"}; }
ScriptedAnswer turso_success(const SeenRequest& r) {
  Json results = Json::array();
  for (std::size_t i = 0; i < Json::parse(r.body)["requests"].size(); ++i)
    results.push_back(Json::parse(R"({"type":"ok","response":{"type":"execute"}})"));
  return {200, Json{{"baton", nullptr}, {"results", results}}.dump()};
}

// An answer the sink's write gets instead of its protocol's success. The libSQL sink's first
// request (creating the table) is answered properly, so that the rows' own batch meets it.
struct BadAnswerCase {
  std::string_view name;
  std::string sink;  // "neo4j" or "turso"
  ScriptedAnswer answer;
  bool to_elsewhere;  // the answer is a 307 to another server that would answer with success
  std::string says;
};

class HttpSinkAnswers : public testing::TestWithParam<BadAnswerCase> {};

TEST_P(HttpSinkAnswers, CountRowsOnlyOnTheProtocolsSuccess) {
  const BadAnswerCase& c = GetParam();
  DatabaseStageRun run;
  ASSERT_EQ(run.sql("CREATE TABLE up AS SELECT range AS id, 'n' || range AS name FROM range(2);"), "");
  RecordingPeer elsewhere([&](const SeenRequest& r, std::size_t) {
    return c.sink == "neo4j" ? neo4j_success() : turso_success(r);
  });
  RecordingPeer peer([&](const SeenRequest& r, std::size_t n) {
    if (c.sink == "turso" && n == 0) return turso_success(r);
    if (c.to_elsewhere) return ScriptedAnswer{307, "", {{"Location", elsewhere.url() + r.target}}};
    return c.answer;
  });
  const Json settings =
      c.sink == "neo4j"
          ? Json{{"relation", "up"}, {"endpoint", peer.url()}, {"label", "Person"}, {"password", "neo-pw"}, {"user", "neo"}}
          : Json{{"relation", "up"}, {"url", peer.url()}, {"table", "people"}, {"auth_token", "tok-pw"}};
  auto r = run.call(c.sink == "neo4j" ? "run_neo4j_sink" : "run_turso_sink", settings, "sink");
  ASSERT_FALSE(r) << *r;
  EXPECT_EQ(r.error().kind(), ErrorKind::Query);
  std::string says = c.says;
  if (auto at = says.find("{elsewhere}"); at != std::string::npos) says.replace(at, 11, elsewhere.url());
  EXPECT_NE(r.error().message().find(says), std::string::npos) << r.error().message();
  EXPECT_TRUE(elsewhere.requests().empty());
  EXPECT_EQ(r.error().message().find("-pw"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpSinkAnswers,
    testing::Values(
        BadAnswerCase{"neo4j_ok_text", "neo4j", {200, "OK"}, false,
                      "neo4j: the answer to the batch starting at row 0 is not a Query API result: OK"},
        BadAnswerCase{"neo4j_empty_body", "neo4j", {200, ""}, false, "is not a Query API result: an empty answer"},
        BadAnswerCase{"neo4j_http_300", "neo4j", {300, "pick one"}, false,
                      "neo4j: HTTP 300 writing the batch starting at row 0: pick one"},
        BadAnswerCase{"neo4j_empty_object", "neo4j", {200, "{}"}, false, "is not a Query API result: {}"},
        BadAnswerCase{"neo4j_data_without_values", "neo4j", {202, R"({"data":{"fields":[]}})"}, false,
                      R"(is not a Query API result: {"data":{"fields":[]}})"},
        BadAnswerCase{"neo4j_redirect_to_another_host", "neo4j", {}, true,
                      "neo4j: HTTP transport writing the batch starting at row 0: the redirect to {elsewhere}/db/neo4j/"
                      "query/v2 was not followed"},
        BadAnswerCase{"turso_ok_text", "turso", {200, "OK"}, false, "turso: response not JSON: "},
        BadAnswerCase{"turso_empty_body", "turso", {200, ""}, false, "an empty answer"},
        BadAnswerCase{"turso_http_300", "turso", {300, "pick one"}, false, "turso: HTTP 300: pick one"},
        BadAnswerCase{"turso_empty_object", "turso", {200, "{}"}, false,
                      "turso: the answer does not confirm the 3 requests sent: {}"},
        BadAnswerCase{"turso_fewer_results_than_requests", "turso", {200, R"({"results":[{"type":"ok"}]})"}, false,
                      R"(turso: the answer does not confirm the 3 requests sent: {"results":[{"type":"ok"}]})"},
        BadAnswerCase{"turso_a_result_not_ok", "turso",
                      {200, R"({"results":[{"type":"ok"},{"type":"ok"},{"type":"pending"}]})"}, false,
                      "turso: the answer does not confirm the 3 requests sent"},
        BadAnswerCase{"turso_redirect_to_another_host", "turso", {}, true,
                      "turso: HTTP transport: the redirect to {elsewhere}/v2/pipeline was not followed"}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace sorbel
