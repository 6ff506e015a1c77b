// snk.delta through the real runner, stopped by SIGTERM while DuckDB writes the append's data
// file: the table stays as it was (its rows, no new commit, no stray data file), and the node's
// record says that nothing was appended instead of "what it wrote may be partial".

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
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

}  // namespace
}  // namespace sorbel::e2e
