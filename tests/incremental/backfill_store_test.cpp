// The backfill store and slice runner against real record files: ids, state operations, owner
// reconciliation under the store lock, the worker pool with a scripted slice runner, reuse by
// occurrence, committed-output checks and the sweep of a dead owner's slices.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/sha256.h"
#include "engine/incremental/backfill_slices.h"
#include "engine/incremental/backfill_store.h"
#include "engine/exec/run_records/store_lock.h"
#include "engine/maintenance/interrupted_runs.h"

using namespace sorbel;
namespace fs = std::filesystem;

namespace {

class BackfillWorkspace : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    ws_ = fs::temp_directory_path() / ("sorbel-bf-" + std::to_string(::getpid()) + "-" +
                                       std::to_string(rd()));
    fs::create_directories(ws_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(ws_, ec);
  }
  fs::path ws_;
};

PartitionRun bf_slice(std::string key, PartitionState state = PartitionState::Requested) {
  PartitionRun s;
  s.key = std::move(key);
  s.state = state;
  return s;
}

Backfill bf_record(std::string id, std::vector<PartitionRun> slices, std::uint64_t max = 1) {
  Backfill b;
  b.id = std::move(id);
  b.pipeline = "p";
  b.pipelinePath = "p.json";
  b.createdAt = "2025-01-01T00:00:00+00:00";
  b.maxConcurrent = max;
  b.partitions = std::move(slices);
  return b;
}

// Answers each slice from a table (key -> outcome; success without artifact by default) and
// records which keys ran and how many ran at once.
class ScriptedRunner final : public SliceRunner {
 public:
  explicit ScriptedRunner(bool commits = false) : commits_(commits) {}
  std::map<std::string, SliceOutcome> outcomes;
  SliceOutcome run_slice(const PartitionRun& slice) override {
    int now = ++active_;
    {
      std::lock_guard lock(mu_);
      peak_ = std::max(peak_, now);
      ran_.push_back(slice.key);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    --active_;
    auto it = outcomes.find(slice.key);
    if (it != outcomes.end()) return it->second;
    return SliceOutcome{true, "run-" + slice.key, std::nullopt, std::nullopt};
  }
  bool commits_artifact() const override { return commits_; }
  std::vector<std::string> ran() {
    std::lock_guard lock(mu_);
    return ran_;
  }
  int peak() const { return peak_; }

 private:
  bool commits_;
  std::mutex mu_;
  std::vector<std::string> ran_;
  std::atomic<int> active_{0};
  int peak_ = 0;
};

std::vector<SliceEvent> bf_run(const fs::path& ws, Backfill b, bool force, SliceRunner& runner,
                               Backfill* out = nullptr) {
  std::mutex mu;
  std::vector<SliceEvent> events;
  Backfill result = run_backfill_slices(ws, std::move(b), force, runner, [&](const SliceEvent& e) {
    std::lock_guard lock(mu);
    events.push_back(e);
  });
  if (out) *out = std::move(result);
  return events;
}

TEST_F(BackfillWorkspace, SaveLoadListAndRefusedIds) {
  EXPECT_TRUE(list_backfills(ws_).empty());
  auto missing = load_backfill(ws_, "bf-x-1");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find(backfill_path(ws_, "bf-x-1").string() + ": "), std::string::npos);

  Backfill older = bf_record("bf-a-1", {});
  Backfill newer = bf_record("bf-b-2", {bf_slice("k")});
  newer.createdAt = "2025-02-01T00:00:00+00:00";
  ASSERT_TRUE(save_backfill(ws_, older));
  ASSERT_TRUE(save_backfill(ws_, newer));
  EXPECT_EQ(load_backfill(ws_, "bf-a-1").value(), older);
  // Stray files are not records; a malformed record is left out of the list but named on load.
  std::ofstream(backfills_dir(ws_) / ".bf-c.tmp") << "{}";
  std::ofstream(backfills_dir(ws_) / "notes.txt") << "x";
  std::ofstream(backfills_dir(ws_) / "UP.JSON") << backfill_to_json_pretty(older);
  std::ofstream(backfills_dir(ws_) / "bf-bad-3.json") << "{\"id\": ";
  auto listed = list_backfills(ws_);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, "bf-b-2");
  EXPECT_EQ(listed[1].id, "bf-a-1");
  EXPECT_NE(load_backfill(ws_, "bf-bad-3").error().find("bf-bad-3.json: "), std::string::npos);

  for (std::string id : {"..", ".", "", "a/b", "a\\b", "c:d"}) {
    EXPECT_FALSE(load_backfill(ws_, id)) << id;
    EXPECT_FALSE(save_backfill(ws_, bf_record(id, {}))) << id;
  }
  EXPECT_FALSE(fs::exists(ws_ / ".sorbel" / "a"));
}

