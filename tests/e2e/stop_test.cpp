// Stopping a headless run from outside: SIGINT and SIGTERM stop the run itself, which then
// kills its DuckDB, removes its run folder and reports "cancelled"; SIGKILL cannot be caught,
// yet DuckDB still dies with the runner and the next run removes the folder left behind.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <thread>
#include <tuple>

#include "engine/exec/loop/run_cleanup.h"
#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

using namespace std::chrono_literals;

constexpr auto kWaitLimit = 30s;

const char* kStopOrders =
    "id,amount\n"
    "1,10\n"
    "2,25\n";

// csv -> csv, the sink writing out.csv in the runner's folder.
const char* kCopyPipeline = R"({"nodes": [
    {"id": "src", "type": "source", "position": {"x": 0, "y": 0},
     "data": {"label": "Orders", "componentId": "src.csv", "properties": {"path": "orders.csv"}}},
    {"id": "out", "type": "sink", "position": {"x": 200, "y": 0},
     "data": {"label": "Out", "componentId": "snk.csv", "properties": {"path": "out.csv"}}}],
  "edges": [{"id": "e1", "source": "src", "target": "out", "sourceHandle": "main", "targetHandle": "main"}]})";

// A DuckDB that announces its process id in duckdb.pid, takes its script, works for
// `tenths` tenths of a second (in steps, so that a kill never waits on a long sleep) and then
// writes the sink's file, as a DuckDB finishing late would.
fs::path sleeping_duckdb(const fs::path& dir, int tenths) {
  const fs::path program = dir / "sleeping-duckdb";
  const std::string d = dir.string();
  write_text(program, "#!/bin/sh\n"
                      "echo $$ > '" + d + "/duckdb.pid.partial'\n"
                      "mv '" + d + "/duckdb.pid.partial' '" + d + "/duckdb.pid'\n"
                      "cat > /dev/null\n"
                      "i=0\n"
                      "while [ $i -lt " + std::to_string(tenths) + " ]; do sleep 0.1; i=$((i+1)); done\n"
                      "echo late > '" + d + "/out.csv'\n");
  fs::permissions(program, fs::perms::owner_all);
  return program;
}

// Waits for the stand-in to announce itself; its process id, or 0.
pid_t started_duckdb(const fs::path& dir) {
  const fs::path pid_file = dir / "duckdb.pid";
  if (!wait_until([&] { return fs::exists(pid_file); }, kWaitLimit)) return 0;
  return static_cast<pid_t>(std::stol(read_text(pid_file)));
}

std::vector<std::string> run_folders_in(const fs::path& tmp) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(tmp))
    if (entry.path().filename().string().starts_with("sorbel_run_"))
      names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

struct StopFixture {
  TempDir dir;
  fs::path tmp = dir.path() / "tmp";
  StopFixture() {
    fs::create_directories(tmp);
    write_text(dir.path() / "orders.csv", kStopOrders);
    write_text(dir.path() / "p.json", kCopyPipeline);
  }
  std::unique_ptr<BackgroundProgram> start_runner(const fs::path& duckdb, bool to_target = false) {
    std::vector<std::string> args = {"--pipeline", "p.json", "--duckdb", duckdb.string()};
    if (to_target) args.insert(args.end(), {"--target", "src"});
    return std::make_unique<BackgroundProgram>(
        runner_bin(), args, dir.path(), EnvChanges{{"TMPDIR", tmp.string()}}, dir.path() / "runner.out",
        dir.path() / "runner.err");
  }
};

// A signal, and whether the run goes to a target (stage by stage) or is whole (one script).
class StopSignal : public testing::TestWithParam<std::tuple<int, bool>> {};

