// Upkeep of row checkpoint files: the status listing's order and counts, and pruning, which
// drops the oldest entries first and rewrites only the files it changed.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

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

// The cutoff is `now` minus the days to the nanosecond, not to the second it falls in.
TEST_F(CheckpointFiles, AgeBoundKeepsTheFractionOfNow) {
  const std::string just_before = entry("b", "2026-03-08T12:00:00.500Z");
  const std::string at_cutoff = entry("a", "2026-03-08T14:00:00.700+02:00");
  const fs::path f = file("p", "n");
  write_file(f, just_before + "\n" + at_cutoff + "\n");
  using namespace std::chrono;
  const auto now = sys_days(year(2026) / 3 / 10) + hours(12) + milliseconds(700);
  auto removed = prune_checkpoints(ws_, {2, std::nullopt}, now);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(*removed, 1u);
  EXPECT_EQ(read_file(f), at_cutoff + "\n");
  // A span the clock cannot reach back over keeps everything rather than wrapping round.
  removed = prune_checkpoints(ws_, {std::numeric_limits<std::uint64_t>::max(), std::nullopt}, now);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(*removed, 0u);
}

struct KeepCase {
  const char* name;
  const char* at;
  bool keep;
};

TEST(KeepCheckpointEntry, DropsOnlyInstantsBeforeTheCutoff) {
  using namespace std::chrono;
  const auto cutoff = sys_days(year(2026) / 3 / 10) + hours(12) + milliseconds(700);
  for (const KeepCase& c : std::vector<KeepCase>{
           {"a_millisecond_before", "2026-03-10T12:00:00.699Z", false},
           {"a_second_before", "2026-03-10T11:59:59.700Z", false},
           {"at_the_cutoff", "2026-03-10T12:00:00.7Z", true},
           {"nanoseconds_after", "2026-03-10T12:00:00.700000001+00:00", true},
           {"same_instant_other_offset", "2026-03-10T14:00:00.700+02:00", true},
           {"earlier_by_its_offset", "2026-03-10T13:00:00.900+02:00", false},
           {"later_by_its_offset", "2026-03-10T11:00:01-01:00", true},
           {"before_the_epoch", "1969-12-31T23:59:59Z", false},
           {"beyond_the_clock", "9999-12-31T23:59:59Z", true},
           {"no_offset", "2020-01-01T00:00:00", true},
           {"not_a_time", "yesterday", true},
           {"empty", "", true}})
    EXPECT_EQ(keep_checkpoint_entry(cutoff, c.at), c.keep) << c.name;
}

TEST_F(CheckpointFiles, NoBoundIsRefused) {
  auto removed = prune_checkpoints(ws_, {});
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().starts_with("prune needs --retain-days or --max-bytes.")) << removed.error();
}

}  // namespace
