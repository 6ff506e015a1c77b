// The NATS and RabbitMQ nodes through the real sorbel-runner, in a temporary folder: rows from
// a CSV file out to the broker, and messages from the broker into a CSV file.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/base/json/value.h"
#include "tests/connectors/messaging/brokers_nats_probe.h"
#include "tests/connectors/messaging/brokers_servers.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/hung_peer.h"

namespace sorbel::e2e {
namespace {

// A pipeline of one source node feeding one sink node.
std::string brokers_two_node_pipeline(const std::string& source, const Json& source_props, const std::string& sink,
                                      const Json& sink_props) {
  auto node = [](const char* id, const char* type, const std::string& component, const Json& props) {
    return Json{{"id", id},
                {"type", type},
                {"position", {{"x", 0}, {"y", 0}}},
                {"data", {{"label", id}, {"componentId", component}, {"properties", props}}}};
  };
  Json doc{{"nodes", Json::array({node("src", "source", source, source_props), node("out", "sink", sink, sink_props)})},
           {"edges", Json::array({Json{{"id", "e1"},
                                       {"source", "src"},
                                       {"target", "out"},
                                       {"sourceHandle", "main"},
                                       {"targetHandle", "main"}}})}};
  return doc.dump();
}

const std::map<std::string, std::optional<std::string>> kBrokersNoWorkspace{{"SORBEL_WORKSPACE", std::nullopt}};

TEST(BrokersPipelineRun, NatsNodesPublishAndCollect) {
  std::string why;
  auto& server = brokers_testing::shared_nats(&why);
  ASSERT_TRUE(why.empty()) << why;
  TempDir dir;
  write_text(dir.path() / "in.csv", "id,region\n1,eu\n2,us\n");
  write_text(dir.path() / "publish.json",
             brokers_two_node_pipeline("src.csv", Json{{"path", "in.csv"}}, "snk.nats",
                                       Json{{"urls", server.url()}, {"subject", "e2e.orders"},
                                            {"subjectSuffixColumn", "region"}}));
  brokers_testing::NatsProbe probe(server.url(), "e2e.orders.>");
  ASSERT_TRUE(probe.ok());
  auto published = run_runner({"--pipeline", "publish.json"}, dir.path(), kBrokersNoWorkspace);
  ASSERT_EQ(published.code, 0) << published.out << published.err;
  EXPECT_NE(published.out.find("ok (2 rows) - nats: published 2 message(s) to e2e.orders"), std::string::npos)
      << published.out;
  // The sink read the source's rows as it sent them; its count is the source's too.
  EXPECT_NE(published.out.find("  src                  ok (2 rows)\n"), std::string::npos) << published.out;
  EXPECT_EQ(probe.take(2), (std::vector<std::string>{R"(e2e.orders.eu {"id":1,"region":"eu"})",
                                                      R"(e2e.orders.us {"id":2,"region":"us"})"}));

  write_text(dir.path() / "collect.json",
             brokers_two_node_pipeline("src.nats",
                                       Json{{"urls", server.url()}, {"subject", "e2e.events"}, {"maxRecords", 2},
                                            {"timeoutMs", 60000}},
                                       "snk.csv", Json{{"path", "got.csv"}}));
  brokers_testing::NatsFeeder feeder(server.url(), "e2e.events", "hello");
  auto collected = run_runner({"--pipeline", "collect.json"}, dir.path(), kBrokersNoWorkspace);
  ASSERT_EQ(collected.code, 0) << collected.out << collected.err;
  EXPECT_NE(collected.out.find("nats: materialized 2 message(s) into src"), std::string::npos) << collected.out;
  EXPECT_EQ(read_text(dir.path() / "got.csv"), "subject,payload\ne2e.events,hello\ne2e.events,hello\n");
}

TEST(BrokersPipelineRun, RabbitNodesPublishThenPullAndAcknowledge) {
  std::string why;
  auto& server = brokers_testing::shared_rabbit(&why);
  ASSERT_TRUE(why.empty()) << why;
  brokers_testing::RabbitAdmin admin(server.port());
  ASSERT_TRUE(admin.ok());
  ASSERT_TRUE(admin.fresh_queue("brk_e2e"));
  TempDir dir;
  write_text(dir.path() / "in.csv", "id,name\n1,ann\n2,bob\n");
  write_text(dir.path() / "publish.json",
             brokers_two_node_pipeline("src.csv", Json{{"path", "in.csv"}}, "snk.rabbit",
                                       Json{{"url", server.url()}, {"routingKey", "brk_e2e"}}));
  auto published = run_runner({"--pipeline", "publish.json"}, dir.path(), kBrokersNoWorkspace);
  ASSERT_EQ(published.code, 0) << published.out << published.err;
  EXPECT_NE(published.out.find("rabbit: published 2 message(s) to brk_e2e"), std::string::npos) << published.out;
  EXPECT_EQ(admin.ready("brk_e2e"), 2);

  write_text(dir.path() / "pull.json",
             brokers_two_node_pipeline("src.rabbit",
                                       Json{{"url", server.url()}, {"queue", "brk_e2e"}, {"timeoutMs", 1000}},
                                       "snk.csv", Json{{"path", "got.csv"}}));
  auto pulled = run_runner({"--pipeline", "pull.json"}, dir.path(), kBrokersNoWorkspace);
  ASSERT_EQ(pulled.code, 0) << pulled.out << pulled.err;
  EXPECT_NE(pulled.out.find("rabbit: materialized 2 message(s) into src"), std::string::npos) << pulled.out;
  EXPECT_EQ(read_text(dir.path() / "got.csv"),
            "payload,routing_key,exchange,delivery_tag\n"
            "\"{\"\"id\"\":1,\"\"name\"\":\"\"ann\"\"}\",brk_e2e,\"\",1\n"
            "\"{\"\"id\"\":2,\"\"name\"\":\"\"bob\"\"}\",brk_e2e,\"\",2\n");
  EXPECT_EQ(admin.ready("brk_e2e"), 0);
}


// Fills `queue` afresh with `count` messages "m0", "m1", ...
void brokers_fill_queue(brokers_testing::RabbitAdmin& admin, const std::string& queue, int count) {
  ASSERT_TRUE(admin.fresh_queue(queue));
  for (int i = 0; i < count; ++i) ASSERT_TRUE(admin.publish("", queue, "m" + std::to_string(i)));
  ASSERT_TRUE(wait_until([&] { return admin.ready(queue) == count; }, std::chrono::seconds(10)));
}

// src.rabbit feeding a RabbitMQ sink at `sink_url`: the source lands its messages, then the
// sink fails or hangs.
std::string brokers_pull_then_publish(const std::string& source_url, const std::string& queue,
                                      const std::string& sink_url) {
  return brokers_two_node_pipeline(
      "src.rabbit", Json{{"url", source_url}, {"queue", queue}, {"timeoutMs", 1000}}, "snk.rabbit",
      Json{{"url", sink_url}, {"routingKey", "nowhere"}});
}

TEST(BrokersPipelineRun, ARabbitSourceWhoseRunFailsLaterLeavesEveryMessageOnTheQueue) {
  std::string why;
  auto& server = brokers_testing::shared_rabbit(&why);
  ASSERT_TRUE(why.empty()) << why;
  brokers_testing::RabbitAdmin admin(server.port());
  ASSERT_TRUE(admin.ok());
  brokers_fill_queue(admin, "brk_keep_failed", 3);
  TempDir dir;
  const std::string dead = "amqp://guest:guest@127.0.0.1:" + std::to_string(testing_peers::free_loopback_port());
  write_text(dir.path() / "p.json", brokers_pull_then_publish(server.url(), "brk_keep_failed", dead));
  auto failed = run_runner({"--pipeline", "p.json"}, dir.path(), kBrokersNoWorkspace);
  EXPECT_NE(failed.code, 0) << failed.out << failed.err;
  EXPECT_NE(failed.out.find("rabbit: materialized 3 message(s) into src"), std::string::npos) << failed.out;
  EXPECT_TRUE(wait_until([&] { return admin.ready("brk_keep_failed") == 3; }, std::chrono::seconds(10)))
      << admin.ready("brk_keep_failed");
}

TEST(BrokersPipelineRun, ARunnerKilledDuringASlowSinkLeavesEveryMessageOnTheQueue) {
  std::string why;
  auto& server = brokers_testing::shared_rabbit(&why);
  ASSERT_TRUE(why.empty()) << why;
  brokers_testing::RabbitAdmin admin(server.port());
  ASSERT_TRUE(admin.ok());
  brokers_fill_queue(admin, "brk_keep_killed", 4);
  // The sink's broker takes the connection and never answers, so the run sits in the sink.
  testing_support::HungPeer hung;
  ASSERT_TRUE(hung.ready());
  TempDir dir;
  write_text(dir.path() / "p.json",
             brokers_pull_then_publish(server.url(), "brk_keep_killed",
                                       "amqp://guest:guest@127.0.0.1:" + std::to_string(hung.port())));
  BackgroundProgram runner(runner_bin(), {"--pipeline", "p.json"}, dir.path(), kBrokersNoWorkspace,
                           dir.path() / "out.txt", dir.path() / "err.txt");
  ASSERT_TRUE(runner.started());
  ASSERT_TRUE(wait_until([&] { return hung.accepted() > 0; }, std::chrono::seconds(60)))
      << read_text(dir.path() / "err.txt");
  EXPECT_EQ(admin.ready("brk_keep_killed"), 0) << "the source holds them unacknowledged";
  ASSERT_TRUE(runner.signal(SIGKILL));
  ASSERT_TRUE(runner.wait_for(std::chrono::seconds(20)));
  EXPECT_TRUE(wait_until([&] { return admin.ready("brk_keep_killed") == 4; }, std::chrono::seconds(10)))
      << admin.ready("brk_keep_killed");
}

}  // namespace
}  // namespace sorbel::e2e