TEST(BackfillIds, SlugAndUniqueness) {
  EXPECT_TRUE(new_backfill_id("my pipe.v2").starts_with("bf-my-pipe-v2-"));
  EXPECT_TRUE(new_backfill_id("\xC3\xA9t\xC3\xA9").starts_with("bf--t--"));
  EXPECT_TRUE(new_backfill_id("").starts_with("bf--"));
  // Many ids in one millisecond never repeat.
  std::set<std::string> ids;
  for (int i = 0; i < 200; ++i) ids.insert(new_backfill_id("same"));
  EXPECT_EQ(ids.size(), 200u);
}

TEST_F(BackfillWorkspace, ReservedIdsSkipRecordsAlreadyOnDisk) {
  // Another process's record under the id this process would make next is never reused.
  auto first = reserve_backfill_id(ws_, "p");
  ASSERT_TRUE(first);
  EXPECT_TRUE(fs::exists(backfill_path(ws_, *first)));
  std::set<std::string> ids{*first};
  for (int i = 0; i < 50; ++i) ids.insert(reserve_backfill_id(ws_, "p").value());
  EXPECT_EQ(ids.size(), 51u);
}

// A new record names its pipeline by an absolute path, so that a retry started from another
// folder reads the same file; a record saved earlier with a relative path loads unchanged.
TEST_F(BackfillWorkspace, NewRecordsKeepAnAbsolutePipelinePath) {
  Backfill b = bf_record("", {bf_slice("k")});
  b.pipelinePath = "pipelines/../p.json";
  ASSERT_TRUE(store_new_backfill(ws_, b, "p"));
  EXPECT_EQ(b.pipelinePath, (fs::current_path() / "p.json").string());
  EXPECT_EQ(load_backfill(ws_, b.id).value().pipelinePath, b.pipelinePath);

  Backfill old = bf_record("bf-old-1", {});
  ASSERT_TRUE(save_backfill(ws_, old));
  EXPECT_EQ(load_backfill(ws_, "bf-old-1").value().pipelinePath, "p.json");
}

