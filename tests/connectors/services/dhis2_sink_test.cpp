// The DHIS2 sink (snk.dhis2): how its node compiles, the requests of each chunk, and how the
// import summaries decide the stage. No DHIS2 server is packaged here: a scripted loopback peer
// (tests/support/scripted_http_peer.h) plays the import endpoints and records every request.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "engine/connectors/services/dhis2/sink.h"
#include "engine/plan/compilers/node_compiler.h"
#include "tests/connectors/services/service_node_compile.h"
#include "tests/connectors/services/services_test_support.h"

namespace sorbel::services_testing {
namespace dhis2 {

Json dhis2_settings(const std::string& url, Json extra = Json::object()) {
  Json s{{"relation", "up"},          {"url", url},
         {"import_type", "aggregate"}, {"tracker_resource", "events"},
         {"import_strategy", "CREATE_AND_UPDATE"}, {"atomic_mode", "ALL"},
         {"auth_header", nullptr},    {"chunk_size", 1000},
         {"dry_run", false},          {"fail_on_conflict", true}};
  for (auto it = extra.begin(); it != extra.end(); ++it) s[it.key()] = it.value();
  return s;
}

std::string dhis2_summary(int imported, int ignored = 0) {
  return Json{{"status", "OK"}, {"importCount", {{"imported", imported}, {"updated", 0}, {"deleted", 0}, {"ignored", ignored}}}}
      .dump();
}

// ----- compilation -----

Result<PlanStage> dhis2_compile(std::string_view props, bool wired = true) {
  return compile_service_node(service_node("snk.dhis2", Json::parse(props), "Import", "d1"), upstream_inputs(wired));
}

TEST(Dhis2Compile, OnlyAUrlGivesEveryDefault) {
  auto stage = dhis2_compile(R"({"url":"https://h/api/dataValueSets","chunkSize":2.5,"dryRun":"true","failOnConflict":"no",
                                 "importStrategy":"","atomicMode":"","authType":"bearer","authToken":"tk"})");
  ASSERT_TRUE(stage) << stage.error().display();
  ASSERT_TRUE(stage->native);
  EXPECT_EQ(stage->native->kind, "run_dhis2_sink");
  EXPECT_EQ(stage->native->settings->dump(),
            R"({"relation":"up","url":"https://h/api/dataValueSets","import_type":"aggregate","tracker_resource":"events",)"
            R"("import_strategy":"CREATE_AND_UPDATE","atomic_mode":"ALL","auth_header":["Authorization","Bearer tk"],)"
            R"("chunk_size":1000,"dry_run":false,"fail_on_conflict":true})");
  EXPECT_TRUE(stage->is_sink());
  EXPECT_EQ(stage->input_relation, "up");
  EXPECT_TRUE(stage->sql.empty());

