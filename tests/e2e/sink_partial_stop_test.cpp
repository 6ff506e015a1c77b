// A run stopped by SIGTERM while DuckDB writes a local sink file: the partial file the run made
// for the write goes with the run, and the old file stays as it was.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

using namespace std::chrono_literals;

constexpr auto kPartialStopWait = 30s;

// csv -> csv, the sink writing out/out.csv; with `walk` the sink's retry setting keeps it out
// of the whole-run script, so the run goes stage by stage.
std::string partial_stop_pipeline(bool walk) {
  const std::string retry = walk ? R"(, "retryAttempts": 2)" : "";
  return R"({"nodes": [
    {"id": "src", "type": "source", "position": {"x": 0, "y": 0},
     "data": {"label": "Orders", "componentId": "src.csv", "properties": {"path": "orders.csv"}}},
    {"id": "out", "type": "sink", "position": {"x": 200, "y": 0},
     "data": {"label": "Out", "componentId": "snk.csv", "properties": {"path": "out/out.csv")" +
         retry + R"(}}}],
  "edges": [{"id": "e1", "source": "src", "target": "out", "sourceHandle": "main", "targetHandle": "main"}]})";
}

std::vector<std::string> partials_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().filename().string().starts_with(".out.csv.sorbel-partial-"))
      names.push_back(entry.path().filename().string());
  return names;
}

class SinkPartialStop : public testing::TestWithParam<bool> {};

TEST_P(SinkPartialStop, SigtermRemovesThePartialFileAndKeepsTheOldOne) {
  if (!fs::exists(runner_bin())) GTEST_SKIP() << "sorbel-runner is not built: " << runner_bin();
  TempDir dir;
  const fs::path tmp = dir.path() / "tmp";
  fs::create_directories(tmp);
  write_text(dir.path() / "orders.csv", "id,amount\n1,10\n2,25\n");
  write_text(dir.path() / "p.json", partial_stop_pipeline(GetParam()));
  write_text(dir.path() / "out" / "out.csv", "old\n");

  BackgroundProgram runner(runner_bin(),
                           {"--pipeline", "p.json", "--duckdb", partial_writing_duckdb(dir.path()).string()},
                           dir.path(), EnvChanges{{"TMPDIR", tmp.string()}}, dir.path() / "runner.out",
                           dir.path() / "runner.err");
  ASSERT_TRUE(runner.started());
  ASSERT_TRUE(wait_until([&] { return fs::exists(dir.path() / "duckdb.pid"); }, kPartialStopWait))
      << read_text(dir.path() / "runner.err");
  // The write's own partial file exists while DuckDB works.
  EXPECT_EQ(partials_in(dir.path() / "out").size(), 1u);
  ASSERT_TRUE(runner.signal(SIGTERM));

  auto r = runner.wait_for(kPartialStopWait);
  ASSERT_TRUE(r) << "the runner did not stop";
  EXPECT_EQ(r->code, 1) << r->out << r->err;
  EXPECT_NE(r->out.find("\nstatus   : cancelled\n"), std::string::npos) << r->out;
  EXPECT_EQ(partials_in(dir.path() / "out"), std::vector<std::string>{});
  EXPECT_EQ(read_text(dir.path() / "out" / "out.csv"), "old\n");
}

INSTANTIATE_TEST_SUITE_P(Paths, SinkPartialStop, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& p) {
                           return p.param ? "StageByStage" : "WholeRunScript";
                         });

}  // namespace
}  // namespace sorbel::e2e
