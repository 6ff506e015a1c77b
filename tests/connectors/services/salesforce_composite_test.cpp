// The Salesforce composite sink (snk.salesforce) and the record pieces under it. No Salesforce
// org is packaged here: a scripted loopback peer (tests/support/scripted_http_peer.h) plays
// the sObject collections resource and the OAuth token endpoint, and records every request.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/base/json/text.h"
#include "engine/connectors/services/salesforce/records.h"
#include "engine/connectors/services/salesforce/sink.h"
#include "tests/connectors/services/services_test_support.h"

namespace sorbel::services_testing {
namespace sf_composite {

std::vector<JsonValue> sfc_rows(std::string_view json_array) {
  std::vector<JsonValue> rows;
  for (const Json& row : Json::parse(json_array)) rows.emplace_back(row);
  return rows;
}

// An answer of `count` successes with ids "id-0", "id-1", ...
std::string sfc_all_succeed(std::size_t count) {
  Json out = Json::array();
  for (std::size_t i = 0; i < count; ++i) out.push_back({{"id", "id-" + std::to_string(i)}, {"success", true}});
  return out.dump();
}

std::size_t sfc_record_count(const ScriptedRequest& req) { return Json::parse(req.body)["records"].size(); }

Json sfc_settings(const ScriptedHttpPeer& peer, Json extra = Json::object()) {
  Json s{{"relation", "up"},         {"instance_url", peer.base_url() + "/"},
         {"api_version", "v60.0"},   {"access_token", "tok-secret-1"},
         {"object", "Account"},      {"operation", "insert"},
         {"id_field", "Id"},         {"external_id_field", nullptr},
         {"oauth", nullptr},         {"results_path", nullptr},
         {"batch_size", 200},        {"all_or_none", false},
         {"fail_on_error", true}};
  for (auto it = extra.begin(); it != extra.end(); ++it) s[it.key()] = it.value();
  return s;
}

std::string sfc_only_file(const std::filesystem::path& dir, std::string_view suffix) {
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.path().filename().string().ends_with(suffix)) return read_file(entry.path());
  return "<no file ending " + std::string(suffix) + ">";
}

// ----- the record pieces -----

TEST(SalesforceRecords, UpdateRecordsCarryTheirIdLastAndNeverTheRowsOwnAttributes) {
  auto plain = salesforce_update_records(sfc_rows(R"([{"Id":"001","Name":"a","attributes":{"type":"X"}}])"),
                                         "update", "Account", "Id");
  ASSERT_TRUE(plain);
  EXPECT_EQ(json_to_compact((*plain)[0]), R"({"attributes":{"type":"Account"},"Name":"a","Id":"001"})");

  // Another id column: its value moves to "Id" at the end; the other columns keep their order.
  auto renamed = salesforce_update_records(sfc_rows(R"([{"sf_id":"001","Name":"a","Phone":"1"}])"), "update",
                                           "Contact", "sf_id");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(json_to_compact((*renamed)[0]), R"({"attributes":{"type":"Contact"},"Name":"a","Phone":"1","Id":"001"})");

  // Other operations send the row as it stands.
  auto insert = salesforce_update_records(sfc_rows(R"([{"Id":"001","Name":"a"}])"), "insert", "Account", "Id");
  ASSERT_TRUE(insert);
  EXPECT_EQ(json_to_compact((*insert)[0]), R"({"attributes":{"type":"Account"},"Id":"001","Name":"a"})");

  auto null_id = salesforce_update_records(sfc_rows(R"([{"sf_id":"1"},{"sf_id":null}])"), "update", "Contact", "sf_id");
  ASSERT_FALSE(null_id);
  EXPECT_EQ(null_id.error().message(), "salesforce update: row missing id field 'sf_id'");

  auto ids = salesforce_delete_ids(sfc_rows(R"([{"Id":"a"},{"Id":"b"}])"), "Id");
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<std::string>{"a", "b"}));
  for (std::string_view bad : {R"([{"Id":7}])", R"([{"Id":null}])", R"([{"Name":"x"}])"}) {
    auto refused = salesforce_delete_ids(sfc_rows(bad), "Id");
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message(), "salesforce delete: row missing id field 'Id'");
  }
}