  auto kept = dhis2_compile(R"({"url":"u","importType":"tracker","trackerResource":"enrollments","chunkSize":250})");
  ASSERT_TRUE(kept) << kept.error().display();
  EXPECT_EQ((*kept->native->settings)["chunk_size"], 250);
  EXPECT_EQ((*kept->native->settings)["tracker_resource"], "enrollments");
  // An aggregate import stores any tracker resource unchecked.
  EXPECT_TRUE(dhis2_compile(R"({"url":"u","trackerResource":"whatever"})"));
}

struct Dhis2RefusalCase {
  std::string_view name;
  std::string_view props;
  bool wired;
  std::string_view message;
};

class Dhis2Refusals : public testing::TestWithParam<Dhis2RefusalCase> {};

TEST_P(Dhis2Refusals, NameTheNodeAndTheSetting) {
  auto stage = dhis2_compile(GetParam().props, GetParam().wired);
  ASSERT_FALSE(stage);
  EXPECT_EQ(stage.error().kind(), ErrorKind::Config);
  EXPECT_EQ(stage.error().message(), fmt::format("Import (snk.dhis2 / d1): {}", GetParam().message));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Dhis2Refusals,
    testing::Values(
        Dhis2RefusalCase{"unwired", R"({"url":"u"})", false, "snk.dhis2 needs an upstream input"},
        Dhis2RefusalCase{"no_url", R"({"url":""})", true,
                         "snk.dhis2: set url to the import endpoint, e.g. https://<host>/api/dataValueSets or "
                         "https://<host>/api/tracker"},
        Dhis2RefusalCase{"empty_import_type", R"({"url":"u","importType":""})", true,
                         "snk.dhis2: importType must be 'aggregate' or 'tracker', got ''"},
        Dhis2RefusalCase{"capital_tracker", R"({"url":"u","importType":"Tracker"})", true,
                         "snk.dhis2: importType must be 'aggregate' or 'tracker', got 'Tracker'"},
        Dhis2RefusalCase{"bad_resource", R"({"url":"u","importType":"tracker","trackerResource":"Events"})", true,
                         "snk.dhis2: trackerResource must be one of trackedEntities / events / enrollments / "
                         "relationships, got 'Events'"}),
    [](const auto& info) { return std::string(info.param.name); });

// ----- reading import summaries -----

struct Dhis2ReplyCase {
  std::string_view name;
  bool tracker;
  std::string_view reply;
  std::vector<std::string> problems;
  std::int64_t imported;
  std::int64_t ignored;
};

class Dhis2Replies : public testing::TestWithParam<Dhis2ReplyCase> {};

TEST_P(Dhis2Replies, GiveCountsAndProblems) {
  const auto& c = GetParam();
  const Json reply = Json::parse(c.reply);
  const Dhis2ChunkOutcome out = c.tracker ? dhis2_read_tracker_reply(reply) : dhis2_read_aggregate_reply(reply);
  EXPECT_EQ(out.problems, c.problems);
  EXPECT_EQ(out.imported, c.imported);
  EXPECT_EQ(out.ignored, c.ignored);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, Dhis2Replies,
    testing::Values(
        Dhis2ReplyCase{"error_with_conflicts_lists_only_them", false,
                       R"({"status":"ERROR","description":"import failed","importCount":{"imported":1,"ignored":2},
                           "conflicts":[{"object":"de1","value":"not a number"},{"value":7}]})",
                       {"de1: not a number", "(no conflict text)"}, 1, 2},
        Dhis2ReplyCase{"lower_case_error_adds_its_description", false,
                       R"({"response":{"status":"error","description":"period locked","importCount":{"ignored":"3"}}})",
                       {"period locked"}, 0, 0},
        Dhis2ReplyCase{"wrapped_status_falls_back_to_the_outer_message", false,
                       R"({"status":"ERROR","message":"outer","response":{"importCount":{"imported":4}}})", {"outer"}, 4,
                       0},
        Dhis2ReplyCase{"error_without_text", false, R"({"status":"Error"})", {"import reported status ERROR"}, 0, 0},
        Dhis2ReplyCase{"tracker_error_reports", true,
                       R"({"status":"ERROR","stats":{"created":2,"ignored":1},
                           "validationReport":{"errorReports":[{"errorCode":"E1000","message":"no access"},{}]}})",
                       {"E1000 no access", "(no error text)"}, 2, 1},
        Dhis2ReplyCase{"tracker_wrapped_stats_and_status_message", true,
                       R"({"status":"ERROR","message":"bad payload","response":{"stats":{"created":5}}})",
                       {"bad payload"}, 5, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ----- the executor -----

TEST(Dhis2Sink, ChunksGoAsSynchronousPostsAndAConflictNamesItsChunk) {
  int chunk = 0;
  ScriptedHttpPeer peer([&](const ScriptedRequest&) {
    if (++chunk < 3) return ScriptedReply{.status = 200, .body = dhis2_summary(1000)};
    return ScriptedReply{.status = 200,
                         .body = R"({"status":"WARNING","importCount":{"imported":499,"ignored":1},)"
                                 R"("conflicts":[{"object":"de9","value":"value not valid"}]})"};
  });
  StageRun run;
  run.sql("CREATE TABLE up AS SELECT 'de' || i AS \"dataElement\", i AS value FROM range(2500) t(i)");
  const std::string url = peer.base_url() + "/api/dataValueSets?orgUnit=ou1";
  auto r = run.call("run_dhis2_sink",
                    dhis2_settings(url, {{"dry_run", true}, {"auth_header", Json::array({"Authorization", "Basic eHk="})}}),
                    "d1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Query);
  EXPECT_EQ(r.error().message(),
            "dhis2 import reported problems: dhis2: imported 2499 updated 0 deleted 0 ignored 1 across 2500 rows "
            "(dry run); chunk 3: de9: value not valid");
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/dataValueSets?orgUnit=ou1&importStrategy=CREATE_AND_UPDATE&async=false&dryRun=true");
  EXPECT_EQ(requests[0].header("Authorization"), "Basic eHk=");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  EXPECT_EQ(Json::parse(requests[0].body)["dataValues"].size(), 1000u);
  EXPECT_EQ(Json::parse(requests[2].body)["dataValues"].size(), 500u);
  EXPECT_TRUE(requests[0].body.starts_with(R"({"dataValues":[{"dataElement":"de0","value":0},)"));

  // With failOnConflict off the same report is the stage's summary.
  chunk = 0;
  auto tolerant = run.call("run_dhis2_sink", dhis2_settings(url, {{"fail_on_conflict", false}}), "d1");
  ASSERT_TRUE(tolerant) << error_text(tolerant);
  EXPECT_EQ(*tolerant,
            "dhis2: imported 2499 updated 0 deleted 0 ignored 1 across 2500 rows; chunk 3: de9: value not valid");
}

TEST(Dhis2Sink, TrackerImportsValidateOnADryRunAndShowTenProblems) {
  Json reports = Json::array();
  for (int i = 1; i <= 12; ++i) reports.push_back({{"errorCode", "E" + std::to_string(i)}, {"message", "bad"}});
  ScriptedHttpPeer peer([&](const ScriptedRequest&) {
    return ScriptedReply{.status = 409,
                         .body = Json{{"status", "ERROR"}, {"validationReport", {{"errorReports", reports}}}}.dump()};
  });
  StageRun run;
  run.sql("CREATE TABLE up AS SELECT 'ev1' AS event");
  auto r = run.call("run_dhis2_sink",
                    dhis2_settings(peer.base_url() + "/api/tracker",
                                   {{"import_type", "tracker"}, {"dry_run", true}, {"import_strategy", "CREATE&x=1"},
                                    {"atomic_mode", "OBJECT"}}),
                    "d1");
  ASSERT_FALSE(r);
  std::string problems;
  for (int i = 1; i <= 10; ++i) problems += fmt::format("{}chunk 1: E{} bad", i > 1 ? "; " : "", i);
  EXPECT_EQ(r.error().message(), "dhis2 import reported problems: dhis2: imported 0 updated 0 deleted 0 ignored 0 "
                                 "across 1 rows (dry run); " + problems + " (+2 more)");
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 1u);
  // A parameter value cannot add a parameter of its own.
  EXPECT_EQ(requests[0].target,
            "/api/tracker?importStrategy=CREATE%26x%3D1&async=false&atomicMode=OBJECT&importMode=VALIDATE");
  EXPECT_EQ(requests[0].body, R"({"events":[{"event":"ev1"}]})");
}

TEST(Dhis2Sink, IgnoredRecordsFailTheStageEvenWithoutAProblemText) {
  ScriptedHttpPeer peer([](const ScriptedRequest&) { return ScriptedReply{.status = 200, .body = dhis2_summary(0, 5)}; });
  StageRun run;
  run.sql("CREATE TABLE up AS SELECT i AS value FROM range(5) t(i)");
  auto r = run.call("run_dhis2_sink", dhis2_settings(peer.base_url() + "/api/dataValueSets"), "d1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "dhis2 import reported problems: dhis2: imported 0 updated 0 deleted 0 ignored 5 across 5 rows");
}

TEST(Dhis2Sink, AnAnswerThatIsNoSummaryFailsWithItsStatus) {
  ScriptedHttpPeer peer([](const ScriptedRequest& req) {
    if (req.query.find("importStrategy=UPDATE") != std::string::npos) return ScriptedReply{.status = 200, .body = "null"};
    return ScriptedReply{.status = 401, .body = "<html>login</html>", .content_type = "text/html"};
  });
  StageRun run;
  run.sql("CREATE TABLE up AS SELECT 1 AS value");
  auto r = run.call("run_dhis2_sink", dhis2_settings(peer.base_url() + "/api/dataValueSets"), "d1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "dhis2: chunk 1 returned HTTP 401 with an unparseable body: <html>login</html>");
  auto null_body = run.call("run_dhis2_sink",
                            dhis2_settings(peer.base_url() + "/api/dataValueSets", {{"import_strategy", "UPDATE"}}), "d1");
  ASSERT_FALSE(null_body);
  EXPECT_EQ(null_body.error().message(), "dhis2: chunk 1 returned HTTP 200 with an unparseable body: null");
}

TEST(Dhis2Sink, AnEmptyUpstreamAndATransportFailureNameTheEndpointWithoutItsPassword) {
  std::string gone;
  {
    ScriptedHttpPeer peer([](const ScriptedRequest&) { return ScriptedReply{}; });
    gone = "http://admin:district-pw@127.0.0.1:" + std::to_string(peer.port()) + "/api/dataValueSets";
  }
  StageRun run;
  run.sql("CREATE TABLE up AS SELECT 1 AS value WHERE false");
  auto empty = run.call("run_dhis2_sink", dhis2_settings(gone), "d1");
  ASSERT_TRUE(empty) << error_text(empty);
  EXPECT_EQ(*empty, "dhis2: 0 rows to http://127.0.0.1:" + gone.substr(gone.rfind(':') + 1));

  run.sql("CREATE OR REPLACE TABLE up AS SELECT 1 AS value");
  auto failed = run.call("run_dhis2_sink", dhis2_settings(gone), "d1");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("dhis2: HTTP transport to http://127.0.0.1:"))
      << failed.error().message();
  EXPECT_NE(failed.error().message().find("/api/dataValueSets failed on chunk 1: "), std::string::npos);
  EXPECT_EQ(failed.error().message().find("district-pw"), std::string::npos);
}

}  // namespace dhis2
}  // namespace sorbel::services_testing
