// A headless run tells the workspace's alert rules how it ended, once it is recorded: here a
// webhook rule with a loopback receiver hears a success and then a failure.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_support.h"
#include "tests/support/alert_peers.h"

namespace sorbel::e2e {
namespace {

TEST(RunAlerts, AFinishedRunSendsItsAlertAfterItIsRecorded) {
  TempDir dir;
  const fs::path ws = dir.path();
  write_text(ws / "orders.csv", "id,amount\n1,10\n2,25\n3,40\n");
  write_text(ws / "p.json", kParamFilterPipeline);
  alert_testing::AlertPeer receiver;
  ASSERT_TRUE(receiver.start(ws, "receiver", alert_testing::kAlertReceiverScript));
  write_text(ws / "alerts.json",
             R"({"rules": [{"match": "p", "on": ["success", "failure", "recovery"],
                 "channel": "webhook", "url": ")" + receiver.url("/hook") + R"("}]})");
  const EnvChanges env{{"HTTP_PROXY", std::nullopt}, {"http_proxy", std::nullopt},
                       {"HTTPS_PROXY", std::nullopt}, {"https_proxy", std::nullopt},
                       {"ALL_PROXY", std::nullopt}, {"all_proxy", std::nullopt},
                       {"SORBEL_PROXY", std::nullopt}, {"SORBEL_HTTPS_PROXY", std::nullopt}};

  auto ok = run_runner({"p.json"}, ws, env);
  ASSERT_EQ(ok.code, 0) << ok.out << ok.err;
  EXPECT_EQ(ok.err.find("could not be sent"), std::string::npos) << ok.err;
  auto records = receiver.records();
  ASSERT_EQ(records.size(), 1u);
  auto body = nlohmann::json::parse(records[0]["body"].get<std::string>());
  EXPECT_EQ(body["event"], "success");
  EXPECT_EQ(body["pipeline"], "p");
  EXPECT_EQ(body["status"], "ok");
  // The alert comes after the recording: the history already holds the run.
  auto history = nlohmann::json::parse(read_text(ws / "runs" / "p.json"));
  ASSERT_EQ(history.size(), 1u);

  // The source is gone: the run fails, exits 1 and the failure goes out with its error.
  fs::remove(ws / "orders.csv");
  auto failed = run_runner({"p.json"}, ws, env);
  EXPECT_EQ(failed.code, 1) << failed.out << failed.err;
  records = receiver.records();
  ASSERT_EQ(records.size(), 2u);
  body = nlohmann::json::parse(records[1]["body"].get<std::string>());
  EXPECT_EQ(body["event"], "failure");
  EXPECT_EQ(body["status"], "error");
  ASSERT_TRUE(body.contains("error"));
  EXPECT_TRUE(body["text"].get<std::string>().starts_with("Sorbel: p FAILED after ")) << body.dump();

  auto state = nlohmann::json::parse(read_text(ws / ".sorbel" / "alert-state.json"));
  EXPECT_EQ(state["lastStatus"]["p"], "error");
  EXPECT_TRUE(state["lastSent"].contains("p|failure|p|webhook:127.0.0.1:" + std::to_string(receiver.port)));
  EXPECT_TRUE(state["lastSent"]["p|failure|p|webhook:127.0.0.1:" + std::to_string(receiver.port)]
                  .get<std::string>()
                  .ends_with("Z"));
}

}  // namespace
}  // namespace sorbel::e2e
