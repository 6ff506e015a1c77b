// snk.delta through the real runner, stopped by SIGTERM while DuckDB writes the append's data
// file: the table stays as it was (its rows, no new commit, no stray data file), and the node's
// record says that nothing was appended instead of "what it wrote may be partial". Killed, what
// it left goes with the next append. Two appends at once both land, once each; one that another
// writer's change of the table's metadata beat fails saying so, and leaves nothing.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/base/files/owned_file_name.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/commit_race.h"
#include "tests/support/source_sink_pipeline.h"

namespace sorbel::e2e {
namespace {

using namespace std::chrono_literals;

// A table t appended to once from a.csv by p.json, and a run of the same append whose DuckDB
// works on slowly while it writes the data file, to be stopped or killed there.
class DeltaSinkRun : public testing::Test {
 protected:
  void SetUp() override {
    write_text(dir_.path() / "a.csv", "id\n1\n");
    write_text(dir_.path() / "p.json", testing_util::source_to_sink_pipeline("src.csv", R"({"path":"a.csv"})",
                                                                             "snk.delta", R"({"path":"t"})"));
    ASSERT_EQ(run_runner({"--pipeline", "p.json"}, dir_.path(), env_).code, 0);
  }
  // The files of the table's folder (hidden ones included), relative to it, in order.
  std::vector<std::string> table_files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path() / "t"))
      if (entry.is_regular_file()) names.push_back(fs::relative(entry.path(), dir_.path() / "t").string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // The append, started with the slow DuckDB and waited for until DuckDB is writing; null (with
  // a failure added) when it never got there.
  std::unique_ptr<BackgroundProgram> append_while_writing() {
    auto runner = std::make_unique<BackgroundProgram>(
        runner_bin(), std::vector<std::string>{"--pipeline", "p.json", "--duckdb",
                                               slow_writing_duckdb(dir_.path(), "snappy.parquet").string()},
        dir_.path(), env_, dir_.path() / "runner.out", dir_.path() / "runner.err");
    if (!runner->started() || !wait_until([&] { return fs::exists(dir_.path() / "duckdb.pid"); }, 30s)) {
      ADD_FAILURE() << "DuckDB never began the data file: " << read_text(dir_.path() / "runner.err");
      return nullptr;
    }
    return runner;
  }
  TempDir dir_;
  const EnvChanges env_{{"SORBEL_WORKSPACE", std::nullopt}, {"HOME", dir_.path().string()},
                        {"XDG_CACHE_HOME", runs_cache_home()}};
};

TEST_F(DeltaSinkRun, AStopWhileTheDataFileIsWrittenLeavesTheTableAsItWasAndSaysSo) {
  const std::vector<std::string> before = table_files();
  auto runner = append_while_writing();
  ASSERT_TRUE(runner);
  ASSERT_TRUE(runner->signal(SIGTERM));
  auto r = runner->wait_for(30s);
  ASSERT_TRUE(r) << "the runner did not stop";
  EXPECT_EQ(r->code, 1) << r->out << r->err;
  EXPECT_NE(r->out.find("stopped: the run was cancelled while it ran; nothing was appended to t\n"), std::string::npos)
      << r->out << r->err;
  EXPECT_EQ(table_files(), before);
}

// Killed outright while DuckDB writes the data file, the run cannot clean up: what it left is a
// hidden partial file that no version names, which the next append removes once its writer is
// gone, so the table's folder holds the files of its versions and nothing else.
TEST_F(DeltaSinkRun, ADataFileAKilledRunLeftGoesWithTheNextAppend) {
  const std::vector<std::string> before = table_files();
  {
    auto runner = append_while_writing();
    ASSERT_TRUE(runner);
    const pid_t duckdb = std::stoi(read_text(dir_.path() / "duckdb.pid"));
    ASSERT_TRUE(runner->signal(SIGKILL));
    ASSERT_TRUE(runner->wait_for(30s));
    ASSERT_TRUE(wait_until([&] { return process_gone(duckdb); }, 30s));
  }
  std::vector<std::string> left = table_files();
  std::vector<std::string> added;
  std::set_difference(left.begin(), left.end(), before.begin(), before.end(), std::back_inserter(added));
  ASSERT_EQ(added.size(), 1u);
  EXPECT_TRUE(added[0].starts_with(".part-00000-") && added[0].find(".sorbel-partial-") != std::string::npos) << added[0];

  ASSERT_EQ(run_runner({"--pipeline", "p.json"}, dir_.path(), env_).code, 0);
  const std::vector<std::string> after = table_files();
  EXPECT_EQ(after.size(), before.size() + 2);  // the new version's commit and data file
  for (const std::string& name : after) EXPECT_EQ(name.find(".sorbel-partial-"), std::string::npos) << name;
  write_text(dir_.path() / "count.json",
             testing_util::source_to_sink_pipeline("src.delta", R"({"path":"t"})", "snk.csv", R"({"path":"n.csv"})"));
  ASSERT_EQ(run_runner({"--pipeline", "count.json"}, dir_.path(), env_).code, 0);
  EXPECT_EQ(read_text(dir_.path() / "n.csv"), "id\n1\n1\n");
}

// Killed between the data file taking its own name and the commit that would name it, the run
// leaves a table file no version names, its process in its name: the next append removes it. A
// file of another writer (no writer in its name) and one of a writer still alive stay, named by
// no version or not.
TEST_F(DeltaSinkRun, AFileARunKilledBeforeItsCommitLeftGoesWithTheNextAppend) {
  const std::vector<std::string> before = table_files();
  EnvChanges kill = env_;
  kill["SORBEL_TEST_KILL_AT"] = "lake-commit:1";
  EXPECT_NE(run_runner({"--pipeline", "p.json"}, dir_.path(), kill).code, 0);
  std::vector<std::string> left = table_files();
  std::vector<std::string> added;
  std::set_difference(left.begin(), left.end(), before.begin(), before.end(), std::back_inserter(added));
  ASSERT_EQ(added.size(), 1u);
  EXPECT_TRUE(added[0].starts_with("part-00000-") && added[0].find("-sorbel-") != std::string::npos) << added[0];

  const fs::path foreign = dir_.path() / "t" / "part-00000-another-writer-c000.snappy.parquet";
  const fs::path live = dir_.path() / "t" / owned_file_name("part-00000-still-writing-c000", ".snappy.parquet");
  fs::copy_file(dir_.path() / "t" / added[0], foreign);
  write_text(live, "being written");
  ASSERT_EQ(run_runner({"--pipeline", "p.json"}, dir_.path(), env_).code, 0);
  EXPECT_FALSE(fs::exists(dir_.path() / "t" / added[0]));
  EXPECT_TRUE(fs::exists(foreign));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_EQ(table_files().size(), before.size() + 4);  // the new version's commit and data file, the two kept
  write_text(dir_.path() / "count.json",
             testing_util::source_to_sink_pipeline("src.delta", R"({"path":"t"})", "snk.csv", R"({"path":"n.csv"})"));
  ASSERT_EQ(run_runner({"--pipeline", "count.json"}, dir_.path(), env_).code, 0);
  EXPECT_EQ(read_text(dir_.path() / "n.csv"), "id\n1\n1\n");
}

// A killed append whose table is never written again: `retention prune` reports its file (and
// removes nothing with --dry-run), then removes it, and only it.
TEST_F(DeltaSinkRun, RetentionReportsAndRemovesAFileAKilledAppendLeft) {
  EnvChanges kill = env_;
  kill["SORBEL_TEST_KILL_AT"] = "lake-commit:1";
  const std::vector<std::string> before = table_files();
  EXPECT_NE(run_runner({"--pipeline", "p.json"}, dir_.path(), kill).code, 0);
  std::vector<std::string> left = table_files();
  std::vector<std::string> added;
  std::set_difference(left.begin(), left.end(), before.begin(), before.end(), std::back_inserter(added));
  ASSERT_EQ(added.size(), 1u);
  const fs::path live = dir_.path() / "t" / owned_file_name("part-00000-still-writing-c000", ".snappy.parquet");
  write_text(live, "being written");

  const std::string line = fmt::format("  ./t/{}  (left by process ", added[0]);
  ProcResult dry = run_runner({"retention", "prune", "--dry-run"}, dir_.path(), env_);
  ASSERT_EQ(dry.code, 0) << dry.out << dry.err;
  EXPECT_NE(dry.out.find("lake files"), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find(line), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find(", which is gone; no commit of the table names it)"), std::string::npos) << dry.out;
  EXPECT_EQ(dry.out.find("still-writing"), std::string::npos) << dry.out;
  EXPECT_TRUE(fs::exists(dir_.path() / "t" / added[0]));

  ProcResult prune = run_runner({"retention", "prune"}, dir_.path(), env_);
  ASSERT_EQ(prune.code, 0) << prune.out << prune.err;
  EXPECT_NE(prune.out.find(line), std::string::npos) << prune.out;
  EXPECT_FALSE(fs::exists(dir_.path() / "t" / added[0]));
  EXPECT_TRUE(fs::exists(live));
  fs::remove(live);
  EXPECT_EQ(table_files(), before);
}

// The held append finds the version it meant to take committed by the other run, which only
// added a file: it commits at the version after it, and both runs' rows are in the table once.
TEST_F(DeltaSinkRun, TwoAppendsAtOnceBothLandOnce) {
  write_text(dir_.path() / "a.csv", "id\n10\n11\n");
  const fs::path other = dir_.path() / "other";
  fs::create_directories(other);
  write_text(other / "b.csv", "id\n20\n");
  write_text(other / "p.json",
             testing_util::source_to_sink_pipeline("src.csv", R"({"path":"b.csv"})", "snk.delta",
                                                   fmt::format(R"({{"path":"{}"}})", (dir_.path() / "t").string())));
  const std::vector<std::string> before = table_files();
  const testing_race::CommitRace race =
      testing_race::commit_between(dir_.path(), env_, [&] { return run_runner({"--pipeline", "p.json"}, other, env_); });
  EXPECT_EQ(race.meanwhile.code, 0) << race.meanwhile.out << race.meanwhile.err;
  EXPECT_EQ(race.held.code, 0) << race.held.out << race.held.err;
  // Two commits after the table's first two, and their two data files.
  EXPECT_EQ(table_files().size(), before.size() + 4);
  EXPECT_TRUE(fs::exists(dir_.path() / "t" / "_delta_log" / "00000000000000000003.json"));
  write_text(dir_.path() / "count.json",
             testing_util::source_to_sink_pipeline("src.delta", R"({"path":"t"})", "snk.csv", R"({"path":"n.csv"})"));
  ASSERT_EQ(run_runner({"--pipeline", "count.json"}, dir_.path(), env_).code, 0);
  std::vector<std::string> ids;
  std::istringstream lines(read_text(dir_.path() / "n.csv"));
  for (std::string line; std::getline(lines, line);) ids.push_back(line);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "10", "11", "20", "id"}));
}

