#pragma once
// Resource pools: how many pipeline runs of one pool a long-lived process executes at once.
// Capacities come from a pools file (`SORBEL_POOLS_FILE`, which the workspace's
// `.sorbel/pools.json` may only lower) and, for "default", from `SORBEL_MAX_CONCURRENT_RUNS`.
// The one-off headless run takes no slot; it only names its pool in the receipt.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace sorbel {

// One entry of a pools file: {"maxConcurrentRuns": N}; other keys are ignored.
struct PoolSpec {
  std::uint64_t max_concurrent_runs = 1;
  bool operator==(const PoolSpec&) const = default;
};

// Pool name -> capacity (at least 1); always holds "default".
using PoolCapacities = std::map<std::string, std::uint64_t>;

// One pool's slots.
class Pool {
 public:
  explicit Pool(std::uint64_t capacity) : free_(capacity), capacity_(capacity) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  std::uint64_t capacity() const { return capacity_; }

 private:
  friend struct PoolAccess;
  std::mutex mu_;
  std::uint64_t free_;
  const std::uint64_t capacity_;
  std::condition_variable returned_;
};

// Built once from capacities and never changed: a reference to one of its pools stays valid as
// long as the table lives.
class PoolTable {
 public:
  explicit PoolTable(PoolCapacities capacities);
  const PoolCapacities& capacities() const { return capacities_; }
  Pool* find(const std::string& name) const;
  const std::unordered_map<std::string, std::unique_ptr<Pool>>& pools() const { return pools_; }

 private:
  std::unordered_map<std::string, std::unique_ptr<Pool>> pools_;
  PoolCapacities capacities_;
};

// What a run holds while it executes.
struct PoolSlot {
  std::string pool_name;
  Pool* pool = nullptr;
  std::uint64_t queue_ms = 0;  // how long the run waited for the slot
};

// A pool as the console's metrics show it.
struct PoolStatus {
  std::string name;
  std::uint64_t free = 0;
  std::uint64_t capacity = 0;
};

// The pools of a file; none when it is missing, unreadable, larger than 1 MiB, not UTF-8, not
// one JSON object, or when an entry lacks an unsigned whole `maxConcurrentRuns`.
std::optional<std::map<std::string, PoolSpec>> read_pools_file(const std::filesystem::path& path);

// The capacities of this process: the file `SORBEL_POOLS_FILE` names (each pool lowered by
// the workspace file where it names the pool too), else the workspace's `.sorbel/pools.json`,
// else none; 0 reads as 1; "default" added from `SORBEL_MAX_CONCURRENT_RUNS` (1 when unset,
// unreadable or 0) unless a file set it.
PoolCapacities load_resource_pools(const std::filesystem::path& workspace);

// The keys a pool's entry in a pools file is read for.
std::vector<std::string_view> pool_entry_keys();

PoolTable build_pool_table(PoolCapacities capacities);
PoolTable load_pool_table(const std::filesystem::path& workspace);

// The requested name trimmed when it names a configured pool; otherwise "default".
std::string pool_name_or_default(const PoolCapacities& capacities, std::string_view requested);

Pool* find_pool(const PoolTable& table, const std::string& name);

// Waits for a free slot of the resolved pool and takes it. With `cancel`, a wait that is still
// going when the flag is raised gives up and returns none, so that a stopped run never stays
// parked behind another; without it, the wait ends only with a slot.
std::optional<PoolSlot> acquire_pool_slot(const PoolTable& table, std::string_view requested,
                                          const std::atomic<bool>* cancel = nullptr);
// Gives one slot back; a waiting run takes it.
void release_pool_slot(Pool& pool);
// (free, capacity), free read under the pool's lock.
std::pair<std::uint64_t, std::uint64_t> pool_free_slots(Pool& pool);
std::vector<PoolStatus> list_pools(const PoolTable& table);

}  // namespace sorbel
