// Requests a run sends to servers that hang: the run's time limit and a stop signal end them,
// through the real runner. The hung endpoint is a loopback socket that accepts and never
// answers (no real AI or ClickHouse server can be made to hang on demand).

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>

#include "engine/base/json/value.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/hung_peer.h"

#include <nlohmann/json.hpp>

namespace sorbel::e2e {
namespace {

using testing_support::HungPeer;

std::string hung_node(const std::string& id, const std::string& type, const std::string& component, const Json& props) {
  return Json{{"id", id},
              {"type", type},
              {"position", {{"x", 0}, {"y", 0}}},
              {"data", {{"label", id}, {"componentId", component}, {"properties", props}}}}
      .dump();
}

TEST(OutboundRequestsRun, AHungAiEndpointEndsAtTheRunsTimeLimit) {
  TempDir dir;
  HungPeer hung;
  ASSERT_TRUE(hung.ready());
  write_text(dir.path() / "in.csv", "id,text\n1,alpha\n");
  const std::string doc =
      R"({"maxRunSeconds": 3, "nodes": [)" + hung_node("in", "source", "src.csv", {{"path", "in.csv"}}) + "," +
      hung_node("llm", "transform", "xf.ai.llm",
                {{"apiKey", "sk-hung"}, {"baseUrl", hung.url()}, {"promptTemplate", "Say {text}"}}) +
      "," + hung_node("out", "sink", "snk.csv", {{"path", "out.csv"}}) +
      R"(], "edges": [{"id": "e1", "source": "in", "target": "llm"}, {"id": "e2", "source": "llm", "target": "out"}]})";
  write_text(dir.path() / "ai.json", doc);
  const auto start = std::chrono::steady_clock::now();
  auto r = run_runner({"--pipeline", "ai.json"}, dir.path(), {{"SORBEL_WORKSPACE", std::nullopt}});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("the run exceeded its time limit of 3s (maxRunSeconds) and was stopped"),
            std::string::npos)
      << r.out << r.err;
  EXPECT_GE(hung.accepted(), 1);
  // The limit, a second for the request to notice, and the run's own start and end.
  EXPECT_LT(took, std::chrono::seconds(20));
  EXPECT_FALSE(fs::exists(dir.path() / "out.csv"));
}

TEST(OutboundRequestsRun, ASignalStopsARunWaitingOnAHungClickHouseQuery) {
  TempDir dir;
  HungPeer hung;
  ASSERT_TRUE(hung.ready());
  const std::string doc =
      R"({"nodes": [)" +
      hung_node("from_ch", "source", "src.clickhouse",
                {{"endpoint", hung.url()}, {"query", "SELECT 1"}, {"user", "u"}, {"password", "ch-pw"}}) +
      "," + hung_node("out", "sink", "snk.csv", {{"path", "out.csv"}}) +
      R"(], "edges": [{"id": "e1", "source": "from_ch", "target": "out"}]})";
  write_text(dir.path() / "ch.json", doc);
  BackgroundProgram runner(runner_bin(), {"--pipeline", "ch.json"}, dir.path(), {{"SORBEL_WORKSPACE", std::nullopt}},
                           dir.path() / "runner.out", dir.path() / "runner.err");
  ASSERT_TRUE(runner.started());
  ASSERT_TRUE(wait_until([&] { return hung.accepted() >= 1; }, std::chrono::seconds(30)))
      << read_text(dir.path() / "runner.err");
  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_TRUE(runner.signal(SIGTERM));
  auto r = runner.wait_for(std::chrono::seconds(30));
  ASSERT_TRUE(r) << "the runner did not stop";
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(10));
  EXPECT_EQ(r->code, 1) << r->out << r->err;
  EXPECT_NE(r->out.find("\nstatus   : cancelled\n"), std::string::npos) << r->out << r->err;
  EXPECT_EQ((r->out + r->err).find("ClickHouse HTTP transport"), std::string::npos) << r->out << r->err;
}

}  // namespace
}  // namespace sorbel::e2e
