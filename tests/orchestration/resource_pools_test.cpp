/*
 * Covers how many runs each named pool admits and how runs take, wait for and return slots.
 * Capacities are merged from a file named by a variable, the workspace's own file and a variable
 * for the default pool. A table built from capacities then hands out slots, and a full pool makes
 * its callers wait until a release or a stop flag ends the wait.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "engine/orchestration/resource_pools.h"
#include "tests/exec/exec_test_support.h"

namespace sorbel {
namespace {

using testing_support::EnvOverride;
using testing_support::ScratchDir;
using testing_support::write_file;
using namespace std::chrono_literals;

// Starts with both variables unset, so settings in the developer's own environment can't change
// the expected capacities.
struct PoolsWorkspace {
  ScratchDir dir;
  EnvOverride file{"SORBEL_POOLS_FILE", std::nullopt};
  EnvOverride max{"SORBEL_MAX_CONCURRENT_RUNS", std::nullopt};
  PoolsWorkspace() { std::filesystem::create_directories(dir / ".sorbel"); }
  void workspace_pools(const std::string& text) { write_file(dir / ".sorbel" / "pools.json", text); }
};

TEST(ResourcePools, DefaultCapacityFromTheVariable) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t capacity;
  };
  // Blanks and a leading plus are accepted. Anything else that is not a whole number of at least 1
  // gives 1, including 99999999999999999999, which does not fit in 64 bits.
  for (const Case& c : {Case{std::nullopt, 1}, Case{" 3 ", 3}, Case{"+3", 3}, Case{"0", 1},
                        Case{"-1", 1}, Case{"3.5", 1}, Case{"", 1}, Case{"many", 1}, Case{"+", 1},
                        Case{"99999999999999999999", 1}}) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    PoolsWorkspace ws;
    // Declared after ws, so it is destroyed first and the two overrides of the same variable
    // unwind in reverse order.
    EnvOverride max("SORBEL_MAX_CONCURRENT_RUNS", c.value);
    EXPECT_EQ(load_resource_pools(ws.dir.path()), (PoolCapacities{{"default", c.capacity}}));
  }
}

TEST(ResourcePools, NamedFileAndWorkspaceFile) {
  PoolsWorkspace ws;
  write_file(ws.dir / "named.json",
             R"({"a": {"maxConcurrentRuns": 4}, "b": {"maxConcurrentRuns": 2, "note": "x"}})");
  ws.workspace_pools(R"({"a": {"maxConcurrentRuns": 2}, "c": {"maxConcurrentRuns": 5}})");
  {
    // The workspace lowers a, and cannot add c.
    EnvOverride named("SORBEL_POOLS_FILE", (ws.dir / "named.json").string());
    PoolCapacities caps = load_resource_pools(ws.dir.path());
    // a is the smaller of 4 and 2. The default pool is added with 1 because neither file nor
    // variable sets it.
    EXPECT_EQ(caps, (PoolCapacities{{"a", 2}, {"b", 2}, {"default", 1}}));
    // A name that is unknown or empty falls back to the default pool, so a run always has a pool
    // to wait in.
    EXPECT_EQ(pool_name_or_default(caps, "c"), "default");
    EXPECT_EQ(pool_name_or_default(caps, "  b "), "b");
    EXPECT_EQ(pool_name_or_default(caps, ""), "default");
  }
  {
    // A blank variable is unset; a broken named file leaves the workspace file to decide.
    for (const char* value : {"   ", "/nonexistent/pools.json"}) {
      EnvOverride named("SORBEL_POOLS_FILE", std::string(value));
      // With no named file in force, the workspace may define c itself, which it could not do
      // above.
      EXPECT_EQ(load_resource_pools(ws.dir.path()), (PoolCapacities{{"a", 2}, {"c", 5}, {"default", 1}}));
    }
  }
  // A file's "default" wins over the variable; 0 reads as 1; the later duplicate wins.
  ws.workspace_pools(R"({"default": {"maxConcurrentRuns": 6}, "x": {"maxConcurrentRuns": 0},
                         "y": {"maxConcurrentRuns": 1}, "y": {"maxConcurrentRuns": 7}})");
  EnvOverride max("SORBEL_MAX_CONCURRENT_RUNS", "2");
  EXPECT_EQ(load_resource_pools(ws.dir.path()), (PoolCapacities{{"default", 6}, {"x", 1}, {"y", 7}}));
}

TEST(ResourcePools, MalformedFilesCountAsAbsent) {
  ScratchDir dir;
  const auto path = dir / "p.json";
  // A negative number makes the file malformed, whereas the 0 in the test above is accepted and
  // raised to 1 on loading.
  for (const char* text : {R"({"a": {"maxConcurrentRuns": 1}} trailing)", R"([1])",
                           R"({"a": {}})", R"({"a": {"maxConcurrentRuns": -1}})",
                           R"({"a": {"maxConcurrentRuns": 1.5}})", R"({"a": 3})", "{\"a\xff\": 1}",
                           "{"}) {
    SCOPED_TRACE(text);
    write_file(path, text);
    EXPECT_EQ(read_pools_file(path), std::nullopt);
  }
  // A directory in place of the file also reads as absent.
  EXPECT_EQ(read_pools_file(dir.path()), std::nullopt);
  write_file(path, R"({"a": {"maxConcurrentRuns": 3}})");
  EXPECT_EQ(read_pools_file(path), (std::map<std::string, PoolSpec>{{"a", PoolSpec{3}}}));
}

TEST(ResourcePools, SlotsAreHeldReleasedAndWaitedFor) {
  PoolTable table = build_pool_table({{"default", 1}, {"w", 2}});
  auto first = acquire_pool_slot(table, "nope");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->pool_name, "default");
  // The pair is free slots, then capacity.
  EXPECT_EQ(pool_free_slots(*first->pool), (std::pair<std::uint64_t, std::uint64_t>{0, 1}));

  // A second run of the full pool waits until the first gives its slot back.
  auto second = std::async(std::launch::async, [&] { return acquire_pool_slot(table, "default"); });
  EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout);
  // The release must come before second.get(), which would otherwise wait forever.
  release_pool_slot(*first->pool);
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  auto got = second.get();
  ASSERT_TRUE(got);
  // The measured wait starts when the other thread gets going, a little after the 200 ms above
  // begin, so the bound leaves 50 ms of slack.
  EXPECT_GE(got->queue_ms, 150u);

  // Other pools are not held up.
  auto w = acquire_pool_slot(table, " w ");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->pool_name, "w");
  std::vector<PoolStatus> listed = list_pools(table);
  // Sorted by name so that the checks do not depend on the order list_pools gives.
  std::sort(listed.begin(), listed.end(), [](auto& a, auto& b) { return a.name < b.name; });
  ASSERT_EQ(listed.size(), 2u);
  // The default pool is full again, since the second run now holds its only slot. One of the two
  // slots of w is taken.
  EXPECT_EQ(listed[0].free, 0u);
  EXPECT_EQ(listed[1].free, 1u);
  EXPECT_EQ(listed[1].capacity, 2u);
}

TEST(ResourcePools, AStoppedRunGivesUpItsWait) {
  PoolTable table = build_pool_table({{"default", 1}});
  auto held = acquire_pool_slot(table, "");
  ASSERT_TRUE(held);
  std::atomic<bool> stop{false};
  // Only this run is given a stop flag. The plain one can finish its wait only by getting a slot.
  auto cancelled = std::async(std::launch::async, [&] { return acquire_pool_slot(table, "", &stop); });
  auto plain = std::async(std::launch::async, [&] { return acquire_pool_slot(table, ""); });
  EXPECT_EQ(cancelled.wait_for(100ms), std::future_status::timeout);
  // The slot is still held here, so the empty result below can come only from the flag.
  stop = true;
  ASSERT_EQ(cancelled.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(cancelled.get(), std::nullopt);
  // The run that gave up took nothing: the one still waiting gets the slot when it comes back.
  release_pool_slot(*held->pool);
  ASSERT_EQ(plain.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(plain.get());
}

}  // namespace
}  // namespace sorbel
