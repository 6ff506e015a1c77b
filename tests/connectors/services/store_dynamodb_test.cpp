// The DynamoDB source against a loopback stand-in (ScriptedHttpPeer) that answers Scan the way
// the service does (Items, LastEvaluatedKey). A stand-in, because no DynamoDB server is
// packaged here: moto cannot be imported by Debian's python3 and PyPI is out of reach. The
// stage reaches it through SORBEL_DYNAMODB_ENDPOINT (the run's settings), still through the
// shared HTTP agent. The signer itself is checked against botocore in
// tests/connectors/messaging/cloud_aws_json_test.cpp; here each request's Authorization is
// recomputed from what the stand-in received, so that the signed host, time and body are
// byte for byte those sent.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "engine/context/aws/json_request.h"
#include "engine/connectors/services/dynamodb/source.h"
#include "tests/connectors/services/services_test_support.h"

namespace sorbel {
namespace {

using services_testing::error_text;
using services_testing::ScriptedHttpPeer;
using services_testing::ScriptedReply;
using services_testing::ScriptedRequest;
using services_testing::StageRun;

constexpr const char* kDynamoSecret = "dynamo-secret-key-EXAMPLE";

Json dynamo_settings(std::uint64_t limit, std::uint64_t max_pages, Json token = nullptr) {
  return Json{{"node_id", "items"},
              {"region", "us-east-1"},
              {"access_key_id", "AKIDDYNAMO"},
              {"secret_access_key", kDynamoSecret},
              {"table_name", "orders"},
              {"session_token", std::move(token)},
              {"limit_per_page", limit},
              {"max_pages", max_pages}};
}

// Pages of items {"id": {"N": "i"}}, `per_page` each, numbered from 0.
std::string dynamo_page(int first, int count, bool more) {
  Json items = Json::array();
  for (int i = first; i < first + count; ++i) items.push_back({{"id", {{"N", std::to_string(i)}}}});
  Json page{{"Items", items}, {"Count", count}, {"ScannedCount", count}};
  if (more) page["LastEvaluatedKey"] = {{"id", {{"N", std::to_string(first + count - 1)}}}};
  return page.dump();
}

// Answers page after page: `pages[i]` is the answer to the i-th request.
ScriptedHttpPeer::Script dynamo_pages(std::vector<std::string> pages) {
  auto served = std::make_shared<std::size_t>(0);
  return [pages = std::move(pages), served](const ScriptedRequest&) {
    const std::size_t i = std::min((*served)++, pages.size() - 1);
    return ScriptedReply{200, pages[i], "application/x-amz-json-1.0"};
  };
}

class DynamoDbSource : public testing::Test {
 protected:
  std::string run_with(ScriptedHttpPeer& peer, const Json& settings) {
    run_.ctx().settings.dynamodb_endpoint = peer.base_url();
    return error_text(run_.call("run_dynamodb_source", settings, "items"));
  }
  Json rows(const std::string& sql) { return run_.rows(sql); }
  EngineContext& ctx() { return run_.ctx(); }

 private:
  StageRun run_;
};

// The request time as sent, back to an instant.
std::chrono::system_clock::time_point dynamo_request_time(const std::string& amz_date) {
  std::tm tm{};
  strptime(amz_date.c_str(), "%Y%m%dT%H%M%SZ", &tm);
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

TEST_F(DynamoDbSource, PagesWithTheLastKeyUntilTheServiceHasNoMore) {
  ScriptedHttpPeer peer(dynamo_pages({dynamo_page(0, 2, true), dynamo_page(2, 2, true), dynamo_page(4, 1, false)}));
  EXPECT_EQ(run_with(peer, dynamo_settings(2, 100)), "<ok: dynamodb: scanned 5 row(s) from orders (3 page(s)) -> items>");
  EXPECT_EQ(rows("SELECT list(id ORDER BY id) AS ids FROM items"), Json::parse(R"([{"ids":[0,1,2,3,4]}])"));

  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].body, R"({"TableName":"orders","Limit":2})");
  EXPECT_EQ(requests[1].body, R"({"TableName":"orders","Limit":2,"ExclusiveStartKey":{"id":{"N":"1"}}})");
  EXPECT_EQ(requests[2].body, R"({"TableName":"orders","Limit":2,"ExclusiveStartKey":{"id":{"N":"3"}}})");
  for (const ScriptedRequest& request : requests) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/");
    std::vector<std::string> names;
    for (const auto& [name, value] : request.headers)
      if (name.starts_with("X-Amz") || name == "Authorization" || name == "Content-Type") names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "X-Amz-Date", "X-Amz-Target", "Authorization"}));
    EXPECT_EQ(request.header("Content-Type"), "application/x-amz-json-1.0");
    EXPECT_EQ(request.header("X-Amz-Target"), "DynamoDB_20120810.Scan");
    // The signature covers exactly the host, time and body that arrived.
    const AwsJsonCredentials credentials{"us-east-1", "AKIDDYNAMO", kDynamoSecret, std::nullopt};
    EXPECT_EQ(request.header("Authorization"),
              dynamodb_signed_request(dynamo_request_time(*request.header("X-Amz-Date")), *request.header("Host"),
                                      "dynamodb", "DynamoDB_20120810.Scan", request.body, credentials));
    EXPECT_NE(request.header("Authorization")->find("/us-east-1/dynamodb/aws4_request, SignedHeaders=content-type;"
                                                    "host;x-amz-date;x-amz-target, "),
              std::string::npos);
  }
}