// The first save of a reserved record waits for the record's store lock, as every later change
// does: a command holding the lock never sees the record change under it.
TEST_F(BackfillWorkspace, TheFirstSaveTakesTheStoreLock) {
  auto id = reserve_backfill_id(ws_, "p");
  ASSERT_TRUE(id);
  auto held = acquire_store_lock(ws_, backfill_lock_name(*id));
  ASSERT_TRUE(held) << held.error().display();
  Backfill b = bf_record(*id, {bf_slice("k")});
  std::atomic<bool> saved{false};
  std::thread saver([&] { saved = save_new_backfill(ws_, b).has_value(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(fs::file_size(backfill_path(ws_, *id)), 0u) << "written while the lock was held";
  { auto release = std::move(*held); }
  saver.join();
  EXPECT_TRUE(saved);
  EXPECT_EQ(load_backfill(ws_, *id).value().partitions.size(), 1u);
}

TEST(BackfillSliceStates, RetryCancelCountSettled) {
  std::vector<PartitionRun> s{bf_slice("a", PartitionState::Failed),
                              bf_slice("b", PartitionState::Interrupted),
                              bf_slice("c", PartitionState::Succeeded),
                              bf_slice("d", PartitionState::Running)};
  s[0].error = "boom";
  s[0].attempts = 3;
  s[0].runId = "r";
  auto copy = s;
  EXPECT_EQ(retry_failed_partitions(copy, std::string("c")), 0u);
  EXPECT_EQ(copy, s);
  EXPECT_EQ(retry_failed_partitions(copy, std::string("a")), 1u);
  EXPECT_EQ(copy[1].state, PartitionState::Interrupted);
  copy = s;
  EXPECT_EQ(retry_failed_partitions(copy), 2u);
  EXPECT_EQ(copy[0].state, PartitionState::Requested);
  EXPECT_FALSE(copy[0].error);
  EXPECT_EQ(copy[0].attempts, 3u);
  EXPECT_EQ(copy[0].runId, "r");

  std::vector<PartitionRun> c{bf_slice("r"), bf_slice("u", PartitionState::Running),
                              bf_slice("f", PartitionState::Failed),
                              bf_slice("s", PartitionState::Succeeded)};
  EXPECT_EQ(cancel_pending_partitions(c), 2u);
  EXPECT_EQ(c[1].state, PartitionState::Running);
  EXPECT_EQ(c[3].state, PartitionState::Succeeded);

  std::vector<PartitionRun> counted{bf_slice("1", PartitionState::Succeeded),
                                    bf_slice("2", PartitionState::Failed),
                                    bf_slice("3", PartitionState::Succeeded),
                                    bf_slice("4", PartitionState::Succeeded)};
  auto counts = count_partition_states(counted);
  EXPECT_EQ(counts, (std::map<std::string, std::uint64_t>{{"failed", 1}, {"succeeded", 3}}));
  EXPECT_EQ(partition_state_summary(counted), "1 failed, 3 succeeded");
  EXPECT_TRUE(all_partitions_settled({bf_slice("x", PartitionState::Running)}));
  EXPECT_FALSE(all_partitions_settled(counted));
  EXPECT_TRUE(all_partitions_settled({}));
}

TEST(BackfillDigest, LengthPrefixedParts) {
  const std::string zeros(32, '\0');
  EXPECT_EQ(digest_key_parts("", "", std::nullopt, std::nullopt), sha256_hex(zeros).substr(0, 32));
  EXPECT_EQ(digest_key_parts("", "", std::string(), std::nullopt),
            digest_key_parts("", "", std::nullopt, std::string()));
  // The length prefix keeps ("ab","c") and ("a","bc") apart.
  EXPECT_NE(digest_key_parts("ab", "c", std::nullopt, std::nullopt),
            digest_key_parts("a", "bc", std::nullopt, std::nullopt));
}

TEST_F(BackfillWorkspace, OwnerReconciliation) {
  auto alive = [](std::uint32_t) { return true; };
  auto dead = [](std::uint32_t) { return false; };
  Backfill b = bf_record("bf-r-1", {bf_slice("a", PartitionState::Running),
                                    bf_slice("b", PartitionState::Running),
                                    bf_slice("c", PartitionState::Succeeded)});
  b.pid = 4242;
  ASSERT_TRUE(save_backfill(ws_, b));
  EXPECT_FALSE(reconcile_backfill_owner(ws_, b, alive));
  EXPECT_EQ(load_backfill(ws_, b.id).value(), b);
  EXPECT_TRUE(reconcile_backfill_owner(ws_, b, dead));
  auto fixed = load_backfill(ws_, b.id).value();
  EXPECT_EQ(fixed.partitions[0].state, PartitionState::Interrupted);
  EXPECT_EQ(fixed.partitions[1].state, PartitionState::Interrupted);
  EXPECT_EQ(fixed.partitions[2].state, PartitionState::Succeeded);
  EXPECT_FALSE(fixed.pid);
  // Nothing running any more: nothing to do.
  EXPECT_FALSE(reconcile_backfill_owner(ws_, fixed, dead));

  // The caller's copy says the owner is gone, but the stored record has a live owner now.
  Backfill taken = b;
  taken.pid = 7;
  ASSERT_TRUE(save_backfill(ws_, taken));
  EXPECT_FALSE(reconcile_backfill_owner(ws_, b, [](std::uint32_t pid) { return pid == 7; }));
  EXPECT_EQ(load_backfill(ws_, b.id)->partitions[0].state, PartitionState::Running);
}

TEST_F(BackfillWorkspace, SweepInterruptsDeadOwnersSlicesOnly) {
  // A process that has exited: a child reaped before the sweep.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  Backfill gone = bf_record("bf-gone-1", {bf_slice("a", PartitionState::Running)});
  gone.pid = static_cast<std::uint32_t>(child);
  Backfill live = bf_record("bf-live-2", {bf_slice("a", PartitionState::Running)});
  live.pid = static_cast<std::uint32_t>(::getpid());
  ASSERT_TRUE(save_backfill(ws_, gone));
  ASSERT_TRUE(save_backfill(ws_, live));
  testing::internal::CaptureStderr();
  auto swept = reconcile_interrupted_runs(ws_);  // no runs/receipts folder at all
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(swept.backfills, std::vector<std::string>{"bf-gone-1"});
  EXPECT_EQ(err,
            "sorbel: 1 backfill(s) had slices still marked running and are now interrupted: "
            "bf-gone-1\n");
  EXPECT_EQ(load_backfill(ws_, "bf-gone-1")->partitions[0].state, PartitionState::Interrupted);
  EXPECT_EQ(load_backfill(ws_, "bf-live-2")->partitions[0].state, PartitionState::Running);
}

TEST_F(BackfillWorkspace, WorkersRunRecordAndReport) {
  std::vector<PartitionRun> slices;
  for (int i = 0; i < 10; ++i) slices.push_back(bf_slice("k" + std::to_string(i)));
  Backfill b = bf_record("bf-w-1", slices, 4);
  b.pid = static_cast<std::uint32_t>(::getpid());
  ScriptedRunner runner;
  runner.outcomes["k3"] = SliceOutcome{false, "run-k3", std::string("boom"), std::nullopt};
  Backfill out;
  auto events = bf_run(ws_, b, false, runner, &out);
  EXPECT_EQ(events.size(), 10u);
  EXPECT_LE(runner.peak(), 4);
  EXPECT_GE(runner.peak(), 2);
  EXPECT_FALSE(out.pid);
  EXPECT_EQ(out, load_backfill(ws_, "bf-w-1").value());
  for (const auto& s : out.partitions) {
    EXPECT_EQ(s.attempts, 1u);
    EXPECT_TRUE(s.finishedAt);
    if (s.key == "k3") {
      EXPECT_EQ(s.state, PartitionState::Failed);
      EXPECT_EQ(s.error, "boom");
      EXPECT_EQ(s.runId, "run-k3");
    } else {
      EXPECT_EQ(s.state, PartitionState::Succeeded);
      EXPECT_EQ(s.runId, "run-" + s.key);
    }
  }
}

TEST_F(BackfillWorkspace, ChainRunsInOrderAndHolesWait) {
  std::vector<PartitionRun> slices{bf_slice("1"), bf_slice("2"), bf_slice("3"), bf_slice("5")};
  slices[1].requires_ = "1";
  slices[2].requires_ = "2";
  slices[3].requires_ = "4";  // never published
  ScriptedRunner runner;
  Backfill out;
  bf_run(ws_, bf_record("bf-chain-1", slices, 8), false, runner, &out);
  EXPECT_EQ(runner.ran(), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(out.partitions[3].state, PartitionState::Requested);
  EXPECT_EQ(out.partitions[3].attempts, 0u);
}

TEST_F(BackfillWorkspace, ReuseByOccurrenceUnlessForced) {
  auto with_occurrence = [](std::string key) {
    PartitionRun s = bf_slice(key);
    s.occurrence = digest_key_parts("p", key, std::nullopt, std::nullopt);
    return s;
  };
  Backfill first = bf_record("bf-p-1", {with_occurrence("a"), with_occurrence("b")});
  ScriptedRunner r1;
  bf_run(ws_, first, false, r1);
  ASSERT_EQ(r1.ran().size(), 2u);

  Backfill second = bf_record("bf-p-2", {with_occurrence("a"), with_occurrence("b")});
  second.createdAt = "2025-01-02T00:00:00+00:00";
  ScriptedRunner r2;
  Backfill out;
  auto events = bf_run(ws_, second, false, r2, &out);
  EXPECT_TRUE(r2.ran().empty());
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) {
    EXPECT_EQ(e.reusedFrom, "bf-p-1");
    EXPECT_EQ(e.runId, "run-" + e.key);
  }
  EXPECT_EQ(out.partitions[0].state, PartitionState::Succeeded);
  EXPECT_EQ(out.partitions[0].runId, "run-a");
  EXPECT_EQ(out.partitions[0].attempts, 1u);

  Backfill third = bf_record("bf-p-3", {with_occurrence("a"), with_occurrence("b")});
  ScriptedRunner r3;
  events = bf_run(ws_, third, true, r3);
  EXPECT_EQ(r3.ran().size(), 2u);
  for (const auto& e : events) EXPECT_FALSE(e.reusedFrom);
}

TEST_F(BackfillWorkspace, CommittingRunnerNeedsItsPartStillInPlace) {
  const fs::path part = ws_ / "part-a.parquet";
  std::ofstream(part) << "12345";
  PartitionRun done = bf_slice("a", PartitionState::Succeeded);
  done.occurrence = "occ-a";
  done.runId = "run-old";
  done.artifact = SliceArtifact{part.string(), sha256_hex("12345"), 5, std::nullopt};
  ASSERT_TRUE(save_backfill(ws_, bf_record("bf-c-1", {done})));

  PartitionRun again = bf_slice("a");
  again.occurrence = "occ-a";
  ScriptedRunner taken(true);
  Backfill out;
  auto events = bf_run(ws_, bf_record("bf-c-2", {again}), false, taken, &out);
  EXPECT_TRUE(taken.ran().empty());
  EXPECT_EQ(out.partitions[0].artifact, done.artifact);

  // A part that shrank since it was committed is not taken over; and a committing runner that
  // reports success without a part fails the slice, keeping the run id.
  std::ofstream(part) << "12";
  ScriptedRunner shrunk(true);
  events = bf_run(ws_, bf_record("bf-c-3", {again}), false, shrunk, &out);
  EXPECT_EQ(shrunk.ran(), std::vector<std::string>{"a"});
  EXPECT_EQ(out.partitions[0].state, PartitionState::Failed);
  EXPECT_EQ(out.partitions[0].runId, "run-a");
  EXPECT_EQ(out.partitions[0].error,
            "the read finished but no output was committed, so there is nothing to reuse and the "
            "slice is not done");
}

TEST_F(BackfillWorkspace, VerifySliceOutputBySizeThenHash) {
  const fs::path part = ws_ / "p.parquet";
  std::ofstream(part) << "abcd";
  PartitionRun s = bf_slice("a", PartitionState::Succeeded);
  s.artifact = SliceArtifact{part.string(), "88D4266FD4E6338D13B845FCF289579D209C897823B9217DA3E161936F031589", 4, {}};
  s.runId = "r";
  std::vector<PartitionRun> slices{s};
  EXPECT_TRUE(verify_slice_output(slices, true).empty());  // upper-case digest still matches
  std::ofstream(part) << "abce";                            // same size, other content
  EXPECT_TRUE(verify_slice_output(slices, false).empty());
  EXPECT_EQ(verify_slice_output(slices, true), std::vector<std::string>{"a"});
  EXPECT_EQ(slices[0].state, PartitionState::Requested);
  EXPECT_EQ(slices[0].error, "must be redone: its output no longer hashes to what was committed");
  EXPECT_FALSE(slices[0].artifact);
  EXPECT_EQ(slices[0].runId, "r");

  std::vector<PartitionRun> gone{s};
  fs::remove(part);
  EXPECT_EQ(verify_slice_output(gone, false), std::vector<std::string>{"a"});
  EXPECT_EQ(gone[0].error, "must be redone: its output is gone");
  std::ofstream(part) << "abcdef";
  std::vector<PartitionRun> grown{s};
  verify_slice_output(grown, false);
  EXPECT_EQ(grown[0].error, "must be redone: its output is 6 bytes and 4 were committed");
}

}  // namespace
