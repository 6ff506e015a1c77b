// The shell step against /bin/sh: the row it lands, its errors, and that a time limit or a
// cancel stops the whole command, including what the command started in the background.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/code/code_test_support.h"
#include "tests/support/delayed_stop.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing_support::ExecutorRun;
using testing_util::DelayedStop;
using testing_support::gone_soon;
using testing_util::stand_in_pid;

Json shell_settings(const std::string& node, const std::string& command) {
  return Json{{"node_id", node}, {"command", command}, {"shell", nullptr}, {"working_dir", nullptr},
              {"timeout_ms", nullptr}};
}

TEST(ShellStep, LandsOneRowWithBothStreamsAndTheExitCode) {
  ExecutorRun run;
  // A quote in the relation reaches DuckDB doubled inside the identifier.
  auto r = run.call("run_shell_transform",
                    shell_settings("sh\"out", "printf 'hi\\n'; printf 'bad \\377\\n' >&2; exit 3"),
                    "sh\"out");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(r->starts_with("shell: exit 3 in ")) << *r;
  EXPECT_TRUE(r->ends_with("ms -> sh\"out")) << *r;
  Json rows = run.rows("SELECT stdout, stderr, exit_code, duration_ms >= 0 AS timed FROM \"sh\"\"out\"");
  EXPECT_EQ(rows, Json::parse(R"([{"stdout":"hi\n","stderr":"bad \ufffd\n","exit_code":3,"timed":true}])"))
      << rows.dump();

  // Running the stage again replaces the relation whole.
  ASSERT_TRUE(run.call("run_shell_transform", shell_settings("sh\"out", "echo again"), "sh\"out"));
  EXPECT_EQ(run.rows("SELECT stdout FROM \"sh\"\"out\""), Json::parse(R"([{"stdout":"again\n"}])"));
}

TEST(ShellStep, TheScriptIsOneArgumentOfTheNamedInterpreterInTheWorkingDirectory) {
  ExecutorRun run;
  fs::create_directories(run.scratch().path() / "work dir");
  Json settings = shell_settings("out", "echo \"$0|$PWD\"; echo ${BASH_VERSION:+bash}");
  settings["shell"] = "bash";
  settings["working_dir"] = (run.scratch().path() / "work dir").string();
  ASSERT_TRUE(run.call("run_shell_transform", settings, "out"));
  EXPECT_EQ(run.rows("SELECT stdout FROM out"),
            Json::array({Json{{"stdout", "bash|" + (run.scratch().path() / "work dir").string() + "\nbash\n"}}}));
}

// Far beyond a pipe's buffer on both streams. Kept under a megabyte: DuckDB's JSON reader takes
// seconds per megabyte of one text value when the row is landed.
TEST(ShellStep, LargeOutputOnBothStreamsDoesNotBlock) {
  ExecutorRun run;
  auto r = run.call("run_shell_transform",
                    shell_settings("out", "head -c 600000 /dev/zero | tr '\\0' a; head -c 600000 /dev/zero | tr '\\0' b >&2"),
                    "out");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(run.rows("SELECT length(stdout) AS o, length(stderr) AS e FROM out"),
            Json::parse(R"([{"o":600000,"e":600000}])"));
}

TEST(ShellStep, StartFailuresAreQueryErrors) {
  ExecutorRun run;
  Json bad_dir = shell_settings("out", "echo hi");
  bad_dir["working_dir"] = (run.scratch().path() / "missing").string();
  Json bad_shell = shell_settings("out", "echo hi");
  bad_shell["shell"] = "no-such-interpreter-here";
  for (const Json& settings : {bad_dir, bad_shell}) {
    auto r = run.call("run_shell_transform", settings, "out");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Query);
    EXPECT_TRUE(r.error().message().starts_with("shell spawn: No such file or directory")) << r.error().message();
  }
  EXPECT_TRUE(run.table("out").is_string()) << "nothing landed";
}

// A background child of the script would outlive a kill of the interpreter alone and keep the
// output pipes open; the step kills the whole group and returns at once.
TEST(ShellStep, TimeLimitStopsTheScriptAndWhatItStarted) {
  ExecutorRun run;
  const fs::path pid_file = run.scratch().path() / "bg.pid";
  Json settings = shell_settings("out", "sleep 30 & echo $! > '" + pid_file.string() + "'; sleep 30");
  settings["timeout_ms"] = 2000;  // long enough for the script to start its child on a loaded machine
  const auto start = Clock::now();
  auto r = run.call("run_shell_transform", settings, "out");
  const auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Query);
  EXPECT_EQ(r.error().message(), "shell: timeout after 2000ms");
  EXPECT_LT(took, std::chrono::seconds(6));
  const pid_t background = stand_in_pid(pid_file);
  ASSERT_GT(background, 0);
  EXPECT_TRUE(gone_soon(background)) << "the background sleep outlived the step";
}

TEST(ShellStep, CancelStopsTheScriptAndWhatItStarted) {
  ExecutorRun run;
  const fs::path pid_file = run.scratch().path() / "bg.pid";
  Json settings = shell_settings("out", "sleep 30 & echo $! > '" + pid_file.string() + "'; wait");
  Result<std::string> r = std::string();
  {
    DelayedStop stop(*run.ctx().cancel, pid_file);
    r = run.call("run_shell_transform", settings, "out");
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
  const pid_t background = stand_in_pid(pid_file);
  ASSERT_GT(background, 0);
  EXPECT_TRUE(gone_soon(background)) << "the background sleep outlived the step";
  EXPECT_TRUE(run.table("out").is_string()) << "nothing landed";

  // A flag already set starts nothing.
  const fs::path marker = run.scratch().path() / "ran";
  auto again = run.call("run_shell_transform", shell_settings("out", "touch '" + marker.string() + "'"), "out");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::Cancelled);
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace sorbel
