// Pub/Sub and Kinesis stages through the real sorbel-runner, pointed at the loopback stand-ins
// of tests/connectors/messaging/cloud_stream_fakes.h by SORBEL_PUBSUB_ENDPOINT and
// SORBEL_KINESIS_ENDPOINT.

#include <gtest/gtest.h>

#include <string>

#include "tests/connectors/messaging/cloud_stream_fakes.h"
#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

using cloud_testing::CloudReply;
using cloud_testing::KinesisFake;

// `source` (a source node's id, component and properties) -> out.csv.
std::string cloud_source_pipeline(const std::string& component, const std::string& props) {
  // `props` goes in as raw JSON text, so it must be a complete object with its own braces, while
  // `component` lands between quotes. The id "feed" comes back in the runner's messages, where the
  // tests below look for it.
  return R"({"formatVersion":1,"nodes":[
    {"id":"feed","position":{"x":0,"y":0},"data":{"label":"Feed","componentId":")" + component + R"(",
     "properties":)" + props + R"(}},
    {"id":"out","position":{"x":1,"y":0},"data":{"label":"Out","componentId":"snk.csv",
     "properties":{"path":"out.csv"}}}],
   "edges":[{"id":"e1","source":"feed","target":"out"}]})";
}

// Two messages are waiting in the fake. The run has to pull them, write them through to the CSV
// sink and acknowledge them, and the recorded requests show the pull coming before the
// acknowledgement.
TEST(CloudStreamRun, PubSubPullLandsThenAcknowledges) {
  cloud_testing::PubSubFake& fake = cloud_testing::pubsub_fake();
  // Each Pub/Sub test resets the fake before setting it up, since both get it from the same
  // accessor and both count its requests exactly.
  fake.reset();
  Json received = Json::array();
  // The payload is base64 as on the wire, and out.csv must hold it decoded. No publish time is
  // given, which is why that column is empty in the expected row "11,,first".
  received.push_back({{"ackId", "a-1"}, {"message", {{"messageId", "11"}, {"data", encode_base64("first")}}}});
  received.push_back({{"ackId", "a-2"}, {"message", {{"messageId", "12"}, {"data", encode_base64("second")}}}});
  fake.set_pull_answer(CloudReply{200, Json{{"receivedMessages", received}}.dump()});

  TempDir dir;
  write_text(dir.path() / "p.json",
             cloud_source_pipeline("src.pubsub", R"({"project":"proj","subscription":"orders",
                                                     "accessToken":"tok-e2e-secret","maxMessages":10})"));
  auto r = run_runner({"p.json"}, dir.path(), {{"SORBEL_PUBSUB_ENDPOINT", fake.base_url()}});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("pubsub: materialized 2 message(s) into feed"), std::string::npos) << r.out;
  EXPECT_EQ(read_text(dir.path() / "out.csv"), "message_id,publish_time,data\n11,,first\n12,,second\n");
  EXPECT_EQ((r.out + r.err).find("tok-e2e-secret"), std::string::npos);

  const auto requests = fake.requests();
  // One pull and one acknowledgement. The answer holds 2 messages where 10 were allowed, and a
  // further pull would make the count 3. This is an ASSERT because the lines below index into the
  // vector.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/v1/projects/proj/subscriptions/orders:pull");
  EXPECT_EQ(requests[0].body, R"({"maxMessages":10})");
  // Both ack ids travel in a single request, in the order the messages were received.
  EXPECT_EQ(requests[1].body, R"({"ackIds":["a-1","a-2"]})");
}

TEST(CloudStreamRun, PubSubSinkPublishesEveryRowOfItsUpstream) {
  cloud_testing::PubSubFake& fake = cloud_testing::pubsub_fake();
  fake.reset();
  TempDir dir;
  write_text(dir.path() / "in.csv", "id,name\n1,a\n2,b\n3,c\n");
  write_text(dir.path() / "p.json", R"({"formatVersion":1,"nodes":[
    {"id":"in","position":{"x":0,"y":0},"data":{"label":"In","componentId":"src.csv","properties":{"path":"in.csv"}}},
    {"id":"pub","position":{"x":1,"y":0},"data":{"label":"Pub","componentId":"snk.pubsub",
     "properties":{"project":"proj","topic":"orders","accessToken":"tok-e2e-secret","batchSize":2}}}],
   "edges":[{"id":"e1","source":"in","target":"pub"}]})");
  auto r = run_runner({"p.json"}, dir.path(), {{"SORBEL_PUBSUB_ENDPOINT", fake.base_url()}});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("pubsub: published 3 message(s) to orders"), std::string::npos) << r.out;
  EXPECT_EQ((r.out + r.err).find("tok-e2e-secret"), std::string::npos);
  // Each row is published as one JSON object keyed by column name. The id read from the CSV is a
  // number here, not the string "1", and the row order is kept.
  EXPECT_EQ(fake.published(), (std::vector<std::string>{R"({"id":1,"name":"a"})", R"({"id":2,"name":"b"})",
                                                        R"({"id":3,"name":"c"})"}));
  const auto requests = fake.requests();
  // Three rows with a batchSize of 2 make two publish calls, one of 2 rows and one of the
  // remaining 1.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/v1/projects/proj/topics/orders:publish");
}

TEST(CloudStreamRun, KinesisReadsAClosedShard) {
  KinesisFake& fake = cloud_testing::kinesis_fake();
  KinesisFake::Shard shard{"shardId-000", {}, true, false};
  // The keys of these JSON records become the columns of out.csv, and their values become its
  // rows.
  shard.records.push_back(KinesisFake::text_record(R"({"user":"ann","clicks":3})"));
  shard.records.push_back(KinesisFake::text_record(R"({"user":"bob","clicks":5})"));
  fake.reset("site", {shard});

  TempDir dir;
  write_text(dir.path() / "p.json",
             cloud_source_pipeline("src.kinesis", R"({"region":"us-west-2","accessKeyId":"AKIDE2E",
                                                      "secretAccessKey":"e2e-secret-key","streamName":"site"})"));
  auto r = run_runner({"p.json"}, dir.path(), {{"SORBEL_KINESIS_ENDPOINT", fake.base_url()}});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // The message names the shard by its position, whereas the iterator request checked below
  // carries its id.
  EXPECT_NE(r.out.find("kinesis: read 2 record(s) from site/shard[0] -> feed"), std::string::npos) << r.out;
  EXPECT_EQ(read_text(dir.path() / "out.csv"), "user,clicks\nann,3\nbob,5\n");
  EXPECT_EQ((r.out + r.err).find("e2e-secret-key"), std::string::npos);
  const auto iterator = fake.requests("GetShardIterator");
  // One shard needs one iterator. TRIM_HORIZON starts at the oldest record kept, so the records
  // put in before the run are read too.
  ASSERT_EQ(iterator.size(), 1u);
  EXPECT_EQ(iterator[0].body, R"({"StreamName":"site","ShardId":"shardId-000","ShardIteratorType":"TRIM_HORIZON"})");
  // The credential scope of an AWS signature is date/region/service/aws4_request. Only the part
  // after the date is matched, as the date changes daily. The region must be the node's own even
  // though the endpoint is a loopback address.
  EXPECT_NE(iterator[0].header("authorization").find("/us-west-2/kinesis/aws4_request"), std::string::npos);
}

}  // namespace
}  // namespace sorbel::e2e
