/*
 * Takes the lock of a pipeline run while another holder has it, from a second process or from this
 * one, and checks that the attempt fails with a fixed text and succeeds once the holder is gone.
 * Other tests cover how a pipeline name becomes a lock file name and how a process id is judged
 * alive.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "engine/base/process/liveness.h"
#include "engine/exec/run_records/lock.h"
#include "tests/records/run_records_support.h"

namespace sorbel {
namespace {

using namespace run_records_support;

class RunLock : public Workspace {};

const std::string kRefusal =
    "orders is already running in this workspace, so this run was refused rather than started "
    "beside it. Two runs of one pipeline write the same sink and advance the same saved state. "
    "Wait for it to finish, or run it somewhere else.";

TEST_F(RunLock, AnotherProcessHoldingItRefusesAtOnceUntilItIsKilled) {
  LockHolder holder(run_lock_path(ws(), "orders"));
  // Without a holder the refusals below would prove nothing, so the test stops here.
  ASSERT_TRUE(holder.holding());
  auto refused = acquire_pipeline_run_lock(ws(), "orders");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kRefusal);
  EXPECT_FALSE(open_run_lock(ws(), "orders"));
  EXPECT_TRUE(open_run_lock(ws(), "other"));
  // Waits for the killed process to end, so its lock is released before the next attempt.
  holder.kill_holder();
  // The lock file is still there; a dead holder blocks nobody.
  EXPECT_TRUE(fs::exists(run_lock_path(ws(), "orders")));
  EXPECT_TRUE(acquire_pipeline_run_lock(ws(), "orders"));
}

TEST_F(RunLock, HeldWithinOneProcessToo) {
  {
    // The lock lasts as long as this object; leaving the block gives it up.
    auto first = acquire_pipeline_run_lock(ws(), "orders");
    ASSERT_TRUE(first);
    EXPECT_FALSE(acquire_pipeline_run_lock(ws(), "orders"));
  }
  EXPECT_TRUE(acquire_pipeline_run_lock(ws(), "orders"));
}

TEST_F(RunLock, FileNamesKeepNamesApart) {
  // Both names become "a_b" in the file name, so the part after the dash has to tell them apart.
  auto ab = run_lock_path(ws(), "a/b");
  auto a_b = run_lock_path(ws(), "a_b");
  EXPECT_NE(ab, a_b);
  EXPECT_EQ(ab.parent_path(), ws() / ".sorbel" / "locks");
  EXPECT_TRUE(ab.filename().string().starts_with("a_b-"));
  std::string long_name(60, 'x');
  // Of the 60 letters 48 are kept, and the dash follows as character 49.
  EXPECT_EQ(run_lock_path(ws(), long_name).filename().string().substr(0, 49),
            std::string(48, 'x') + "-");
  auto held = acquire_pipeline_run_lock(ws(), "a/b");
  ASSERT_TRUE(held);
  EXPECT_TRUE(acquire_pipeline_run_lock(ws(), "a_b"));
}

TEST_F(RunLock, NoLockFolderRefusesEveryRun) {
  // A plain file in the place of the folder means the locks folder cannot be created. The run is
  // then refused with the same text as for a held lock.
  write_file(ws() / ".sorbel", "a plain file");
  auto refused = acquire_pipeline_run_lock(ws(), "orders");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kRefusal);
}

TEST(ProcessLiveness, TellsLiveFromGone) {
  EXPECT_TRUE(process_is_alive(static_cast<std::uint32_t>(::getpid())));
  EXPECT_TRUE(process_is_alive(1));  // init: another user's process where tests run unprivileged
  EXPECT_FALSE(process_is_alive(exited_pid()));
  EXPECT_FALSE(process_is_alive(0));
  // As a signed process id this is -1, which kill() takes, like 0, for a group of processes and
  // not for a single one.
  EXPECT_FALSE(process_is_alive(0xFFFFFFFFu));
}

}  // namespace
}  // namespace sorbel
