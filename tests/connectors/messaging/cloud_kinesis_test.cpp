// The Kinesis source against the loopback stand-in of cloud_stream_fakes.h.

#include "engine/connectors/messaging/kinesis_source.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/connectors/messaging/cloud_stream_fakes.h"
#include "tests/connectors/messaging/messaging_test_support.h"

namespace sorbel::messaging_testing {
namespace {

using cloud_testing::CloudReply;
using cloud_testing::kinesis_fake;
using cloud_testing::KinesisFake;

constexpr const char* kKinesisSecret = "kinesis-secret-never-shown";

class KinesisSource : public testing::Test {
 protected:
  void SetUp() override { run_.ctx().settings.kinesis_endpoint = kinesis_fake().base_url(); }

  static Json settings(std::uint64_t max_records, std::uint64_t shard_index = 0,
                       std::string iterator_type = "TRIM_HORIZON") {
    return Json{{"node_id", "events"},      {"region", "eu-west-1"},
                {"access_key_id", "AKIDTEST"}, {"secret_access_key", kKinesisSecret},
                {"stream_name", "clicks"},  {"session_token", nullptr},
                {"iterator_type", iterator_type}, {"shard_index", shard_index},
                {"max_records", max_records}};
  }
  static KinesisFake::Shard shard_of(std::string id, int records, bool closed) {
    KinesisFake::Shard shard{std::move(id), {}, closed, false};
    for (int i = 0; i < records; ++i) shard.records.push_back(KinesisFake::text_record("r" + std::to_string(i)));
    return shard;
  }

  StageRun run_;
};

TEST_F(KinesisSource, ShardIndexBeyondTheShardsFailsBeforeAnyIterator) {
  kinesis_fake().reset("clicks", {shard_of("s-0", 1, false), shard_of("s-1", 1, false)});
  auto r = run_.call("run_kinesis_source", settings(10, 3), "events");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Query);
  EXPECT_EQ(r.error().message(), "kinesis: no shard at index 3 (got 2 shards)");
  const auto requests = kinesis_fake().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("x-amz-target"), "Kinesis_20131202.ListShards");
  EXPECT_EQ(requests[0].body, R"({"StreamName":"clicks"})");
}

// The one slow test here: 100 polls with the 200 ms pause after each empty answer.
TEST_F(KinesisSource, IdleShardFromLatestPollsOneHundredTimesThenFailsInTheLanding) {
  kinesis_fake().reset("clicks", {shard_of("s-0", 5, false)});
  auto r = run_.call("run_kinesis_source", settings(10, 0, "LATEST"), "events");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "events: query returned 0 records and no schema is declared to type an empty result");
  EXPECT_EQ(kinesis_fake().requests("GetRecords").size(), 100u);
  EXPECT_EQ(kinesis_fake().requests("GetShardIterator").at(0).body,
            R"({"StreamName":"clicks","ShardId":"s-0","ShardIteratorType":"LATEST"})");
}

TEST_F(KinesisSource, LimitIsWhatRemainsCappedAt10000) {
  struct Case {
    std::uint64_t max_records;
    int records;
    std::size_t per_answer;
    std::vector<std::uint64_t> limits;
    int landed;
  };
  for (const Case& c : {// Enough in the first answer: no further call.
                        Case{50, 200, 10000, {50}, 50},
                        Case{20000, 3, 10000, {10000}, 3},
                        // Ten per answer: each call asks for what is still missing.
                        Case{25, 30, 10, {25, 15, 5}, 25}}) {
    kinesis_fake().reset("clicks", {shard_of("s-0", c.records, true)}, c.per_answer);
    auto r = run_.call("run_kinesis_source", settings(c.max_records), "events");
    ASSERT_TRUE(r) << r.error().display();
    std::vector<std::uint64_t> limits;
    for (const auto& request : kinesis_fake().requests("GetRecords"))
      limits.push_back(request.json().at("Limit").get<std::uint64_t>());
    EXPECT_EQ(limits, c.limits) << c.max_records;
    EXPECT_EQ(run_.rows("SELECT count(*) AS n FROM events")[0]["n"], c.landed) << c.max_records;
  }
}