TEST_F(DynamoDbSource, SessionTokenIsSentAndSigned) {
  ScriptedHttpPeer peer(dynamo_pages({dynamo_page(0, 1, false)}));
  EXPECT_EQ(run_with(peer, dynamo_settings(10, 100, "FwoGZXIvYXdzEDYNAMO//token")),
            "<ok: dynamodb: scanned 1 row(s) from orders (1 page(s)) -> items>");
  const ScriptedRequest request = peer.requests().at(0);
  EXPECT_EQ(request.header("X-Amz-Security-Token"), "FwoGZXIvYXdzEDYNAMO//token");
  EXPECT_NE(request.header("Authorization")->find("SignedHeaders=content-type;host;x-amz-date;x-amz-security-token;"
                                                  "x-amz-target, "),
            std::string::npos);
}

// The page cap: a scan whose last allowed page still carries a key fails without landing; one
// whose last allowed page is exactly full but carries no key has read everything.
TEST_F(DynamoDbSource, PageCapFailsOnlyWhileMoreRemains) {
  ScriptedHttpPeer more(dynamo_pages({dynamo_page(0, 2, true), dynamo_page(2, 2, true), dynamo_page(4, 2, false)}));
  EXPECT_EQ(run_with(more, dynamo_settings(2, 2)),
            "query: dynamodb: reached the maxPages=2 page limit after 4 row(s); more data may remain upstream. Raise "
            "the 'maxPages' property to pull the complete result set (maxPages is a runaway safety cap, not a hard "
            "maximum).");
  EXPECT_EQ(more.request_count(), 2u);
  EXPECT_TRUE(rows("SELECT count(*) FROM items").is_string());  // no table was landed

  ScriptedHttpPeer done(dynamo_pages({dynamo_page(0, 2, true), dynamo_page(2, 2, false)}));
  EXPECT_EQ(run_with(done, dynamo_settings(2, 2)), "<ok: dynamodb: scanned 4 row(s) from orders (2 page(s)) -> items>");
}

TEST_F(DynamoDbSource, ItemsBecomePlainRows) {
  const std::string page = R"({"Items":[{"id":{"N":"42"},"price":{"N":"9.5"},"tags":{"SS":["a","b"]},
    "meta":{"M":{"ok":{"BOOL":true}}},"big":{"N":"12345678901234567890123"},"blob":{"B":"AAE="},
    "name":{"S":"first"},"gone":{"NULL":true}}],"Count":1})";
  ScriptedHttpPeer peer(dynamo_pages({page}));
  EXPECT_EQ(run_with(peer, dynamo_settings(10, 100)), "<ok: dynamodb: scanned 1 row(s) from orders (1 page(s)) -> items>");
  EXPECT_EQ(rows("SELECT id, price, tags, meta.ok AS ok, typeof(big) AS big_type, blob.B AS blob, name FROM items"),
            Json::parse(R"([{"id":42,"price":9.5,"tags":["a","b"],"ok":true,"big_type":"DOUBLE","blob":"AAE=",
                             "name":"first"}])"));
}

TEST_F(DynamoDbSource, FailuresAreWordedAndCarryNoSecret) {
  struct Case {
    std::string_view name;
    ScriptedReply reply;
    std::string_view expected;  // the error's beginning
  };
  const Case cases[] = {
      {"error status",
       ScriptedReply{400, R"({"__type":"com.amazonaws.dynamodb.v20120810#ResourceNotFoundException","message":"Requested resource not found"})",
                     "application/x-amz-json-1.0"},
       R"(query: dynamodb HTTP 400: {"__type":"com.amazonaws.dynamodb.v20120810#ResourceNotFoundException")"},
      {"not json", ScriptedReply{200, "<html>", "text/html"}, "query: dynamodb parse: "},
      {"no answer", ScriptedReply{200, "", "", {}, std::chrono::milliseconds(0), true}, "query: dynamodb transport: "},
      {"empty table", ScriptedReply{200, R"({"Items":[],"Count":0})", "application/x-amz-json-1.0"},
       "query: items: query returned 0 records and no schema is declared to type an empty result"},
  };
  for (const Case& c : cases) {
    ScriptedHttpPeer peer([&](const ScriptedRequest&) { return c.reply; });
    const std::string error = run_with(peer, dynamo_settings(10, 100));
    EXPECT_EQ(error.rfind(c.expected, 0), 0u) << c.name << ": " << error;
    EXPECT_EQ(error.find(kDynamoSecret), std::string::npos) << c.name;
    EXPECT_EQ(peer.request_count(), 1u) << c.name;
  }

  ScriptedHttpPeer peer(dynamo_pages({dynamo_page(0, 1, false)}));
  Json bad_region = dynamo_settings(10, 100);
  bad_region["region"] = "evil.example/x";
  EXPECT_EQ(run_with(peer, bad_region).rfind("config: src.dynamodb: region \"evil.example/x\" is not a region name", 0),
            0u);
  ctx().cancel->store(true);
  EXPECT_EQ(run_with(peer, dynamo_settings(10, 100)), "cancelled");
  EXPECT_EQ(peer.request_count(), 0u);
}

}  // namespace
}  // namespace sorbel
