// Sequences: patterns and keys read from object names, successors under each ordering, the
// chain with a hole, and a sequence backfill whose link after the hole waits while the others
// run.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "engine/incremental/backfill_slices.h"
#include "engine/incremental/backfill_store.h"
#include "engine/incremental/sequences.h"

using namespace sorbel;
namespace fs = std::filesystem;

namespace {

// Turns object names into sequence keys, steps those keys forward, and links them into a chain
// that a backfill runs. key_of joins the steps in the order they depend on each other: the pattern
// is parsed, matched against the object, and the captured text becomes a key under the given
// ordering, with the first failure returned as text. The fixture gives a test its own temporary
// workspace. run_backfill_slices and collect_claimed_sequence_keys meet only through that
// directory, so the claims are read after the run.
std::expected<std::string, std::string> key_of(const char* pattern, SequenceOrder order, const char* object) {
  auto p = parse_sequence_pattern(pattern);
  if (!p) return std::unexpected(p.error());
  auto captured = match_sequence_pattern(*p, object);
  if (!captured) return std::unexpected(std::string("no match"));
  return extract_sequence_key(p->dateFormat, order, *captured);
}

TEST(SequenceKeys, FromObjectNames) {
  const SequenceOrder day = DateOrder{Cadence::Day};
  const SequenceOrder week = DateOrder{Cadence::Week};
  struct Case {
    const char* pattern;
    SequenceOrder order;
    const char* object;
    std::string key_or_error;
  } cases[] = {
      {"D{date:YYYYMMDD}.KBO.zip", day, "s3://b/x/D20260901.KBO.zip", "2026-09-01"},
      {"D{date:YYYYMMDD}.KBO.zip", day, "D2026091.KBO.zip", "\"2026091\" is too short for the date format \"YYYYMMDD\""},
      {"D{date:YYYYMMDD}.KBO.zip", day, "D20260230.KBO.zip", "2026-02-30 is not a date"},
      {"D{date:YYYYMMDD}.zip", week, "D20260902.zip", "2026-08-31"},  // a Wednesday names its Monday
      {"{date:MMDD}.csv", day, "0901.csv", "the date format \"MMDD\" has no YYYY, so it names no year"},
      {"{seq}.csv", IntegerOrder{}, "0007.csv", "7"},
      {"{seq}.csv", IntegerOrder{}, "-7.csv", "\"-7\" is not a whole number"},
      {"{seq}.csv", IntegerOrder{}, "7a.csv", "\"7a\" is not a whole number"},
      {"{seq}.csv", IntegerOrder{}, ".csv", "\"\" is not a whole number"},
      {"{seq}.csv", IntegerOrder{}, "99999999999999999999.csv", "\"99999999999999999999\" does not fit in a sequence number"},
      {"{seq}.csv", day, "1.csv",
       "the pattern reads an integer and the sequence is ordered by date. Use {date:YYYYMMDD}, or "
       "order the sequence by integer."},
      {"a{seq}b{seq}", IntegerOrder{}, "a1b2",
       "the sequence pattern \"a{seq}b{seq}\" has more than one placeholder. Exactly one orders the "
       "chain; with two it is not defined which."},
      {"a}b{seq", IntegerOrder{}, "a}b1",
       "the sequence pattern \"a}b{seq\" has no placeholder. It needs exactly one {date:YYYYMMDD} "
       "or {seq}, which is the part that orders the chain."},
      {"{num}.csv", IntegerOrder{}, "1.csv",
       "the sequence placeholder {num} is not one I know. Use {seq} for an integer or "
       "{date:YYYYMMDD} for a date."},
  };
  for (const auto& c : cases) {
    auto k = key_of(c.pattern, c.order, c.object);
    // Key and error share one expected string, so a case that fails where a key was expected shows
    // the error text itself.
    EXPECT_EQ(k ? *k : k.error(), c.key_or_error) << c.pattern << " " << c.object;
  }
}

TEST(SequenceKeys, Successors) {
  // The successor is counted as a number, so leading zeros go: 007 is 7, and 8 follows.
  EXPECT_EQ(next_partition_key(IntegerOrder{}, "007"), "8");
  EXPECT_EQ(next_partition_key(IntegerOrder{}, "-1"), "0");
  // The largest signed 64-bit value has no successor; the result is empty instead of wrapping
  // round to a negative key.
  EXPECT_FALSE(next_partition_key(IntegerOrder{}, "9223372036854775807"));
  EXPECT_EQ(next_partition_key(DateOrder{Cadence::Month}, "2024-12"), "2025-01");
  // 2026-09-02 is a Wednesday in the week of Monday 2026-08-31, so the next key is Monday
  // 2026-09-07 and not the date seven days later.
  EXPECT_EQ(next_partition_key(DateOrder{Cadence::Week}, "2026-09-02"), "2026-09-07");
  // Hours are stepped without daylight saving: clocks in much of Europe skip 02:00 on this date,
  // yet it is the key after 01.
  EXPECT_EQ(next_partition_key(DateOrder{Cadence::Hour}, "2026-03-29T01"), "2026-03-29T02");
}

class SequenceWorkspace : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // The process id and a random number keep the directories of parallel and repeated runs apart.
    ws_ = fs::temp_directory_path() / ("sorbel-seq-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(ws_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(ws_, ec);
  }
  fs::path ws_;
};

