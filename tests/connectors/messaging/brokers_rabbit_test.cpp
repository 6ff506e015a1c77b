// The RabbitMQ stages against a real rabbitmq-server: confirmed persistent publishing, a real
// nack from a full queue, the connect deadline, and a source that acknowledges only what it
// landed.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "engine/connectors/messaging/rabbit_stages.h"
#include "engine/plan/compilers/messaging_compiler.h"
#include "engine/sqltools/schema_detect.h"
#include "tests/connectors/messaging/brokers_servers.h"
#include "tests/connectors/messaging/messaging_test_support.h"
#include "tests/support/hung_peer.h"

namespace sorbel::messaging_testing {
namespace {

using brokers_testing::RabbitAdmin;
using brokers_testing::shared_rabbit;

#define REQUIRE_RABBIT(admin_var)                              \
  std::string rabbit_why_;                                     \
  auto& rabbit_server_ = shared_rabbit(&rabbit_why_);          \
  ASSERT_TRUE(rabbit_why_.empty()) << rabbit_why_;             \
  RabbitAdmin admin_var(rabbit_server_.port());                \
  ASSERT_TRUE(admin_var.ok())

Json rabbit_sink_settings(const std::string& url, const std::string& routing_key, const std::string& exchange = "") {
  return Json{{"relation", "up"}, {"url", url}, {"exchange", exchange}, {"routing_key", routing_key},
              {"batch_size", 2}};
}

Json rabbit_source_settings(const std::string& url, const std::string& queue, std::uint64_t max_messages,
                            std::uint64_t timeout_ms) {
  return Json{{"node_id", "got"}, {"url", url}, {"queue", queue}, {"max_messages", max_messages},
              {"timeout_ms", timeout_ms}};
}

std::string dead_amqp_url() {
  return "amqp://ann:s3cret@127.0.0.1:" + std::to_string(testing_peers::free_loopback_port()) + "/";
}

TEST(BrokersRabbitSink, PublishesPersistentConfirmedMessagesToTheDefaultExchange) {
  REQUIRE_RABBIT(admin);
  ASSERT_TRUE(admin.fresh_queue("brk_plain"));
  StageRun run;
  run.sql("CREATE TABLE up AS SELECT i AS id, 'n' || i AS name FROM range(3) t(i) ORDER BY i");
  auto r = run.call(kRabbitSinkKind, rabbit_sink_settings(rabbit_server_.url(), "brk_plain"), "sink");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, "rabbit: published 3 message(s) to brk_plain");
  for (int i = 0; i < 3; ++i) {
    auto got = admin.take("brk_plain");
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(got->body, R"({"id":)" + std::to_string(i) + R"(,"name":"n)" + std::to_string(i) + R"("})");
    // Delivery mode 2 and no other property: no content type, headers or the like.
    EXPECT_EQ(got->flags, AMQP_BASIC_DELIVERY_MODE_FLAG);
    EXPECT_EQ(got->delivery_mode, 2);
  }
}

TEST(BrokersRabbitSink, ANackOfTheThirdRowKeepsTheTwoConfirmed) {
  REQUIRE_RABBIT(admin);
  ASSERT_TRUE(admin.fresh_queue("brk_limited", 2));
  StageRun run;
  run.sql("CREATE TABLE up AS SELECT i AS id FROM range(4) t(i) ORDER BY i");
  auto r = run.call(kRabbitSinkKind, rabbit_sink_settings(rabbit_server_.url(), "brk_limited"), "sink");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Query);
  EXPECT_EQ(r.error().message(),
            "rabbit sink: broker nacked a published message (2 row(s) were delivered before the failure)");
  EXPECT_EQ(admin.ready("brk_limited"), 2);
  EXPECT_EQ(admin.take("brk_limited")->body, R"({"id":0})");
  EXPECT_EQ(admin.take("brk_limited")->body, R"({"id":1})");
}