struct SfcReplyCase {
  std::string_view name;
  std::string_view body;
  std::size_t records;
  std::vector<SalesforceRecordResult> expected;
};

class SalesforceReplyResults : public testing::TestWithParam<SfcReplyCase> {};

TEST_P(SalesforceReplyResults, GiveOneOutcomePerRecord) {
  EXPECT_EQ(salesforce_reply_results(GetParam().body, GetParam().records), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, SalesforceReplyResults,
    testing::Values(
        SfcReplyCase{"short_array_fills_missing",
                     R"([{"id":"1","success":true},{"success":false,"errors":[{"statusCode":"DUP","message":"dup"}]}])",
                     3,
                     {{"", "", "1", true},
                      {"DUP", "dup", std::nullopt, false},
                      {"MISSING_RESULT", "no result entry returned for this record", std::nullopt, false}}},
        SfcReplyCase{"surplus_elements_kept", R"([{"success":true},{"success":true}])", 1,
                     {{"", "", std::nullopt, true}, {"", "", std::nullopt, true}}},
        SfcReplyCase{"empty_errors_unknown",
                     R"([{"success":false,"errors":[]},{"success":"true"}])",
                     2,
                     {{"", "unknown error", std::nullopt, false}, {"", "unknown error", std::nullopt, false}}},
        SfcReplyCase{"object_with_message", R"({"message":"session expired"})", 2,
                     {{"API_ERROR", "session expired", std::nullopt, false},
                      {"API_ERROR", "session expired", std::nullopt, false}}},
        SfcReplyCase{"other_json", R"(42)", 1, {{"API_ERROR", "unexpected non-array response", std::nullopt, false}}},
        SfcReplyCase{"not_json", "<html>oops</html>", 1,
                     {{"UNPARSEABLE_RESPONSE", "unparseable response: <html>oops</html>", std::nullopt, false}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SalesforceRecords, CsvFieldsAreQuotedOnlyWhenTheyMustBe) {
  EXPECT_EQ(csv_field("plain text"), "plain text");
  EXPECT_EQ(csv_field("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(csv_field("a,b"), "\"a,b\"");
  EXPECT_EQ(csv_field("line\nbreak"), "\"line\nbreak\"");
  EXPECT_EQ(csv_field("cr\r"), "\"cr\r\"");
  const std::vector<std::string> quoted{"", "\"x,y\""};
  const std::string_view extra[] = {"sf__Id"};
  EXPECT_EQ(csv_header_line(quoted, extra), ",\"x,y\",sf__Id\n");
}

// ----- the executor -----

TEST(SalesforceSink, SendsBatchesOf200200And50ToTheCollectionsResource) {
  ScriptedHttpPeer peer([](const ScriptedRequest& req) {
    return ScriptedReply{.status = 200, .body = sfc_all_succeed(sfc_record_count(req))};
  });
  StageRun run;
  run.sql("CREATE TABLE up AS SELECT i AS n, 'name ' || i AS \"Name\" FROM range(450) t(i)");
  auto r = run.call("run_salesforce_sink", sfc_settings(peer), "sf");
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(*r, "salesforce insert Account: 450 succeeded, 0 failed");

  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(sfc_record_count(requests[0]), 200u);
  EXPECT_EQ(sfc_record_count(requests[1]), 200u);
  EXPECT_EQ(sfc_record_count(requests[2]), 50u);
  const ScriptedRequest& first = requests[0];
  EXPECT_EQ(first.method, "POST");
  // The instance URL's trailing "/" gives no double slash.
  EXPECT_EQ(first.target, "/services/data/v60.0/composite/sobjects");
  EXPECT_EQ(first.header("Authorization"), "Bearer tok-secret-1");
  EXPECT_EQ(first.header("Content-Type"), "application/json");
  EXPECT_EQ(first.header("Accept"), "application/json");
  EXPECT_TRUE(first.body.starts_with(
      R"({"allOrNone":false,"records":[{"attributes":{"type":"Account"},"n":0,"Name":"name 0"},)"))
      << first.body.substr(0, 200);
  EXPECT_TRUE(requests[2].body.ends_with(R"({"attributes":{"type":"Account"},"n":449,"Name":"name 449"}]})"));
}

TEST(SalesforceSink, AShortAnswerMarksTheRecordsWithoutAnEntryAndTheResultFilesShowEveryRecord) {
  ScriptedHttpPeer peer([](const ScriptedRequest&) {
    return ScriptedReply{.status = 200,
                         .body = R"([{"id":"001A","success":true},)"
                                 R"({"success":false,"errors":[{"statusCode":"DUPLICATE_VALUE","message":"dup, \"x\""}]}])"};
  });
  StageRun run;
  run.sql(R"(CREATE TABLE up AS SELECT * FROM (VALUES
             ('a,1', {'k': 1}, 'x'), ('b', NULL, 'y'), ('c', {'k': 3}, 'z')) t("Name", nested, "sf__Id"))");
  const std::filesystem::path results = run.dir() / "results" / "deep";
  auto r = run.call("run_salesforce_sink", sfc_settings(peer, {{"results_path", results.string()}}), "sf");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Query);
  EXPECT_EQ(r.error().message(),
            "salesforce insert Account: 1 succeeded, 2 failed. First errors: DUPLICATE_VALUE: dup, \"x\"; "
            "MISSING_RESULT: no result entry returned for this record");
  // sf__Id is left out of the columns; nested values are compact JSON; cells are quoted as CSV.
  EXPECT_EQ(sfc_only_file(results, "_success.csv"), "Name,nested,sf__Id\n\"a,1\",\"{\"\"k\"\":1}\",001A\n");
  EXPECT_EQ(sfc_only_file(results, "_error.csv"),
            "Name,nested,sf__StatusCode,sf__Message\n"
            "b,,DUPLICATE_VALUE,\"dup, \"\"x\"\"\"\n"
            "c,\"{\"\"k\"\":3}\",MISSING_RESULT,no result entry returned for this record\n");
  for (const auto& entry : std::filesystem::directory_iterator(results))
    EXPECT_TRUE(entry.path().filename().string().starts_with("Account_insert_")) << entry.path();
}