class SequenceAlwaysOk final : public SliceRunner {
 public:
  // Keys in the order run_slice was called; a slice that is held back leaves no entry.
  std::vector<std::string> ran;
  SliceOutcome run_slice(const PartitionRun& s) override {
    ran.push_back(s.key);
    return SliceOutcome{true, "run-" + s.key, std::nullopt, std::nullopt};
  }
  bool commits_artifact() const override { return false; }
};

TEST_F(SequenceWorkspace, HoleStopsTheChain) {
  const SequenceOrder day = DateOrder{Cadence::Day};
  // There is no object for 2026-09-03, so the chain has to reach 2026-09-04 through a link that
  // has none. Three objects therefore give four links.
  std::map<std::string, std::string> observed{{"2026-09-01", "f/D20260901.zip"},
                                              {"2026-09-02", "f/D20260902.zip"},
                                              {"2026-09-04", "f/D20260904.zip"}};
  auto chain = walk_sequence_chain(day, std::string("2026-08-31"), observed);
  ASSERT_TRUE(chain) << chain.error();
  ASSERT_EQ(chain->size(), 4u);
  EXPECT_EQ((*chain)[0].previous, "2026-08-31");
  EXPECT_EQ((*chain)[2].key, "2026-09-03");
  EXPECT_FALSE((*chain)[2].object);

  SequenceContext ctx{"feed", true, std::string("2026-08-31"), std::nullopt, std::nullopt};
  Backfill b;
  b.id = "bf-feed-seq-1";
  b.pipeline = "feed";
  b.pipelinePath = "feed.json";
  b.createdAt = "2026-09-05T00:00:00+00:00";
  // More than the three slices need, so it is the requirement and not the concurrency limit that
  // holds the last one back.
  b.maxConcurrent = 4;
  b.kind = BackfillKind::Sequence;
  for (const auto& link : *chain)
    if (auto s = build_sequence_slice(link, ctx)) b.partitions.push_back(*s);
  ASSERT_EQ(b.partitions.size(), 3u);  // the hole has no slice
  EXPECT_FALSE(b.partitions[0].requires_);  // the baseline is not a slice to wait for
  EXPECT_EQ(b.partitions[1].requires_, "2026-09-01");
  // The slice names the missing day as its predecessor, not 2026-09-02, the nearest day that has a
  // slice.
  EXPECT_EQ(b.partitions[2].params.at("sequence_previous"), "2026-09-03");
  // A required key with no partition at all counts as unmet.
  EXPECT_EQ(unmet_requirement(b.partitions, b.partitions[2]), "2026-09-03");

  SequenceAlwaysOk runner;
  Backfill out = run_backfill_slices(ws_, b, false, runner, nullptr);
  EXPECT_EQ(runner.ran, (std::vector<std::string>{"2026-09-01", "2026-09-02"}));
  // A slice that waits stays Requested; it is not marked as failed.
  EXPECT_EQ(out.partitions[2].state, PartitionState::Requested);
  EXPECT_EQ(unmet_requirement(out.partitions, out.partitions[2]), "2026-09-03");

  auto claimed = collect_claimed_sequence_keys(ws_, "feed", std::nullopt);
  EXPECT_EQ(claimed.at("2026-09-01"), PartitionState::Succeeded);
  // A key is claimed while its slice is still only requested, not just once it has succeeded.
  EXPECT_EQ(claimed.at("2026-09-04"), PartitionState::Requested);
  // Claims found under nullopt do not show up under another value of the last argument.
  EXPECT_TRUE(collect_claimed_sequence_keys(ws_, "feed", std::string("e2")).empty());
}

}  // namespace
