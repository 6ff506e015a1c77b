// Alert rules are evaluated by the console for the runs it finishes; a headless run outside it
// sends nothing, whatever `alerts.json` asks for, and keeps no alert state.

#include <gtest/gtest.h>

#include "tests/e2e/e2e_support.h"
#include "tests/support/alert_peers.h"

namespace sorbel::e2e {
namespace {

TEST(RunAlerts, AHeadlessRunSendsNoAlert) {
  TempDir dir;
  const fs::path ws = dir.path();
  write_text(ws / "orders.csv", "id,amount\n1,10\n2,25\n3,40\n");
  write_text(ws / "p.json", kParamFilterPipeline);
  alert_testing::AlertPeer receiver;
  ASSERT_TRUE(receiver.start(ws, "receiver", alert_testing::kAlertReceiverScript));
  write_text(ws / "alerts.json",
             R"({"rules": [{"match": "p", "on": ["success", "failure", "recovery"],
                 "channel": "webhook", "url": ")" + receiver.url("/hook") + R"("}]})");
  auto ok = run_runner({"p.json"}, ws);
  ASSERT_EQ(ok.code, 0) << ok.out << ok.err;
  fs::remove(ws / "orders.csv");
  auto failed = run_runner({"p.json"}, ws);
  EXPECT_EQ(failed.code, 1) << failed.out << failed.err;
  EXPECT_TRUE(receiver.records().empty());
  EXPECT_FALSE(fs::exists(ws / ".sorbel" / "alert-state.json"));
}

}  // namespace
}  // namespace sorbel::e2e