// A version another writer committed meanwhile that changes the table's metadata is a real
// conflict: the held append fails saying so, and leaves neither a commit nor a data file.
TEST_F(DeltaSinkRun, AnAppendBeatenByAChangeOfTheTablesMetadataWritesNothing) {
  const fs::path log = dir_.path() / "t" / "_delta_log";
  std::string metadata;
  std::istringstream first(read_text(log / "00000000000000000000.json"));
  for (std::string line; std::getline(first, line);)
    if (line.find("\"metaData\"") != std::string::npos) metadata = line + "\n";
  ASSERT_FALSE(metadata.empty());
  const std::vector<std::string> before = table_files();
  const testing_race::CommitRace race = testing_race::commit_between(dir_.path(), env_, [&] {
    write_text(log / "00000000000000000002.json", metadata);
    return ProcResult{};
  });
  EXPECT_NE(race.held.code, 0) << race.held.out;
  EXPECT_NE((race.held.out + race.held.err).find("snk.delta: another writer committed first; nothing was written (its version 2 of the "
                               "table at t changes the table's metaData, which conflicts with this append)"),
            std::string::npos)
      << race.held.out << race.held.err;
  std::vector<std::string> after = table_files();
  std::erase(after, "_delta_log/00000000000000000002.json");
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace sorbel::e2e
