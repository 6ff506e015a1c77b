// What a step starts dies with the runner, even when the runner is killed with SIGKILL and cannot
// act: a code.shell step whose script started a process of its own (`sleep 100 &`) is killed whole.
// The kernel's parent-death signal reaches only the shell; the sleep in the shell's process group
// dies because the runner's child guard (lib/sorbel/sorbel-child-guard) sees the runner's end of
// its pipe close and kills every process group still registered with it.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

using namespace std::chrono_literals;

// Whether `pid` names no live process (gone, or a zombie waiting for its new parent).
bool step_child_gone(pid_t pid) {
  const std::string stat = read_text(fs::path("/proc") / std::to_string(pid) / "stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' || stat[close + 2] == 'X';
}

TEST(StepChildrenStop, SigkillOfTheRunnerTakesTheShellStepAndWhatItStarted) {
  TempDir dir;
  const fs::path pids = dir.path() / "pids";
  fs::create_directories(pids);
  // The script announces its background sleep and itself, each file placed whole (the test reads
  // a file as soon as it exists), then waits for the sleep.
  const auto announce = [&](const std::string& value, const std::string& name) {
    const std::string partial = (pids / (name + ".partial")).string();
    return "echo " + value + " > '" + partial + "'; mv '" + partial + "' '" + (pids / name).string() + "'; ";
  };
  const std::string script = "sleep 100 & " + announce("$!", "sleep") + announce("$$", "shell") + "wait";
  nlohmann::json doc = nlohmann::json::parse(R"({"nodes":[
    {"id":"step","type":"source","position":{"x":0,"y":0},"data":{"label":"Step","componentId":"code.shell",
     "properties":{}}},
    {"id":"out","type":"sink","position":{"x":1,"y":0},"data":{"label":"Out","componentId":"snk.csv",
     "properties":{"path":"out.csv"}}}],
    "edges":[{"id":"e1","source":"step","target":"out"}]})");
  doc["nodes"][0]["data"]["properties"]["code"] = script;
  write_text(dir.path() / "p.json", doc.dump());
  BackgroundProgram runner(runner_bin(), {"--pipeline", "p.json"}, dir.path(), EnvChanges{},
                           dir.path() / "runner.out", dir.path() / "runner.err");
  ASSERT_TRUE(runner.started());
  ASSERT_TRUE(wait_until([&] { return fs::exists(pids / "sleep") && fs::exists(pids / "shell"); }, 30s))
      << read_text(dir.path() / "runner.err");
  const pid_t sleeper = static_cast<pid_t>(std::stol(read_text(pids / "sleep")));
  const pid_t shell = static_cast<pid_t>(std::stol(read_text(pids / "shell")));
  ASSERT_GT(sleeper, 0);
  ASSERT_GT(shell, 0);
  // The sleep shares the shell's process group, which the shell leads.
  ASSERT_EQ(::getpgid(sleeper), shell);

  ASSERT_TRUE(runner.signal(SIGKILL));
  auto r = runner.wait_for(30s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 128 + SIGKILL);
  EXPECT_TRUE(wait_until([&] { return step_child_gone(shell); }, 10s)) << "the shell outlived the runner";
  const bool sleep_gone = wait_until([&] { return step_child_gone(sleeper); }, 10s);
  if (!sleep_gone) ::kill(sleeper, SIGKILL);
  EXPECT_TRUE(sleep_gone) << "the shell's background sleep outlived the runner";
  EXPECT_TRUE(wait_until([&] { return live_group_members(shell).empty(); }, 10s))
      << "a process of the step's group outlived the runner";
}

}  // namespace
}  // namespace sorbel::e2e