// Stopped once some messages are on the queue: the stage's note says how many the broker
// confirmed, which are exactly those the queue holds.
TEST(BrokersRabbitSink, AStopSaysHowManyMessagesTheBrokerConfirmed) {
  REQUIRE_RABBIT(admin);
  ASSERT_TRUE(admin.fresh_queue("brk_stopped"));
  StageRun run;
  run.sql("CREATE TABLE up AS SELECT i AS id FROM range(200000) t(i) ORDER BY i");
  Json settings = rabbit_sink_settings(rabbit_server_.url(), "brk_stopped");
  settings["batch_size"] = 1;
  std::thread canceller([&, port = rabbit_server_.port()] {
    RabbitAdmin watcher(port);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (watcher.ok() && watcher.ready("brk_stopped") < 5 && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    run.ctx().cancel->store(true);
  });
  std::string note;
  auto r = run.call_noting_stop(kRabbitSinkKind, settings, "sink", note);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
  const long held = admin.ready("brk_stopped");
  EXPECT_GE(held, 5);
  EXPECT_LT(held, 200000);
  EXPECT_EQ(note, fmt::format("what it wrote may be partial ({} row(s) were delivered before the stop)", held));
}

TEST(BrokersRabbitSink, AMessageNoQueueTakesFailsNamingTheExchangeAndKey) {
  REQUIRE_RABBIT(admin);
  StageRun run;
  run.sql("CREATE TABLE up AS SELECT i AS id FROM range(2) t(i)");
  struct Case {
    std::string exchange, key, target;
  };
  for (const Case& c : {Case{"", "brk_nobody", "the default exchange"},
                        Case{"amq.direct", "brk_unbound", "exchange 'amq.direct'"}}) {
    auto r = run.call(kRabbitSinkKind, rabbit_sink_settings(rabbit_server_.url(), c.key, c.exchange), "sink");
    ASSERT_FALSE(r) << *r;
    EXPECT_EQ(r.error().message(), "rabbit sink: publish: no queue is bound to " + c.target + " with routing key '" +
                                       c.key + "': the broker returned the message (312 NO_ROUTE)");
  }
}

TEST(BrokersRabbitSink, AMissingExchangeFailsTheConfirmationAtOnce) {
  REQUIRE_RABBIT(admin);
  StageRun run;
  run.sql("CREATE TABLE up AS SELECT 1 AS id");
  // The broker closes the channel instead of confirming; the wait ends there, not at its limit.
  auto r = run.call(kRabbitSinkKind, rabbit_sink_settings(rabbit_server_.url(), "jobs", "brk_no_such_exchange"),
                    "sink");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "rabbit sink: publish confirm: server channel error 404: NOT_FOUND - no exchange 'brk_no_such_exchange' "
            "in vhost '/'");
}

TEST(BrokersRabbitSink, EmptyUpstreamAndConnectFailures) {
  StageRun run;
  run.sql("CREATE TABLE up AS SELECT 1 AS id WHERE false");
  EXPECT_EQ(error_text(run.call(kRabbitSinkKind, rabbit_sink_settings(dead_amqp_url(), "jobs"), "sink")),
            "<ok: rabbit: 0 rows to publish to jobs>");

  run.sql("CREATE OR REPLACE TABLE up AS SELECT 1 AS id");
  auto refused = run.call(kRabbitSinkKind, rabbit_sink_settings(dead_amqp_url(), "jobs"), "sink");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Query);
  EXPECT_TRUE(refused.error().message().starts_with("rabbit sink: connect: ")) << refused.error().message();
  EXPECT_EQ(refused.error().message().find("s3cret"), std::string::npos);

  auto malformed = run.call(kRabbitSinkKind, rabbit_sink_settings("http://ann:s3cret@host/", "jobs"), "sink");
  ASSERT_FALSE(malformed);
  EXPECT_TRUE(malformed.error().message().starts_with("rabbit sink: connect: ")) << malformed.error().message();
  EXPECT_EQ(malformed.error().message().find("s3cret"), std::string::npos);
}

TEST(BrokersRabbitSink, WrongCredentialsAreTheConnectStepsError) {
  REQUIRE_RABBIT(admin);
  StageRun run;
  run.sql("CREATE TABLE up AS SELECT 1 AS id");
  const std::string url = "amqp://guest:wrong-pass@127.0.0.1:" + std::to_string(rabbit_server_.port());
  auto r = run.call(kRabbitSinkKind, rabbit_sink_settings(url, "brk_plain"), "sink");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("rabbit sink: connect: ")) << r.error().message();
  EXPECT_EQ(r.error().message().find("wrong-pass"), std::string::npos);
}

TEST(BrokersRabbitConnect, APeerThatNeverAnswersEndsAtTheLimit) {
  testing_support::HungPeer peer;
  ASSERT_TRUE(peer.ready());
  auto r = amqp_connect_with_timeout("amqp://guest:guest@127.0.0.1:" + std::to_string(peer.port()) + "/",
                                     std::chrono::milliseconds(700));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "connect: the broker accepted the connection but did not answer within 700ms");
}