TEST(SalesforceSink, AnswersThatAreNotArraysFailTheirRecordsAndTheLoopGoesOn) {
  int call = 0;
  ScriptedHttpPeer peer([&](const ScriptedRequest&) {
    switch (call++) {
      case 0: return ScriptedReply{.status = 200, .body = "<html>maintenance</html>", .content_type = "text/html"};
      case 1: return ScriptedReply{.status = 200, .body = R"({"message":"limit reached"})"};
      default: return ScriptedReply{.status = 200, .body = R"([{"success":false,"errors":[]}])"};
    }
  });
  StageRun run;
  run.sql("CREATE TABLE up AS SELECT i AS n FROM range(3) t(i)");
  auto r = run.call("run_salesforce_sink", sfc_settings(peer, {{"batch_size", 1}, {"fail_on_error", false}}), "sf");
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(*r, "salesforce insert Account: 0 succeeded, 3 failed");
  EXPECT_EQ(peer.request_count(), 3u);

  // With failOnError on, the failure without a code reads as its message alone.
  call = 2;
  auto failed = run.call("run_salesforce_sink", sfc_settings(peer, {{"batch_size", 200}}), "sf");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "salesforce insert Account: 0 succeeded, 3 failed. First errors: unknown error; MISSING_RESULT: no result "
            "entry returned for this record; MISSING_RESULT: no result entry returned for this record");
}