TEST_P(StopSignal, EndsTheRunCancelledWithDuckdbDeadAndNothingLeft) {
  StopFixture f;
  const auto [sig, to_target] = GetParam();
  auto runner = f.start_runner(sleeping_duckdb(f.dir.path(), 300), to_target);
  ASSERT_TRUE(runner->started());
  const pid_t duckdb = started_duckdb(f.dir.path());
  ASSERT_GT(duckdb, 0) << read_text(f.dir.path() / "runner.err");
  ASSERT_TRUE(runner->signal(sig));

  auto r = runner->wait_for(kWaitLimit);
  ASSERT_TRUE(r) << "the runner did not stop";
  EXPECT_EQ(r->code, 1) << r->out << r->err;
  EXPECT_NE(r->out.find("\nstatus   : cancelled\n"), std::string::npos) << r->out;
  EXPECT_NE(r->err.find("sorbel-runner: stopping; interrupt again to end at once\n"),
            std::string::npos)
      << r->err;
  // The runner reaped DuckDB, and the group it leads (its sleeps) is dead too.
  EXPECT_TRUE(process_gone(duckdb));
  EXPECT_TRUE(wait_until([&] { return live_group_members(duckdb).empty(); }, kWaitLimit));
  EXPECT_FALSE(fs::exists(f.dir.path() / "out.csv"));
  EXPECT_EQ(run_folders_in(f.tmp), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    IntAndTerm, StopSignal,
    testing::Combine(testing::Values(SIGINT, SIGTERM), testing::Bool()),
    [](const testing::TestParamInfo<std::tuple<int, bool>>& p) {
      return std::string(std::get<0>(p.param) == SIGINT ? "Sigint" : "Sigterm") +
             (std::get<1>(p.param) ? "ToATarget" : "WholeRun");
    });

// A vault command that announces itself in vault.pid and then hangs, as a vault waiting on
// a login prompt would.
fs::path hanging_vault(const fs::path& dir) {
  const fs::path program = dir / "hanging-vault";
  const std::string d = dir.string();
  write_text(program, "#!/bin/sh\n"
                      "echo $$ > '" + d + "/vault.pid.partial'\n"
                      "mv '" + d + "/vault.pid.partial' '" + d + "/vault.pid'\n"
                      "while :; do sleep 0.1; done\n");
  fs::permissions(program, fs::perms::owner_all);
  return program;
}

TEST(StopSignal, StopsARunStillWaitingForItsVault) {
  StopFixture f;
  write_text(f.dir.path() / "p.json", R"({"nodes": [
    {"id": "src", "type": "source", "position": {"x": 0, "y": 0},
     "data": {"label": "Orders", "componentId": "src.csv",
              "properties": {"path": "orders.csv", "delimiter": "${VAULT:delim}"}}},
    {"id": "out", "type": "sink", "position": {"x": 200, "y": 0},
     "data": {"label": "Out", "componentId": "snk.csv", "properties": {"path": "out.csv"}}}],
  "edges": [{"id": "e1", "source": "src", "target": "out", "sourceHandle": "main", "targetHandle": "main"}]})");
  BackgroundProgram runner(runner_bin(), {"--pipeline", "p.json"}, f.dir.path(),
                           EnvChanges{{"TMPDIR", f.tmp.string()},
                                      {"SORBEL_VAULT_COMMAND", hanging_vault(f.dir.path()).string()}},
                           f.dir.path() / "runner.out", f.dir.path() / "runner.err");
  ASSERT_TRUE(runner.started());
  const fs::path pid_file = f.dir.path() / "vault.pid";
  ASSERT_TRUE(wait_until([&] { return fs::exists(pid_file); }, kWaitLimit))
      << read_text(f.dir.path() / "runner.err");
  const pid_t vault = static_cast<pid_t>(std::stol(read_text(pid_file)));
  ASSERT_TRUE(runner.signal(SIGTERM));

  auto r = runner.wait_for(kWaitLimit);
  ASSERT_TRUE(r) << "the runner did not stop";
  EXPECT_EQ(r->code, 1) << r->out << r->err;
  EXPECT_NE(r->err.find("sorbel-runner: cancelled\n"), std::string::npos) << r->err;
  EXPECT_TRUE(wait_until([&] { return process_gone(vault); }, kWaitLimit));
  EXPECT_FALSE(fs::exists(f.dir.path() / "out.csv"));
}

TEST(StopSignal, SigkillTakesDuckdbAlongAndTheNextRunRemovesTheLeftFolder) {
  StopFixture f;
  // Two seconds of work, then the sink file: a DuckDB outliving the runner would write it.
  auto runner = f.start_runner(sleeping_duckdb(f.dir.path(), 20));
  const pid_t duckdb = started_duckdb(f.dir.path());
  ASSERT_GT(duckdb, 0);
  ASSERT_TRUE(runner->signal(SIGKILL));
  auto r = runner->wait_for(kWaitLimit);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 128 + SIGKILL);
  EXPECT_TRUE(wait_until([&] { return process_gone(duckdb); }, kWaitLimit));
  std::this_thread::sleep_for(3s);  // past the moment the stand-in would have written
  EXPECT_FALSE(fs::exists(f.dir.path() / "out.csv"));

  // The killed runner could not remove its folder.
  const auto left = run_folders_in(f.tmp);
  ASSERT_EQ(left.size(), 1u);
  // Beside it: a folder of a process that still runs (this test) and one with no owner record.
  fs::create_directories(f.tmp / "sorbel_run_live00");
  ASSERT_TRUE(write_run_folder_owner(f.tmp / "sorbel_run_live00", "x.duckdb"));
  fs::create_directories(f.tmp / "sorbel_run_nobody");

  auto next = f.start_runner(duckdb_bin());
  auto done = next->wait_for(kWaitLimit);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->code, 0) << done->out << done->err;
  EXPECT_EQ(run_folders_in(f.tmp), (std::vector<std::string>{"sorbel_run_live00", "sorbel_run_nobody"}));
}

// What DuckDB starts in its own group goes too: the runner's child guard, started with the
// run, kills the group once the runner is gone. The stand-in leaves a sleep behind it in its
// group and the runner is killed as soon as that sleep runs.
TEST(StopSignal, SigkillTakesWhatDuckdbStartedInItsGroupAlong) {
  StopFixture f;
  const fs::path program = f.dir.path() / "forking-duckdb";
  const std::string d = f.dir.path().string();
  write_text(program, "#!/bin/sh\n"
                      "sleep 60 &\n"
                      "echo $! > '" + d + "/sleeper.pid.partial'\n"
                      "mv '" + d + "/sleeper.pid.partial' '" + d + "/sleeper.pid'\n"
                      "cat > /dev/null\n"
                      "wait\n");
  fs::permissions(program, fs::perms::owner_all);
  auto runner = f.start_runner(program);
  const fs::path pid_file = f.dir.path() / "sleeper.pid";
  ASSERT_TRUE(wait_until([&] { return fs::exists(pid_file); }, kWaitLimit));
  const auto sleeper = static_cast<pid_t>(std::stol(read_text(pid_file)));
  ASSERT_TRUE(runner->signal(SIGKILL));
  auto r = runner->wait_for(kWaitLimit);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 128 + SIGKILL);
  const bool gone = wait_until([&] { return process_gone(sleeper); }, kWaitLimit);
  if (!gone) ::kill(sleeper, SIGKILL);
  EXPECT_TRUE(gone) << "the sleep DuckDB left in its group outlived the killed runner";
}

}  // namespace
}  // namespace sorbel::e2e