TEST(BrokersRabbitSource, LandsThenAcknowledgesOnlyWhatItTook) {
  REQUIRE_RABBIT(admin);
  ASSERT_TRUE(admin.fresh_queue("brk_src"));
  ASSERT_TRUE(admin.publish("", "brk_src", std::string("a\xff") + "b"));
  ASSERT_TRUE(admin.publish("", "brk_src", "second"));
  ASSERT_TRUE(admin.publish("", "brk_src", "third"));
  StageRun run;
  auto r = run.call(kRabbitSourceKind, rabbit_source_settings(rabbit_server_.url(), "brk_src", 2, 10000), "got");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, "rabbit: materialized 2 message(s) into got");
  EXPECT_EQ(run.rows("SELECT payload, routing_key, exchange, delivery_tag FROM got ORDER BY delivery_tag").dump(),
            "[{\"payload\":\"a\xEF\xBF\xBD" "b\",\"routing_key\":\"brk_src\",\"exchange\":\"\",\"delivery_tag\":1},"
            "{\"payload\":\"second\",\"routing_key\":\"brk_src\",\"exchange\":\"\",\"delivery_tag\":2}]");
  // The two landed messages were acknowledged; the third stays.
  EXPECT_EQ(admin.ready("brk_src"), 1);
  EXPECT_EQ(admin.take("brk_src")->body, "third");
}

TEST(BrokersRabbitSource, AFailedLandingLeavesTheMessagesForTheNextRun) {
  REQUIRE_RABBIT(admin);
  ASSERT_TRUE(admin.fresh_queue("brk_retry"));
  ASSERT_TRUE(admin.publish("", "brk_retry", "one"));
  ASSERT_TRUE(admin.publish("", "brk_retry", "two"));
  StageRun run;
  // A run database that DuckDB cannot open: the pull succeeds, the landing fails.
  const std::string broken = (run.dir() / "not-a-database").string();
  std::filesystem::create_directories(broken);
  auto failed = testing_support::call_native_kind(run.ctx(), broken, kRabbitSourceKind,
                                                  rabbit_source_settings(rabbit_server_.url(), "brk_retry", 10, 1500),
                                                  "got");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::Query);
  EXPECT_TRUE(failed.error().message().starts_with("rabbit source: materialize: ")) << failed.error().message();
  EXPECT_EQ(admin.ready("brk_retry"), 2);

  auto again = run.call(kRabbitSourceKind, rabbit_source_settings(rabbit_server_.url(), "brk_retry", 10, 1500), "got");
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(*again, "rabbit: materialized 2 message(s) into got");
  EXPECT_EQ(run.rows("SELECT payload FROM got ORDER BY delivery_tag").dump(),
            R"([{"payload":"one"},{"payload":"two"}])");
  EXPECT_EQ(admin.ready("brk_retry"), 0);
}

TEST(BrokersRabbitSource, ACancelDuringThePullGivesEveryMessageBack) {
  REQUIRE_RABBIT(admin);
  ASSERT_TRUE(admin.fresh_queue("brk_cancel"));
  ASSERT_TRUE(admin.publish("", "brk_cancel", "one"));
  ASSERT_TRUE(admin.publish("", "brk_cancel", "two"));
  StageRun run;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    run.ctx().cancel->store(true);
  });
  auto r = run.call(kRabbitSourceKind, rabbit_source_settings(rabbit_server_.url(), "brk_cancel", 10, 120000), "got");
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(admin.ready("brk_cancel"), 2);
}

// Finding out a source's columns runs it once; what it took off the queue goes back.
TEST(BrokersRabbitSource, ASchemaProbeAcknowledgesNothing) {
  REQUIRE_RABBIT(admin);
  ASSERT_TRUE(admin.fresh_queue("brk_probe"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(admin.publish("", "brk_probe", R"({"n":1})"));
  StageRun run;
  auto probe = autodetect_source_schema(run.ctx(), "rabbit",
                                        Json{{"url", rabbit_server_.url()}, {"queue", "brk_probe"}, {"timeoutMs", 500}});
  ASSERT_TRUE(probe) << probe.error().display();
  EXPECT_EQ(admin.ready("brk_probe"), 3);
}

TEST(BrokersRabbitSource, NothingPulledFailsTheLanding) {
  REQUIRE_RABBIT(admin);
  ASSERT_TRUE(admin.fresh_queue("brk_quiet"));
  ASSERT_TRUE(admin.publish("", "brk_quiet", "waiting"));
  StageRun run;
  // A window of 0 ends before the first pull, whatever the queue holds.
  auto r = run.call(kRabbitSourceKind, rabbit_source_settings(rabbit_server_.url(), "brk_quiet", 10, 0), "got");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "rabbit source: materialize: query: got: query returned 0 records and no schema is declared to type an "
            "empty result");
  EXPECT_EQ(admin.ready("brk_quiet"), 1);

  auto missing = run.call(kRabbitSourceKind, rabbit_source_settings(rabbit_server_.url(), "brk_no_such_queue", 10, 500),
                          "got");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("rabbit source: basic_get: ")) << missing.error().message();
}

}  // namespace
}  // namespace sorbel::messaging_testing
