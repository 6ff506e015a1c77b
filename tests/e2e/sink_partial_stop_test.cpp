// A run stopped by SIGTERM while DuckDB writes a local sink file: the partial file the run made
// for the write goes with the run, and the old file stays as it was.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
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
  // The sink's record says what the stop left, the old file whole (the whole-run script's stand-in
  // here stops before any stage began, so there the source is the stopped one).
  if (GetParam()) {
    EXPECT_NE(r->out.find("stopped: the run was cancelled while it ran; nothing was written to out/out.csv: the write "
                          "went to a file of its own beside it, which the stop removed"),
              std::string::npos)
        << r->out;
  }
  EXPECT_EQ(partials_in(dir.path() / "out"), std::vector<std::string>{});
  EXPECT_EQ(read_text(dir.path() / "out" / "out.csv"), "old\n");
}

// Stands in for DuckDB on the partitioned write: it starts the partition files where the COPY
// writes them (a new partition's Parquet file cut short) and then works on, as a run stopped or
// killed in the middle of the write leaves them; any other script goes to the real DuckDB.
fs::path cut_short_partition_writer(const fs::path& dir) {
  return slow_writing_duckdb(dir, "PARTITION_BY",
                             "  to=$(grep -o \"TO '[^']*'\" \"$script\" | tail -n 1 | sed \"s/^TO '//; s/'$//\")\n"
                             "  mkdir -p \"$to/country=DE\" && printf 'PAR1' > \"$to/country=DE/data_0.parquet\"\n");
}

// A partitioned Parquet write goes into a folder of its own beside the target and its
// partitions are placed whole: stopped or killed in the middle, it leaves the target's
// partitions as they were (never a cut-short file among them) and a stop says so; what a killed
// run left beside the target goes with the next write. (The sink's retry keeps it out of the
// whole-run script, so that the stop comes while the sink's own stage runs.)
TEST(PartitionedSinkStop, ThePartitionsArePlacedWholeOrNotAtAll) {
  TempDir dir;
  write_text(dir.path() / "p.json", R"({"nodes": [
    {"id": "src", "position": {"x": 0, "y": 0}, "data": {"label": "Orders", "componentId": "src.csv", "properties": {"path": "orders.csv"}}},
    {"id": "out", "position": {"x": 200, "y": 0}, "data": {"label": "Out", "componentId": "snk.parquet",
     "properties": {"path": "parts", "partitionBy": ["country"], "retryAttempts": 2}}}],
   "edges": [{"id": "e1", "source": "src", "target": "out"}]})");
  write_text(dir.path() / "orders.csv", "id,country\n1,FR\n");
  ASSERT_EQ(run_runner({"--pipeline", "p.json"}, dir.path()).code, 0);
  write_text(dir.path() / "orders.csv", "id,country\n2,FR\n3,DE\n");
  auto partitions = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path() / "parts"))
      if (entry.is_regular_file()) names.push_back(fs::relative(entry.path(), dir.path() / "parts").string());
    std::sort(names.begin(), names.end());
    return names;
  };
  auto beside = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path()))
      if (entry.path().filename().string().starts_with(".parts.sorbel-partial-")) names.push_back(entry.path().filename());
    return names;
  };
  auto read_ids = [&] {
    auto r = run_program(duckdb_bin(), {":memory:", "-list", "-noheader", "-c",
                                        "SELECT string_agg(id::VARCHAR || country, ' ' ORDER BY id) FROM "
                                        "read_parquet('parts/*/*.parquet', hive_partitioning = true)"},
                         dir.path());
    EXPECT_EQ(r.code, 0) << r.err;
    return r.out;
  };
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig);
    std::error_code ec;
    fs::remove(dir.path() / "duckdb.pid", ec);
    BackgroundProgram runner(runner_bin(), {"--pipeline", "p.json", "--duckdb", cut_short_partition_writer(dir.path()).string()},
                             dir.path(), EnvChanges{}, dir.path() / "runner.out", dir.path() / "runner.err");
    ASSERT_TRUE(runner.started());
    ASSERT_TRUE(wait_until([&] { return fs::exists(dir.path() / "duckdb.pid"); }, kPartialStopWait))
        << read_text(dir.path() / "runner.err");
    const pid_t duckdb = std::stoi(read_text(dir.path() / "duckdb.pid"));
    EXPECT_EQ(partitions(), std::vector<std::string>{"country=FR/data_0.parquet"});
    ASSERT_TRUE(runner.signal(sig));
    auto r = runner.wait_for(kPartialStopWait);
    ASSERT_TRUE(r) << "the runner did not stop";
    ASSERT_TRUE(wait_until([&] { return process_gone(duckdb); }, kPartialStopWait));
    if (sig == SIGTERM) {
      EXPECT_NE(r->out.find("stopped: the run was cancelled while it ran; nothing was written to parts: the write went to "
                            "a folder of its own beside it, which the stop removed"),
                std::string::npos)
          << r->out;
      EXPECT_EQ(beside(), std::vector<std::string>{});
    } else {
      EXPECT_EQ(beside().size(), 1u) << "a killed run cannot clean up after itself";
    }
    EXPECT_EQ(partitions(), std::vector<std::string>{"country=FR/data_0.parquet"});
    EXPECT_EQ(read_ids(), "1FR\n");
  }
  ASSERT_EQ(run_runner({"--pipeline", "p.json"}, dir.path()).code, 0);
  EXPECT_EQ(partitions(), (std::vector<std::string>{"country=DE/data_0.parquet", "country=FR/data_0.parquet"}));
  EXPECT_EQ(read_ids(), "2FR 3DE\n");
  EXPECT_EQ(beside(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Paths, SinkPartialStop, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& p) {
                           return p.param ? "StageByStage" : "WholeRunScript";
                         });

}  // namespace
}  // namespace sorbel::e2e
