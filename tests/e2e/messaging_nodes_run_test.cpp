// Broker, stream, listener, mail and clipboard nodes through the real runner: the compile
// accepts a pipeline of every one of them and refuses a bad one naming the node; a stage that
// cannot do its work fails at run time, naming its node; and a broker URL's credentials or a
// mail password never show in what a failed run prints or logs.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

struct MessagingNode {
  const char* id;
  const char* component;
  const char* props;  // JSON object
};

// Every messaging component with the least its compile needs; the sinks are fed by "feed".
const std::vector<MessagingNode>& every_messaging_node() {
  static const std::vector<MessagingNode> nodes = {
      {"kafka_in", "src.kafka", R"({"brokers":"127.0.0.1:1","topic":"t"})"},
      {"redpanda_in", "src.redpanda", R"({"bootstrapServers":"127.0.0.1:1","topic":"t"})"},
      {"nats_in", "src.nats", R"({"servers":"nats://127.0.0.1:1","subject":"s"})"},
      {"rabbit_in", "src.rabbit", R"({"url":"amqp://127.0.0.1:1","queue":"q"})"},
      {"pubsub_in", "src.pubsub", R"({"project":"p","subscription":"s","accessToken":"x"})"},
      {"kinesis_in", "src.kinesis", R"({"region":"r","accessKeyId":"a","secretAccessKey":"s","streamName":"n"})"},
      {"webhook_in", "src.webhook", R"({"port":1})"},
      {"websocket_in", "src.websocket", R"({"url":"ws://127.0.0.1:1"})"},
      {"email_in", "src.email", R"({"host":"127.0.0.1","user":"u","password":"p","port":1})"},
      {"clip_in", "src.clipboard", "{}"},
      {"kafka_out", "snk.kafka", R"({"brokers":"127.0.0.1:1","topic":"t"})"},
      {"redpanda_out", "snk.redpanda", R"({"brokers":"127.0.0.1:1","topic":"t"})"},
      {"nats_out", "snk.nats", R"({"urls":"nats://127.0.0.1:1","subject":"s"})"},
      {"pubsub_out", "snk.pubsub", R"({"project":"p","topic":"t","accessToken":"x"})"},
      {"rabbit_out", "snk.rabbit", R"({"url":"amqp://127.0.0.1:1","routingKey":"rk"})"},
      {"websocket_out", "snk.websocket", R"({"url":"ws://127.0.0.1:1"})"},
      {"email_out", "snk.email", R"({"host":"127.0.0.1","fromAddress":"me@example.com","port":1})"},
  };
  return nodes;
}

std::string messaging_pipeline(const std::vector<MessagingNode>& nodes, bool with_feed) {
  nlohmann::json doc = {{"nodes", nlohmann::json::array()}, {"edges", nlohmann::json::array()}};
  if (with_feed)
    doc["nodes"].push_back({{"id", "feed"},
                            {"position", {{"x", 0}, {"y", 0}}},
                            {"data",
                             {{"label", "Feed"},
                              {"componentId", "src.csv"},
                              {"properties", {{"path", "in.csv"}}}}}});
  for (const MessagingNode& n : nodes) {
    doc["nodes"].push_back({{"id", n.id},
                            {"position", {{"x", 1}, {"y", 0}}},
                            {"data",
                             {{"label", std::string("Node ") + n.id},
                              {"componentId", n.component},
                              {"properties", nlohmann::json::parse(n.props)}}}});
    if (with_feed && std::string_view(n.component).starts_with("snk."))
      doc["edges"].push_back({{"id", std::string("e_") + n.id}, {"source", "feed"}, {"target", n.id}});
  }
  return doc.dump();
}

TEST(MessagingNodes, TheCompileAcceptsEveryOneAndRefusesABadOneNamingIt) {
  TempDir ws;
  write_text(ws.path() / "in.csv", "to,subject,body\na@example.com,hi,hello\n");
  write_text(ws.path() / "all.json", messaging_pipeline(every_messaging_node(), true));
  // `sql check` compiles the whole plan and connects to nothing.
  auto all = run_runner({"sql", "check", "all.json"}, ws.path());
  EXPECT_EQ(all.code, 0) << all.out << all.err;
  EXPECT_EQ(all.err, "");
  for (const MessagingNode& n : every_messaging_node())
    EXPECT_NE(all.out.find(std::string("skip  ") + n.id), std::string::npos) << n.id << "\n" << all.out;

  write_text(ws.path() / "bad.json",
             messaging_pipeline({{"kin", "src.kinesis", R"({"region":"r","accessKeyId":"a","secretAccessKey":"s"})"}},
                                false));
  auto bad = run_runner({"sql", "check", "bad.json"}, ws.path());
  EXPECT_EQ(bad.code, 2) << bad.out;
  EXPECT_EQ(bad.err, "sorbel-runner sql check: config: Node kin (src.kinesis / kin): src.kinesis: streamName required\n");

  // A sink with nothing wired in is refused before its properties are read.
  write_text(ws.path() / "unwired.json",
             messaging_pipeline({{"out", "snk.rabbit", R"({"url":"amqp://127.0.0.1:1","routingKey":"rk"})"}}, false));
  auto unwired = run_runner({"sql", "check", "unwired.json"}, ws.path());
  EXPECT_EQ(unwired.code, 2) << unwired.out;
  EXPECT_EQ(unwired.err, "sorbel-runner sql check: config: Node out (out) is missing its 'main' input\n");
}

// The clipboard source compiles; with no display to read from, the stage itself fails (or, in
// a build without its connector, the run says so): either way a run-time failure of that node,
// never a compile refusal.
TEST(MessagingNodes, AStageThatCannotRunFailsAtRunTimeNamingItsNode) {
  TempDir ws;
  write_text(ws.path() / "clip.json", messaging_pipeline({{"clip", "src.clipboard", "{}"}}, false));
  auto r = run_runner({"--pipeline", "clip.json", "--workspace", "."}, ws.path(),
                      {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("status   : error"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("error    : Node clip (clip): "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("config:"), std::string::npos) << r.out;
  EXPECT_NE(node_line(r.out, "clip").find("error"), std::string::npos) << r.out;
}

// Every file a run left in the workspace, the pipelines excepted, as one text.
std::string messaging_run_leftovers(const fs::path& root) {
  std::string all;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || entry.path().extension() == ".json") continue;
    all += read_text(entry.path());
  }
  return all;
}

TEST(MessagingNodes, CredentialsInBrokerUrlsAndMailPasswordsAreNeverShown) {
  TempDir ws;
  constexpr const char* kUrlPassword = "tiger-9f3a-url";
  constexpr const char* kMailPassword = "imap-51c0-pass";
  write_text(ws.path() / "rabbit.json",
             messaging_pipeline({{"q", "src.rabbit",
                                  R"({"url":"amqp://scott:tiger-9f3a-url@127.0.0.1:1/","queue":"jobs","timeoutMs":0})"}},
                                false));
  write_text(ws.path() / "mail.json",
             messaging_pipeline({{"m", "src.email",
                                  R"({"host":"127.0.0.1","port":1,"user":"u","password":"imap-51c0-pass"})"}},
                                false));
  std::string shown;
  for (const char* pipeline : {"rabbit.json", "mail.json"}) {
    auto r = run_runner({"--pipeline", pipeline, "--workspace", "."}, ws.path());
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    shown += r.out + r.err;
  }
  shown += messaging_run_leftovers(ws.path());
  EXPECT_EQ(shown.find(kUrlPassword), std::string::npos) << shown;
  EXPECT_EQ(shown.find(kMailPassword), std::string::npos) << shown;
}

}  // namespace
}  // namespace sorbel::e2e