TEST(SalesforceSink, AnErrorStatusStopsTheStageAndItsBatchLandsInTheErrorFile) {
  ScriptedHttpPeer peer([](const ScriptedRequest&) {
    return ScriptedReply{.status = 401, .body = R"([{"errorCode":"INVALID_SESSION_ID"}])"};
  });
  StageRun run;
  run.sql("CREATE TABLE up AS SELECT i AS n FROM range(3) t(i)");
  const std::filesystem::path results = run.dir() / "results";
  // User information in the instance URL must not reach the message.
  Json settings = sfc_settings(peer, {{"batch_size", 2}, {"results_path", results.string()}});
  settings["instance_url"] = "http://ann:pw-secret@127.0.0.1:" + std::to_string(peer.port());
  auto r = run.call("run_salesforce_sink", settings, "sf");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Salesforce HTTP 401 from http://127.0.0.1:" + std::to_string(peer.port()) +
                                     "/services/data/v60.0/composite/sobjects: [{\"errorCode\":\"INVALID_SESSION_ID\"}]");
  EXPECT_EQ(peer.request_count(), 1u);
  // The first batch's two records are HTTP_401 failures; the third row was never sent.
  const std::string errors = sfc_only_file(results, "_error.csv");
  EXPECT_EQ(errors.substr(0, errors.find('\n') + 1), "n,sf__StatusCode,sf__Message\n");
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 3);
  EXPECT_NE(errors.find("\n0,HTTP_401,"), std::string::npos) << errors;
  EXPECT_NE(errors.find("\n1,HTTP_401,"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("pw-secret"), std::string::npos);
  EXPECT_EQ(sfc_only_file(results, "_success.csv"), "n,sf__Id\n");
}

TEST(SalesforceSink, UpdateAndDeleteAddressRecordsByTheirIdColumn) {
  ScriptedHttpPeer peer([](const ScriptedRequest& req) {
    const std::size_t n = req.method == "DELETE" ? 2 : sfc_record_count(req);
    return ScriptedReply{.status = 200, .body = sfc_all_succeed(n)};
  });
  StageRun run;
  run.sql(R"(CREATE TABLE up AS SELECT * FROM (VALUES ('003&x', 'Ann'), ('003#y', 'Bob')) t(sf_id, "LastName"))");
  auto updated = run.call("run_salesforce_sink",
                          sfc_settings(peer, {{"operation", "update"}, {"object", "Contact"}, {"id_field", "sf_id"}}),
                          "sf");
  ASSERT_TRUE(updated) << error_text(updated);
  EXPECT_EQ(*updated, "salesforce update Contact: 2 succeeded, 0 failed");
  auto deleted = run.call("run_salesforce_sink",
                          sfc_settings(peer, {{"operation", "delete"}, {"object", "Contact"}, {"id_field", "sf_id"}}),
                          "sf");
  ASSERT_TRUE(deleted) << error_text(deleted);

  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "PATCH");
  EXPECT_EQ(requests[0].body, R"({"allOrNone":false,"records":[{"attributes":{"type":"Contact"},"LastName":"Ann","Id":"003&x"},)"
                              R"({"attributes":{"type":"Contact"},"LastName":"Bob","Id":"003#y"}]})");
  // The ids are encoded, so that "&" and "#" stay part of them.
  EXPECT_EQ(requests[1].method, "DELETE");
  EXPECT_EQ(requests[1].target, "/services/data/v60.0/composite/sobjects?ids=003%26x,003%23y&allOrNone=false");
  EXPECT_EQ(requests[1].body, "");
  EXPECT_EQ(requests[1].header("Accept"), "application/json");

  run.sql("CREATE OR REPLACE TABLE up AS SELECT 1 AS sf_id");
  auto numeric = run.call("run_salesforce_sink", sfc_settings(peer, {{"operation", "delete"}, {"id_field", "sf_id"}}),
                          "sf");
  ASSERT_FALSE(numeric);
  EXPECT_EQ(numeric.error().message(), "salesforce delete: row missing id field 'sf_id'");
  EXPECT_EQ(peer.request_count(), 2u);
}

TEST(SalesforceSink, UpsertNamesTheExternalIdFieldInItsPath) {
  ScriptedHttpPeer peer([](const ScriptedRequest& req) {
    return ScriptedReply{.status = 200, .body = sfc_all_succeed(sfc_record_count(req))};
  });
  StageRun run;
  run.sql("CREATE TABLE up AS SELECT 'E-1' AS ext__c");
  auto r = run.call("run_salesforce_sink",
                    sfc_settings(peer, {{"operation", "upsert"}, {"external_id_field", "ext__c"}, {"all_or_none", true}}),
                    "sf");
  ASSERT_TRUE(r) << error_text(r);
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "PATCH");
  EXPECT_EQ(requests[0].target, "/services/data/v60.0/composite/sobjects/Account/ext__c");
  EXPECT_TRUE(requests[0].body.starts_with(R"({"allOrNone":true,)"));
}