TEST_F(KinesisSource, JsonObjectPayloadsAreRowsAndOtherPayloadsKeepTheRecordColumns) {
  KinesisFake::Shard shard{"s-0", {}, true, false};
  shard.records.push_back(KinesisFake::text_record(R"({"a":1})", "k1"));
  shard.records.push_back(KinesisFake::text_record("42", "k2"));
  shard.records.push_back({"%%not base64%%", "k3"});
  kinesis_fake().reset("clicks", {shard});
  auto r = run_.call("run_kinesis_source", settings(100), "events");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, "kinesis: read 3 record(s) from clicks/shard[0] -> events");
  EXPECT_EQ(run_.rows("SELECT a, partition_key, sequence_number, data FROM events"), Json::parse(R"([
      {"a":1,"partition_key":null,"sequence_number":null,"data":null},
      {"a":null,"partition_key":"k2","sequence_number":"1001","data":"42"},
      {"a":null,"partition_key":"k3","sequence_number":"1002","data":""}])"));
}

TEST_F(KinesisSource, ClosedShardEndsTheLoopWithWhatWasRead) {
  kinesis_fake().reset("clicks", {shard_of("s-0", 0, false), shard_of("s-1", 3, true)}, 2);
  Json s = settings(1000, 1);
  s["session_token"] = "session-token-value";
  auto r = run_.call("run_kinesis_source", s, "events");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, "kinesis: read 3 record(s) from clicks/shard[1] -> events");
  EXPECT_EQ(kinesis_fake().requests("GetRecords").size(), 2u);
  EXPECT_EQ(run_.rows("SELECT data FROM events"), Json::parse(R"([{"data":"r0"},{"data":"r1"},{"data":"r2"}])"));

  // Every call is signed for the region's kinesis scope, with the session token signed and sent.
  for (const auto& request : kinesis_fake().requests()) {
    EXPECT_EQ(request.header("x-amz-security-token"), "session-token-value");
    const std::string auth = request.header("authorization");
    EXPECT_NE(auth.find("Credential=AKIDTEST/"), std::string::npos) << auth;
    EXPECT_NE(auth.find("/eu-west-1/kinesis/aws4_request, "
                        "SignedHeaders=content-type;host;x-amz-date;x-amz-security-token;x-amz-target, "),
              std::string::npos)
        << auth;
    EXPECT_EQ(auth.find(kKinesisSecret), std::string::npos);
  }
}

TEST_F(KinesisSource, DataStillFlowingAtThePollCapLandsNothing) {
  kinesis_fake().reset("clicks", {KinesisFake::Shard{"s-0", {}, false, true}});
  auto r = run_.call("run_kinesis_source", settings(1000), "events");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "kinesis: reached the 100-poll safety cap after 100 record(s) from clicks/shard[0] with data still "
            "flowing; raise maxRecords or read the shard in smaller passes");
  EXPECT_EQ(kinesis_fake().requests("GetRecords").size(), 100u);
  EXPECT_EQ(run_.rows("SELECT count(*) AS n FROM duckdb_tables() WHERE table_name = 'events'")[0]["n"], 0);
}

TEST_F(KinesisSource, ApiAndSettingErrors) {
  kinesis_fake().reset("clicks", {shard_of("s-0", 1, false)});
  kinesis_fake().fail("GetShardIterator", CloudReply{400, std::string(400, 'z')});
  auto status = run_.call("run_kinesis_source", settings(10), "events");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(),
            "kinesis HTTP 400 Kinesis_20131202.GetShardIterator: " + std::string(300, 'z'));

  kinesis_fake().reset("clicks", {shard_of("s-0", 1, false)});
  kinesis_fake().fail("GetShardIterator", CloudReply{200, R"({"other":1})"});
  auto no_iterator = run_.call("run_kinesis_source", settings(10), "events");
  ASSERT_FALSE(no_iterator);
  EXPECT_EQ(no_iterator.error().message(), "kinesis: no ShardIterator returned");

  kinesis_fake().fail("ListShards", CloudReply{200, "not json"});
  auto parse = run_.call("run_kinesis_source", settings(10), "events");
  ASSERT_FALSE(parse);
  EXPECT_EQ(parse.error().message().rfind("kinesis parse: ", 0), 0u) << parse.error().message();

  // The region becomes part of the host name: only a region's characters may.
  Json bad_region = settings(10);
  bad_region["region"] = "evil.example/x#";
  auto region = run_.call("run_kinesis_source", bad_region, "events");
  ASSERT_FALSE(region);
  EXPECT_EQ(region.error().kind(), ErrorKind::Config);
}

}  // namespace
}  // namespace sorbel::messaging_testing
