// The Pub/Sub sink and source against the loopback stand-in of cloud_stream_fakes.h.

#include "engine/connectors/messaging/pubsub_stages.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/base/base64_text.h"
#include "engine/exec/loop/run_entry.h"
#include "tests/connectors/messaging/cloud_stream_fakes.h"
#include "tests/connectors/messaging/messaging_test_support.h"

namespace sorbel::messaging_testing {
namespace {

using cloud_testing::CloudReply;
using cloud_testing::pubsub_fake;

constexpr const char* kPubSubToken = "ya29.token-never-shown";

class PubSubStages : public testing::Test {
 protected:
  void SetUp() override {
    pubsub_fake().reset();
    run_.ctx().settings.pubsub_endpoint = pubsub_fake().base_url();
  }

  Json sink_settings(std::uint64_t batch_size) const {
    return Json{{"relation", "up"}, {"project", "my proj"}, {"topic", "orders/eu"},
                {"access_token", kPubSubToken}, {"batch_size", batch_size}};
  }
  Json source_settings(std::uint64_t max_messages = 0) const {
    return Json{{"node_id", "inbox"}, {"project", "p1"}, {"subscription", "sub-a"},
                {"access_token", kPubSubToken}, {"max_messages", max_messages}};
  }

  StageRun run_;
};

TEST_F(PubSubStages, SinkPublishesEveryRowInBatchesAsBase64OfTheCompactRow) {
  run_.sql("CREATE TABLE up AS SELECT i AS id, chr(97 + (i % 26)::INTEGER) AS name FROM range(250) t(i) ORDER BY i;");
  auto r = run_.call("run_pubsub_sink", sink_settings(100), "snk");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, "pubsub: published 250 message(s) to orders/eu");

  const auto requests = pubsub_fake().requests();
  ASSERT_EQ(requests.size(), 3u);
  std::vector<std::size_t> sizes;
  for (const auto& request : requests) {
    // Names are path segments, percent-encoded so that "/" cannot reach another resource.
    EXPECT_EQ(request.target, "/v1/projects/my%20proj/topics/orders%2Feu:publish");
    EXPECT_EQ(request.header("authorization"), std::string("Bearer ") + kPubSubToken);
    const Json body = request.json();
    ASSERT_EQ(body.size(), 1u);
    sizes.push_back(body.at("messages").size());
    EXPECT_EQ(body["messages"][0].size(), 1u) << "only data, no attributes or ordering key";
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 50}));
  EXPECT_EQ(requests[0].json()["messages"][0]["data"], encode_base64(R"({"id":0,"name":"a"})"));
  const auto published = pubsub_fake().published();
  ASSERT_EQ(published.size(), 250u);
  EXPECT_EQ(published[249], R"({"id":249,"name":"p"})");
}

TEST_F(PubSubStages, SinkStopsAtTheFailingBatchWithTheBodyCutTo300Characters) {
  run_.sql("CREATE TABLE up AS SELECT i AS id FROM range(250) t(i) ORDER BY i;");
  // Two-byte characters past the cut: a byte count would split one or keep too many.
  pubsub_fake().fail_publish(2, CloudReply{503, std::string(295, 'x') + "ééééééé"});
  auto r = run_.call("run_pubsub_sink", sink_settings(100), "snk");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Query);
  EXPECT_EQ(r.error().message(), "pubsub HTTP 503 on publish: " + std::string(295, 'x') + "ééééé");
  EXPECT_EQ(pubsub_fake().requests().size(), 2u) << "no batch after the failing one";
  EXPECT_EQ(pubsub_fake().published().size(), 100u) << "the first batch stays published";
}

TEST_F(PubSubStages, SinkWithoutRowsSendsNothing) {
  run_.sql("CREATE TABLE up (id INTEGER);");
  auto r = run_.call("run_pubsub_sink", sink_settings(100), "snk");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, "pubsub: 0 rows to publish to orders/eu");
  EXPECT_TRUE(pubsub_fake().requests().empty());

  auto zero = run_.call("run_pubsub_sink", sink_settings(0), "snk");
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().kind(), ErrorKind::Config);
}

TEST_F(PubSubStages, SourceLandsThenAcknowledgesInPullOrder) {
  Json received = Json::array();
  received.push_back({{"ackId", "A1"},
                      {"message", {{"messageId", "m1"}, {"publishTime", "2024-01-02T03:04:05Z"},
                                   {"data", encode_base64("héllo")}}}});
  // Not base64: data is null. Invalid UTF-8 inside valid base64 is replaced, not refused.
  received.push_back({{"ackId", "A2"}, {"message", {{"messageId", "m2"}, {"data", "not*base64"}}}});
  received.push_back({{"ackId", "A3"}, {"message", {{"messageId", 7}, {"data", encode_base64("a\xff")}}}});
  // No ack id: lands, never acknowledged. No messageId and no data: null and "".
  received.push_back({{"message", {{"publishTime", "t"}}}});
  pubsub_fake().set_pull_answer(CloudReply{200, Json{{"receivedMessages", received}}.dump()});
  // The acknowledgement's outcome does not change the stage's result.
  pubsub_fake().set_ack_answer(CloudReply{500, "ack failed"});

  auto r = run_.call("run_pubsub_source", source_settings(), "inbox");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, "pubsub: materialized 4 message(s) into inbox");

  EXPECT_EQ(run_.rows("SELECT message_id, publish_time, data FROM inbox"),
            Json::parse(R"([
              {"message_id":"m1","publish_time":"2024-01-02T03:04:05Z","data":"héllo"},
              {"message_id":"m2","publish_time":null,"data":null},
              {"message_id":"7","publish_time":null,"data":"a\ufffd"},
              {"message_id":null,"publish_time":"t","data":""}])"));

  const auto requests = pubsub_fake().requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/v1/projects/p1/subscriptions/sub-a:pull");
  EXPECT_EQ(requests[0].body, R"({"maxMessages":100})") << "0 means the default";
  EXPECT_EQ(requests[1].target, "/v1/projects/p1/subscriptions/sub-a:acknowledge");
  EXPECT_EQ(requests[1].body, R"({"ackIds":["A1","A2","A3"]})");
}

