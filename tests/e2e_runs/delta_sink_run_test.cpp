// snk.delta through the real runner, stopped by SIGTERM while DuckDB writes the append's data
// file: the table stays as it was (its rows, no new commit, no stray data file), and the node's
// record says that nothing was appended instead of "what it wrote may be partial".

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <iterator>
#include <chrono>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"
#include "tests/support/source_sink_pipeline.h"

namespace sorbel::e2e {
namespace {

using namespace std::chrono_literals;

TEST(DeltaSinkRun, AStopWhileTheDataFileIsWrittenLeavesTheTableAsItWasAndSaysSo) {
  TempDir dir;
  const EnvChanges env{{"SORBEL_WORKSPACE", std::nullopt}, {"HOME", dir.path().string()}};
  write_text(dir.path() / "a.csv", "id\n1\n");
  write_text(dir.path() / "p.json", testing_util::source_to_sink_pipeline("src.csv", R"({"path":"a.csv"})",
                                                                          "snk.delta", R"({"path":"t"})"));
  ASSERT_EQ(run_runner({"--pipeline", "p.json"}, dir.path(), env).code, 0);
  auto table_files = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path() / "t"))
      names.push_back(fs::relative(entry.path(), dir.path() / "t").string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> before = table_files();

  BackgroundProgram runner(runner_bin(),
                           {"--pipeline", "p.json", "--duckdb", slow_writing_duckdb(dir.path(), "snappy.parquet").string()},
                           dir.path(), env, dir.path() / "runner.out", dir.path() / "runner.err");
  ASSERT_TRUE(runner.started());
  ASSERT_TRUE(wait_until([&] { return fs::exists(dir.path() / "duckdb.pid"); }, 30s))
      << read_text(dir.path() / "runner.err");
  ASSERT_TRUE(runner.signal(SIGTERM));
  auto r = runner.wait_for(30s);
  ASSERT_TRUE(r) << "the runner did not stop";
  EXPECT_EQ(r->code, 1) << r->out << r->err;
  EXPECT_NE(r->out.find("stopped: the run was cancelled while it ran; nothing was appended to t\n"), std::string::npos)
      << r->out << r->err;
  EXPECT_EQ(table_files(), before);
}

// Killed outright while DuckDB writes the data file, the run cannot clean up: what it left is a
// hidden partial file that no version names, which the next append removes once its writer is
// gone, so the table's folder holds the files of its versions and nothing else.
TEST(DeltaSinkRun, ADataFileAKilledRunLeftGoesWithTheNextAppend) {
  TempDir dir;
  const EnvChanges env{{"SORBEL_WORKSPACE", std::nullopt}, {"HOME", dir.path().string()}};
  write_text(dir.path() / "a.csv", "id\n1\n");
  write_text(dir.path() / "p.json", testing_util::source_to_sink_pipeline("src.csv", R"({"path":"a.csv"})",
                                                                          "snk.delta", R"({"path":"t"})"));
  ASSERT_EQ(run_runner({"--pipeline", "p.json"}, dir.path(), env).code, 0);
  auto table_files = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path() / "t"))
      if (entry.is_regular_file()) names.push_back(fs::relative(entry.path(), dir.path() / "t").string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> before = table_files();
  {
    BackgroundProgram runner(runner_bin(),
                             {"--pipeline", "p.json", "--duckdb", slow_writing_duckdb(dir.path(), "snappy.parquet").string()},
                             dir.path(), env, dir.path() / "runner.out", dir.path() / "runner.err");
    ASSERT_TRUE(runner.started());
    ASSERT_TRUE(wait_until([&] { return fs::exists(dir.path() / "duckdb.pid"); }, 30s))
        << read_text(dir.path() / "runner.err");
    const pid_t duckdb = std::stoi(read_text(dir.path() / "duckdb.pid"));
    ASSERT_TRUE(runner.signal(SIGKILL));
    ASSERT_TRUE(runner.wait_for(30s));
    ASSERT_TRUE(wait_until([&] { return process_gone(duckdb); }, 30s));
  }
  std::vector<std::string> left = table_files();
  ASSERT_EQ(left.size(), before.size() + 1);
  std::vector<std::string> added;
  std::set_difference(left.begin(), left.end(), before.begin(), before.end(), std::back_inserter(added));
  ASSERT_EQ(added.size(), 1u);
  EXPECT_TRUE(added[0].starts_with(".part-00000-") && added[0].find(".sorbel-partial-") != std::string::npos) << added[0];

  ASSERT_EQ(run_runner({"--pipeline", "p.json"}, dir.path(), env).code, 0);
  const std::vector<std::string> after = table_files();
  EXPECT_EQ(after.size(), before.size() + 2);  // the new version's commit and data file
  for (const std::string& name : after) EXPECT_EQ(name.find(".sorbel-partial-"), std::string::npos) << name;
  write_text(dir.path() / "count.json",
             testing_util::source_to_sink_pipeline("src.delta", R"({"path":"t"})", "snk.csv", R"({"path":"n.csv"})"));
  ASSERT_EQ(run_runner({"--pipeline", "count.json"}, dir.path(), env).code, 0);
  EXPECT_EQ(read_text(dir.path() / "n.csv"), "id\n1\n1\n");
}

}  // namespace
}  // namespace sorbel::e2e
