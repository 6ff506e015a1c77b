// Upkeep of row checkpoint files: the status listing's order and counts, and pruning, which
// drops the oldest entries first and rewrites only the files it changed.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>

#include "engine/incremental/checkpoint_upkeep.h"
#include "tests/support/test_files.h"

using namespace sorbel;
namespace fs = std::filesystem;
using sorbel::testing_support::read_file;
using sorbel::testing_support::write_file;

namespace {

std::string entry(const std::string& key, const std::string& at) {
  return R"({"key":")" + key + R"(","at":")" + at + R"(","output":1})";
}

class CheckpointFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    ws_ = fs::temp_directory_path() / ("sorbel-ckupkeep-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(ws_, ec);
  }
  fs::path file(const std::string& pipeline, const std::string& node) {
    const fs::path p = ws_ / "state" / pipeline / "checkpoints" / (node + ".ndjson");
    fs::create_directories(p.parent_path());
    return p;
  }
  fs::path ws_;
};

TEST_F(CheckpointFiles, StatusIsOrderedByPipelineThenNode) {
  write_file(file("b", "x"), entry("1", "2026-01-02T00:00:00+00:00") + "\n" + entry("2", "2026-01-01T00:00:00+00:00") + "\n");
  write_file(file("a", "z"), "");
  write_file(file("a", "y"), "not an entry\n");
  const auto rows = checkpoint_status(ws_);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].pipeline + "/" + rows[0].node, "a/y");
  EXPECT_EQ(rows[0].entries, 0u);
  EXPECT_FALSE(rows[0].oldest);
  EXPECT_EQ(rows[1].pipeline + "/" + rows[1].node, "a/z");
  EXPECT_EQ(rows[2].entries, 2u);
  EXPECT_EQ(rows[2].oldest, "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(rows[2].newest, "2026-01-02T00:00:00+00:00");
  EXPECT_EQ(rows[2].bytes, fs::file_size(file("b", "x")));
}

// A size bound keeps the newest entries, whatever their order in the file, and leaves them in
// time order; a file within its bounds is not rewritten.
TEST_F(CheckpointFiles, SizeBoundDropsTheOldestFirst) {
  const std::string newest = entry("n", "2026-03-01T00:00:00+00:00");
  const std::string middle = entry("m", "2026-02-01T00:00:00+00:00");
  const std::string oldest = entry("o", "2026-01-01T00:00:00+00:00");
  const fs::path big = file("p", "big");
  write_file(big, newest + "\n" + oldest + "\n" + middle + "\n");
  const fs::path small = file("p", "small");
  write_file(small, oldest + "\n");
  const auto small_time = fs::last_write_time(small);

  const std::uint64_t bound = (middle.size() + 1) + (newest.size() + 1);
  auto removed = prune_checkpoints(ws_, {std::nullopt, bound});
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(*removed, 1u);
  EXPECT_EQ(read_file(big), middle + "\n" + newest + "\n");
  EXPECT_EQ(read_file(small), oldest + "\n");
  EXPECT_EQ(fs::last_write_time(small), small_time);
}

TEST_F(CheckpointFiles, AgeBoundCountsWholeDaysBeforeNow) {
  const std::string day_old = entry("d", "2026-03-09T12:00:00+00:00");
  const std::string week_old = entry("w", "2026-03-03T12:00:00Z");
  const std::string unreadable = entry("u", "yesterday");
  const fs::path f = file("p", "n");
  write_file(f, week_old + "\n" + day_old + "\n" + unreadable + "\n");
  const auto now = std::chrono::sys_days(std::chrono::year(2026) / 3 / 10) + std::chrono::hours(12);
  auto removed = prune_checkpoints(ws_, {2, std::nullopt}, now);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(*removed, 1u);
  EXPECT_EQ(read_file(f), day_old + "\n" + unreadable + "\n");
  EXPECT_EQ(checkpoint_prune_text(*removed), "1 entry dropped; they will be recomputed on the next run.\n");
}

TEST_F(CheckpointFiles, NoBoundIsRefused) {
  auto removed = prune_checkpoints(ws_, {});
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().starts_with("prune needs --retain-days or --max-bytes.")) << removed.error();
}

}  // namespace