TEST_F(PubSubStages, InARunTheSourceAcknowledgesOnlyAfterTheWholeRunSucceeded) {
  Json received = Json::array({Json{{"ackId", "A1"}, {"message", {{"messageId", "m1"}, {"data", ""}}}}});
  for (const bool run_ok : {false, true}) {
    SCOPED_TRACE(run_ok);
    pubsub_fake().reset();
    pubsub_fake().set_pull_answer(CloudReply{200, Json{{"receivedMessages", received}}.dump()});
    auto actions = std::make_shared<Locked<std::vector<RunEndAction>>>();
    run_.ctx().run_end_actions = actions;
    run_.sql("DROP TABLE IF EXISTS inbox;");
    auto r = run_.call("run_pubsub_source", source_settings(), "inbox");
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(pubsub_fake().requests().size(), 1u) << "landed, not yet acknowledged";
    finish_run_end_actions(*actions, run_ok);
    const auto requests = pubsub_fake().requests();
    ASSERT_EQ(requests.size(), run_ok ? 2u : 1u);
    if (run_ok) {
      EXPECT_EQ(requests[1].target, "/v1/projects/p1/subscriptions/sub-a:acknowledge");
    }
  }
  run_.ctx().run_end_actions.reset();
}

TEST_F(PubSubStages, SourceAcknowledgesNothingWhenTheLandingFails) {
  // An empty pull: the landing's zero-record error.
  pubsub_fake().set_pull_answer(CloudReply{200, "{}"});
  auto empty = run_.call("run_pubsub_source", source_settings(5), "inbox");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(),
            "inbox: query returned 0 records and no schema is declared to type an empty result");
  ASSERT_EQ(pubsub_fake().requests().size(), 1u);
  EXPECT_EQ(pubsub_fake().requests()[0].body, R"({"maxMessages":5})");

  // Messages that cannot land (a view holds the relation's name) stay unacknowledged, so the
  // service delivers them again.
  pubsub_fake().reset();
  run_.sql("CREATE VIEW inbox AS SELECT 1 AS x;");
  Json received = Json::array({Json{{"ackId", "A1"}, {"message", {{"messageId", "m1"}, {"data", ""}}}}});
  pubsub_fake().set_pull_answer(CloudReply{200, Json{{"receivedMessages", received}}.dump()});
  auto blocked = run_.call("run_pubsub_source", source_settings(), "inbox");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(pubsub_fake().requests().size(), 1u) << "pull only, no acknowledge";
}

TEST_F(PubSubStages, SourcePullFailures) {
  struct Case {
    std::string_view name;
    CloudReply reply;
    std::string expected;
  };
  const std::string long_body = std::string(299, 'e') + "€€€€";
  for (const Case& c : {Case{"error status", CloudReply{403, long_body}, "pubsub HTTP 403 on pull: " +
                                                                            std::string(299, 'e') + "€"},
                        Case{"not JSON", CloudReply{200, "<html>"}, "pubsub: response not JSON: "}}) {
    pubsub_fake().reset();
    pubsub_fake().set_pull_answer(c.reply);
    auto r = run_.call("run_pubsub_source", source_settings(), "inbox");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), ErrorKind::Query) << c.name;
    EXPECT_EQ(r.error().message().substr(0, c.expected.size()), c.expected) << c.name;
    EXPECT_EQ(r.error().message().find(kPubSubToken), std::string::npos) << c.name;
    EXPECT_EQ(pubsub_fake().requests().size(), 1u) << c.name;
  }
}

TEST_F(PubSubStages, TransportFailureAndEndpointSetting) {
  // A port nobody listens on.
  run_.ctx().settings.pubsub_endpoint = "http://127.0.0.1:1";
  auto refused = run_.call("run_pubsub_source", source_settings(), "inbox");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().rfind("pubsub transport: ", 0), 0u) << refused.error().message();

  // A password in the endpoint is refused without being shown.
  run_.ctx().settings.pubsub_endpoint = "https://user:hunter2@pubsub.example";
  auto userinfo = run_.call("run_pubsub_sink", sink_settings(100), "snk");
  ASSERT_FALSE(userinfo);
  EXPECT_EQ(userinfo.error().kind(), ErrorKind::Config);
  EXPECT_EQ(userinfo.error().message(), "SORBEL_PUBSUB_ENDPOINT: the endpoint must not carry a user name or password");
}

TEST_F(PubSubStages, CancelledRunSendsNothing) {
  run_.sql("CREATE TABLE up AS SELECT 1 AS id;");
  run_.ctx().cancel->store(true);
  auto sink = run_.call("run_pubsub_sink", sink_settings(100), "snk");
  auto source = run_.call("run_pubsub_source", source_settings(), "inbox");
  ASSERT_FALSE(sink);
  ASSERT_FALSE(source);
  EXPECT_EQ(sink.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(source.error().kind(), ErrorKind::Cancelled);
  EXPECT_TRUE(pubsub_fake().requests().empty());
}

}  // namespace
}  // namespace sorbel::messaging_testing
