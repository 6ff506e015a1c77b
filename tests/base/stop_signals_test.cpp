// The stop handlers, each case in a child process of its own (a death test): installing them
// is once per process and a second signal ends the process.

#include "engine/base/process/stop_signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

namespace sorbel {
namespace {

// Ends a child that would otherwise hang: every wait has a time limit.
void limit_child_time() { ::alarm(10); }

TEST(StopSignals, TheFirstSignalSetsTheFlagAndTheSecondEndsTheProcess) {
  EXPECT_EXIT(
      {
        limit_child_time();
        auto stop = std::make_shared<std::atomic<bool>>(false);
        if (!install_stop_signals(stop, "stopping now")) std::_Exit(3);
        ::raise(SIGTERM);
        if (!stop->load()) std::_Exit(4);
        ::raise(SIGINT);  // a second request, of either kind
        std::_Exit(5);
      },
      testing::KilledBySignal(SIGINT), "^stopping now\n$");
}

TEST(StopSignals, ASecondInstallationFailsAndTheFirstStands) {
  EXPECT_EXIT(
      {
        limit_child_time();
        auto first = std::make_shared<std::atomic<bool>>(false);
        auto second = std::make_shared<std::atomic<bool>>(false);
        if (!install_stop_signals(first, "first")) std::_Exit(3);
        if (install_stop_signals(second, "second")) std::_Exit(4);
        ::raise(SIGINT);
        std::_Exit(first->load() && !second->load() ? 0 : 5);
      },
      testing::ExitedWithCode(0), "^first\n$");
}

TEST(StopSignals, ASignalIgnoredAtStartStaysIgnored) {
  EXPECT_EXIT(
      {
        limit_child_time();
        ::signal(SIGTERM, SIG_IGN);
        auto stop = std::make_shared<std::atomic<bool>>(false);
        if (!install_stop_signals(stop, "stopping")) std::_Exit(3);
        ::raise(SIGTERM);
        if (stop->load()) std::_Exit(4);
        ::raise(SIGINT);
        std::_Exit(stop->load() ? 0 : 5);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace sorbel

namespace sorbel {
namespace {

// The long-running commands' flag: Ctrl-C twice only asks twice, and the command still stops
// at its own next check.
TEST(CtrlCStopFlag, RepeatedSignalsOnlySetTheFlag) {
  EXPECT_EXIT(
      {
        ::alarm(10);
        auto stop = std::make_shared<std::atomic<bool>>(false);
        if (!install_ctrl_c_stop_flag(stop)) std::_Exit(3);
        if (install_ctrl_c_stop_flag(std::make_shared<std::atomic<bool>>(false))) std::_Exit(4);
        if (install_stop_signals(std::make_shared<std::atomic<bool>>(false), "x")) std::_Exit(5);
        ::raise(SIGINT);
        ::raise(SIGINT);
        ::raise(SIGTERM);
        std::_Exit(stop->load() ? 0 : 6);
      },
      testing::ExitedWithCode(0), "^$");
}

}  // namespace
}  // namespace sorbel
