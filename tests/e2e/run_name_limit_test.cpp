// A run name too long to name the files a run leaves is refused before anything runs, by every
// command that takes one, like the other names that cannot name a history.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

const char* kLongNamePipeline = R"({"nodes": [
  {"id": "src", "position": {"x": 0, "y": 0}, "data": {"label": "In", "componentId": "src.csv", "properties": {"path": "in.csv"}}},
  {"id": "out", "position": {"x": 0, "y": 0}, "data": {"label": "Out", "componentId": "snk.csv", "properties": {"path": "out.csv"}}}],
 "edges": [{"id": "e1", "source": "src", "target": "out"}]})";

struct LongNameCase {
  const char* name;
  std::vector<std::string> args;  // the run name is appended after "--name"
};

class LongRunName : public testing::TestWithParam<LongNameCase> {};

TEST_P(LongRunName, IsRefusedBeforeTheRunWithExitTwo) {
  TempDir dir;
  write_text(dir.path() / "in.csv", "id\n1\n");
  write_text(dir.path() / "p.json", kLongNamePipeline);
  const std::string name(300, 'n');
  std::vector<std::string> args = GetParam().args;
  args.push_back("--name");
  args.push_back(name);
  auto r = run_runner(args, dir.path(), {{"SORBEL_DUCKDB_BIN", duckdb_bin().string()}});
  EXPECT_EQ(r.code, 2) << r.out << r.err;
  EXPECT_NE(r.err.find("the pipeline name \"" + name +
                       "\" cannot name a run history: it is 300 bytes long, and a name may take at "
                       "most 200 bytes (give a shorter one with --name)\n"),
            std::string::npos)
      << r.err;
  // Nothing ran: no output, no receipt, no history.
  EXPECT_FALSE(fs::exists(dir.path() / "out.csv"));
  EXPECT_FALSE(fs::exists(dir.path() / "runs"));
}

INSTANTIATE_TEST_SUITE_P(Commands, LongRunName,
                         testing::Values(LongNameCase{"run", {"p.json"}},
                                         LongNameCase{"follow", {"follow", "p.json", "--max-batches", "1",
                                                                 "--idle-ms", "0"}}),
                         [](const auto& i) { return std::string(i.param.name); });

// The longest name that is taken runs and leaves its records.
TEST(LongRunName, TwoHundredBytesStillNameEveryRecord) {
  TempDir dir;
  write_text(dir.path() / "in.csv", "id\n1\n");
  write_text(dir.path() / "p.json", kLongNamePipeline);
  const std::string name(200, 'n');
  auto r = run_runner({"p.json", "--name", name}, dir.path(), {{"SORBEL_DUCKDB_BIN", duckdb_bin().string()}});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("recorded : no"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists(dir.path() / "runs" / (name + ".json")));
  std::size_t receipts = 0;
  for (const auto& e : fs::directory_iterator(dir.path() / "runs" / "receipts"))
    if (e.path().extension() == ".json") ++receipts;
  EXPECT_EQ(receipts, 1u);
}

}  // namespace
}  // namespace sorbel::e2e
