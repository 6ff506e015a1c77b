/*
 * Works out how many runs each named pool may execute at once and hands out the slots.
 * load_resource_pools merges the files and environment into capacities, and a PoolTable turns
 * these into Pool objects whose free counters are shared between threads. acquire_pool_slot
 * resolves a name, waits on that pool's condition variable and lowers the counter;
 * release_pool_slot raises it and wakes the waiters. The counter is touched only through
 * PoolAccess and under the pool's mutex.
 */
#include "engine/orchestration/resource_pools.h"
#include "engine/base/text.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "engine/base/files/file_text.h"
#include "engine/base/unicode_chars.h"
#include "engine/base/utf8.h"

namespace sorbel {

namespace fs = std::filesystem;

// The one place that touches a pool's counter.
struct PoolAccess {
  static std::mutex& lock(Pool& p) { return p.mu_; }
  static std::uint64_t& free(Pool& p) { return p.free_; }
  static std::condition_variable& returned(Pool& p) { return p.returned_; }
};

namespace {

constexpr std::uintmax_t kMaxPoolsFileBytes = 1u << 20;
// Raising the cancel flag does not signal the condition variable, so a cancellable waiter wakes at
// this interval to look at it.
constexpr auto kCancelPoll = std::chrono::milliseconds(50);

// A value that is not valid UTF-8 counts as unset.
std::optional<std::string> env_unicode(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || !is_valid_utf8(raw)) return std::nullopt;
  return std::string(raw);
}


}  // namespace

PoolTable::PoolTable(PoolCapacities capacities) : capacities_(std::move(capacities)) {
  for (auto& [name, capacity] : capacities_) {
    // Changed through the reference, so capacities_ and the Pool agree. A pool of 0 would never
    // have a slot to give and would block its runs for good.
    if (capacity == 0) capacity = 1;
    pools_.emplace(name, std::make_unique<Pool>(capacity));
  }
}

Pool* PoolTable::find(const std::string& name) const {
  auto it = pools_.find(name);
  return it == pools_.end() ? nullptr : it->second.get();
}

std::optional<std::map<std::string, PoolSpec>> read_pools_file(const fs::path& path) {
  struct stat st {};
  // Type and size are checked before reading, so a directory, a pipe or an oversized file is never
  // opened here.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uintmax_t>(st.st_size) > kMaxPoolsFileBytes)
    return std::nullopt;
  auto text = read_utf8_text_file(path);
  if (!text) return std::nullopt;
  // Duplicate names: the parser keeps the later entry. Trailing text fails the parse.
  nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  std::map<std::string, PoolSpec> out;
  for (const auto& [name, spec] : doc.items()) {
    if (!spec.is_object()) return std::nullopt;
    auto n = spec.find("maxConcurrentRuns");
    // One bad entry rejects the whole file. Values such as -1, 2.0 or "2" are not unsigned whole
    // numbers.
    if (n == spec.end() || !n->is_number_unsigned()) return std::nullopt;
    out[name] = PoolSpec{n->get<std::uint64_t>()};
  }
  return out;
}

PoolCapacities load_resource_pools(const fs::path& workspace) {
  std::optional<std::map<std::string, PoolSpec>> named;
  // When the variable is blank, or its file cannot be used, named stays empty and the workspace
  // file decides alone.
  if (auto file = env_unicode("SORBEL_POOLS_FILE"); file && !trim_unicode(*file).empty())
    named = read_pools_file(*file);
  auto local = read_pools_file(workspace / ".sorbel" / "pools.json");

  PoolCapacities out;
  if (named) {
    // The workspace may lower a pool the named file sets; never raise it or add one.
    for (const auto& [name, spec] : *named) {
      std::uint64_t capacity = spec.max_concurrent_runs;
      // With 4 in the named file, a workspace value of 2 gives 2, 8 leaves 4, and 0 gives 0, which
      // becomes 1 below.
      if (local)
        if (auto it = local->find(name); it != local->end())
          capacity = std::min(capacity, it->second.max_concurrent_runs);
      out[name] = capacity;
    }
  } else if (local) {
    for (const auto& [name, spec] : *local) out[name] = spec.max_concurrent_runs;
  }
  for (auto& [name, capacity] : out)
    if (capacity == 0) capacity = 1;
  if (!out.contains("default")) {
    std::uint64_t capacity = 1;
    if (auto text = env_unicode("SORBEL_MAX_CONCURRENT_RUNS"))
      if (auto n = parse_unsigned_decimal(trim_unicode(*text)); n && *n > 0) capacity = *n;
    out["default"] = capacity;
  }
  return out;
}

PoolTable build_pool_table(PoolCapacities capacities) { return PoolTable(std::move(capacities)); }

PoolTable load_pool_table(const fs::path& workspace) {
  return build_pool_table(load_resource_pools(workspace));
}

std::string pool_name_or_default(const PoolCapacities& capacities, std::string_view requested) {
  std::string name(trim_unicode(requested));
  if (!name.empty() && capacities.contains(name)) return name;
  return "default";
}

Pool* find_pool(const PoolTable& table, const std::string& name) { return table.find(name); }

std::optional<PoolSlot> acquire_pool_slot(const PoolTable& table, std::string_view requested,
                                          const std::atomic<bool>* cancel) {
  std::string name = pool_name_or_default(table.capacities(), requested);
  Pool* pool = table.find(name);
  if (pool == nullptr) {
    name = "default";
    pool = table.find(name);
  }
  if (pool == nullptr) {
    std::fputs("the default pool always exists\n", stderr);
    std::abort();
  }
  // Taken before the lock, so the reported wait includes time spent contending for the mutex.
  const auto start = std::chrono::steady_clock::now();
  {
    std::unique_lock lock(PoolAccess::lock(*pool));
    std::uint64_t& free = PoolAccess::free(*pool);
    // The count is checked again after each wake-up: a release wakes all waiters, but only one can
    // take the slot. The lock is held from this check to the decrement.
    while (free == 0) {
      if (cancel == nullptr) {
        PoolAccess::returned(*pool).wait(lock);
        continue;
      }
      // The flag is read only while no slot is free; a run that finds one gets it even if the flag
      // is already raised.
      if (cancel->load()) return std::nullopt;
      PoolAccess::returned(*pool).wait_for(lock, kCancelPoll);
    }
    --free;
  }
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  // The slot does not return itself: its holder must call release_pool_slot on this pool exactly
  // once.
  return PoolSlot{name, pool, static_cast<std::uint64_t>(waited.count())};
}

void release_pool_slot(Pool& pool) {
  {
    std::lock_guard lock(PoolAccess::lock(pool));
    ++PoolAccess::free(pool);
  }
  // Every waiter looks: one that gave up on a cancel must not swallow the only wake-up.
  PoolAccess::returned(pool).notify_all();
}

std::pair<std::uint64_t, std::uint64_t> pool_free_slots(Pool& pool) {
  std::lock_guard lock(PoolAccess::lock(pool));
  return {PoolAccess::free(pool), pool.capacity()};
}

// Each pool is locked in turn, so the numbers are not one common snapshot, and the order follows
// the hash map.
std::vector<PoolStatus> list_pools(const PoolTable& table) {
  std::vector<PoolStatus> out;
  for (const auto& [name, pool] : table.pools()) {
    auto [free, capacity] = pool_free_slots(*pool);
    out.push_back({name, free, capacity});
  }
  return out;
}

// Must be kept in step with the key that read_pools_file looks up.
std::vector<std::string_view> pool_entry_keys() { return {"maxConcurrentRuns"}; }

}  // namespace sorbel