TEST(SalesforceSink, AnEmptyUpstreamMakesNoRequest) {
  ScriptedHttpPeer peer([](const ScriptedRequest&) { return ScriptedReply{.status = 500}; });
  StageRun run;
  run.sql("CREATE TABLE up AS SELECT 1 AS n WHERE false");
  auto r = run.call("run_salesforce_sink", sfc_settings(peer, {{"operation", "delete"}, {"object", "Lead"}}), "sf");
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(*r, "salesforce: 0 rows to delete Lead");
  EXPECT_EQ(peer.request_count(), 0u);
}

TEST(SalesforceSink, ClientCredentialsTakeTheTokenAndTheInstanceFromTheTokenAnswer) {
  std::string base;
  ScriptedHttpPeer peer([&](const ScriptedRequest& req) {
    if (req.path == "/services/oauth2/token")
      return ScriptedReply{.status = 200,
                           .body = Json{{"access_token", "minted-token"}, {"instance_url", base + "//"}}.dump()};
    return ScriptedReply{.status = 200, .body = sfc_all_succeed(sfc_record_count(req))};
  });
  base = peer.base_url();
  StageRun run;
  run.sql("CREATE TABLE up AS SELECT 'a' AS \"Name\"");
  Json oauth{{"token_url", base + "/services/oauth2/token"},
             {"client_id", "cid"},
             {"client_secret", "csecret"},
             {"scope", nullptr}};
  auto r = run.call("run_salesforce_sink", sfc_settings(peer, {{"instance_url", ""}, {"access_token", ""}, {"oauth", oauth}}),
                    "sf");
  ASSERT_TRUE(r) << error_text(r);
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, "grant_type=client_credentials&client_id=cid&client_secret=csecret");
  EXPECT_EQ(requests[1].target, "/services/data/v60.0/composite/sobjects");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer minted-token");

  // No instance from the answer and none configured.
  peer.set_script([](const ScriptedRequest&) { return ScriptedReply{.status = 200, .body = R"({"access_token":"t"})"}; });
  auto missing = run.call("run_salesforce_sink",
                          sfc_settings(peer, {{"instance_url", ""}, {"access_token", ""}, {"oauth", oauth}}), "sf");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Config);
  EXPECT_EQ(missing.error().message(),
            "salesforce: OAuth token response carried no instance_url and no instanceUrl was configured");
}

TEST(SalesforceSink, ACancelSeenBeforeABatchStopsTheStageAndStillWritesItsResultFiles) {
  StageRun run;
  // The run is cancelled while the token is fetched, after the upstream rows were read.
  ScriptedHttpPeer peer([&](const ScriptedRequest& req) {
    if (req.path == "/token") {
      run.ctx().cancel->store(true);
      return ScriptedReply{.status = 200, .body = R"({"access_token":"t"})"};
    }
    return ScriptedReply{.status = 200, .body = "[]"};
  });
  run.sql("CREATE TABLE up AS SELECT i AS n FROM range(4) t(i)");
  const std::filesystem::path results = run.dir() / "results";
  Json oauth{{"token_url", peer.base_url() + "/token"}, {"client_id", "c"}, {"client_secret", "s"}, {"scope", nullptr}};
  auto r = run.call("run_salesforce_sink", sfc_settings(peer, {{"results_path", results.string()}, {"oauth", oauth}}),
                    "sf");
  run.ctx().cancel->store(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(peer.request_count(), 1u);
  EXPECT_EQ(sfc_only_file(results, "_success.csv"), "n,sf__Id\n");
  EXPECT_EQ(sfc_only_file(results, "_error.csv"), "n,sf__StatusCode,sf__Message\n");
}

}  // namespace sf_composite
}  // namespace sorbel::services_testing
