// The note a run writes into its pipeline's lock file and the stop request beside it: what a
// console reads of a run another program holds, and how it asks that run to stop.

#include "engine/runs/run_lock_holder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "engine/exec/run_records/lock.h"
#include "tests/e2e/e2e_support.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;

TEST(RunLockHolder, ARunIsSeenWhileItHoldsTheLockAndStopsWhenAsked) {
  e2e::TempDir dir;
  const fs::path ws = dir.path();
  EXPECT_FALSE(live_run_lock_holder(ws, "orders"));

  auto lock = acquire_pipeline_run_lock(ws, "orders");
  ASSERT_TRUE(lock) << lock.error().message();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  {
    RunLockPresence presence = RunLockPresence::announce(*lock, ws, "orders", "run-mcp-orders-1", "mcp", cancel);
    auto holder = live_run_lock_holder(ws, "orders");
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->run_id, "run-mcp-orders-1");
    EXPECT_EQ(holder->trigger, "mcp");
    EXPECT_FALSE(holder->started_at.empty());
    // Another pipeline's lock says nothing of this run.
    EXPECT_FALSE(live_run_lock_holder(ws, "other"));

    // A request for another run is not this run's: nothing is written, nothing stops.
    auto wrong = request_run_lock_stop(ws, "orders", "run-mcp-orders-0");
    ASSERT_TRUE(wrong);
    EXPECT_FALSE(*wrong);
    auto asked = request_run_lock_stop(ws, "orders", "run-mcp-orders-1");
    ASSERT_TRUE(asked) << asked.error().message();
    EXPECT_TRUE(*asked);
    EXPECT_TRUE(e2e::wait_until([&] { return cancel->load(); }, std::chrono::seconds(10)));
  }
  // The run has let go of its note (the lock itself is still held here): no holder is shown,
  // and the request it took is gone.
  EXPECT_FALSE(live_run_lock_holder(ws, "orders"));
  auto after = request_run_lock_stop(ws, "orders", "run-mcp-orders-1");
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
}

// A note left by a process that is gone (a run that was killed) names no holder.
TEST(RunLockHolder, ANoteOfAProcessThatIsGoneNamesNoHolder) {
  e2e::TempDir dir;
  const fs::path ws = dir.path();
  e2e::write_text(run_lock_path(ws, "orders"),
                  R"({"boot":"x","pid":1,"runId":"run-manual-orders-1","startTicks":1,"startedAt":"t","trigger":"manual"})");
  EXPECT_FALSE(live_run_lock_holder(ws, "orders"));
  e2e::write_text(run_lock_path(ws, "orders"), "not a note");
  EXPECT_FALSE(live_run_lock_holder(ws, "orders"));
}

}  // namespace
}  // namespace sorbel
