// The lock check's verdicts from the second process's answer, with a stand-in program in place
// of the runner's hidden probe, and the probe's own answer while the lock is held or free.

#include "engine/orchestration/work/batch_lock_check.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/orchestration/work/batch_queue.h"
#include "tests/context/context_test_support.h"

namespace sorbel {
namespace {

using testing_support::TempWorkspace;

struct ProbeCase {
  std::string_view name;
  std::string said;  // what the stand-in prints before the workspace and key
  LockCheckVerdict verdict;
  std::string reason_start;
};

class LockCheckVerdicts : public testing::TestWithParam<ProbeCase> {};

TEST_P(LockCheckVerdicts, FollowTheAnswer) {
  TempWorkspace ws;
  const LockCheck check = check_lock_exclusion(ws.path(), LockProbeCommand{"/bin/echo", {GetParam().said}});
  EXPECT_EQ(check.verdict, GetParam().verdict);
  EXPECT_TRUE(check.reason.starts_with(GetParam().reason_start)) << check.reason;
  // The check's own lock is released whatever the verdict.
  EXPECT_EQ(lock_probe_answer(ws.path(), "preflight-x"), "ACQUIRED");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LockCheckVerdicts,
    testing::Values(ProbeCase{"refused", "REFUSED", LockCheckVerdict::Proven, ""},
                    ProbeCase{"acquired", "ACQUIRED", LockCheckVerdict::NotExcluding, ""},
                    ProbeCase{"other", "  hello", LockCheckVerdict::NotProven,
                              "the lock test process said something unexpected: hello "}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(LockCheck, AProbeThatCannotRunLeavesItUnproven) {
  TempWorkspace ws;
  const LockCheck check =
      check_lock_exclusion(ws.path(), LockProbeCommand{ws.path() / "no-such-program", {}});
  EXPECT_EQ(check.verdict, LockCheckVerdict::NotProven);
  EXPECT_FALSE(check.reason.empty());
}

TEST(LockCheck, TheProbeIsRefusedWhileTheLockIsHeld) {
  TempWorkspace ws;
  auto held = probe_item_claim(ws.path(), "k");
  ASSERT_TRUE(held);
  EXPECT_EQ(lock_probe_answer(ws.path(), "k"), "REFUSED");
  held.reset();
  EXPECT_EQ(lock_probe_answer(ws.path(), "k"), "ACQUIRED");
}

}  // namespace
}  // namespace sorbel
