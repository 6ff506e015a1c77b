/*
 * Exercises the registry that lets a caller cancel their own editor runs. Registering a run enters
 * its handle under a label and returns a guard; the entry lasts as long as that guard, and
 * cancelling by label reaches just the entries present at that moment. The tests follow this
 * through cancellation, guard moves and registration from several threads.
 */
#include "console/editor/run_registry.h"

#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace sorbel {
namespace {

TEST(EditorRunRegistry, CancelsOnlyTheCallersRunsStillInProgress) {
  EditorRunRegistry registry;
  EngineContext ann_a = new_run_handle("duckdb");
  EngineContext ann_b = new_run_handle("duckdb");
  EngineContext bob = new_run_handle("duckdb");
  EngineContext ann_done = new_run_handle("duckdb");
  // The guards need names: an unnamed one would be destroyed at the end of its statement, taking
  // its entry along.
  auto guard_a = register_editor_run(registry, "ann", ann_a);
  auto guard_b = register_editor_run(registry, "ann", ann_b);
  auto guard_bob = register_editor_run(registry, "bob", bob);
  { auto finished = register_editor_run(registry, "ann", ann_done); }

  // Labels are compared with case, so "Ann" finds none of ann's runs.
  EXPECT_EQ(cancel_editor_runs(registry, "Ann"), 0u);
  EXPECT_EQ(cancel_editor_runs(registry, "carol"), 0u);
  EXPECT_FALSE(ann_a.cancelled());

  EXPECT_EQ(cancel_editor_runs(registry, "ann"), 2u);
  EXPECT_TRUE(ann_a.cancelled());
  EXPECT_TRUE(ann_b.cancelled());
  EXPECT_FALSE(bob.cancelled());
  // The run that had finished was no longer entered.
  EXPECT_FALSE(ann_done.cancelled());
}

TEST(EditorRunRegistry, GuardRemovesItsEntryOnceAcrossMoves) {
  EditorRunRegistry registry;
  EngineContext run = new_run_handle("duckdb");
  std::optional<EditorRunGuard> kept;
  {
    EditorRunGuard first = register_editor_run(registry, "ann", run);
    kept.emplace(std::move(first));
  }
  EXPECT_EQ(registry.entries.size(), 1u);
  EditorRunGuard other = register_editor_run(registry, "bob", run);
  other = std::move(*kept);  // drops bob's entry, takes over ann's
  EXPECT_EQ(registry.entries.size(), 1u);
  EXPECT_EQ(registry.entries.begin()->second.label, "ann");
  // The guard in here was moved from, so destroying it must leave ann's entry alone.
  kept.reset();
  EXPECT_EQ(registry.entries.size(), 1u);
  // Carol's entry is added before the assignment drops ann's, so the count ends at one again.
  other = register_editor_run(registry, "carol", run);
  EXPECT_EQ(registry.entries.size(), 1u);
  EXPECT_EQ(registry.entries.begin()->second.label, "carol");
}

TEST(EditorRunRegistry, IdsStayUniqueUnderConcurrentRegistration) {
  EditorRunRegistry registry;
  EngineContext run = new_run_handle("duckdb");
  constexpr int kThreads = 8, kEach = 200;
  // Sized up front so that each thread appends to its own list without a lock.
  std::vector<std::vector<std::uint64_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // The guard ends with each pass, so 1600 distinct ids also show that a released id is not
        // handed out again.
        auto guard = register_editor_run(registry, "ann", run);
        ids[t].push_back(guard.id());
      }
    });
  for (auto& t : threads) t.join();
  std::set<std::uint64_t> all;
  for (const auto& list : ids) all.insert(list.begin(), list.end());
  EXPECT_EQ(all.size(), std::size_t{kThreads * kEach});
  EXPECT_TRUE(registry.entries.empty());
}

}  // namespace
}  // namespace sorbel
