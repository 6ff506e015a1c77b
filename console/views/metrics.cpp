#include "console/views/metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string_view>
#include <vector>

#include "engine/records/run_metrics.h"

namespace sorbel {

namespace {

void append_console_gauge(std::string& out, std::string_view name, std::string_view help,
                          std::uint64_t value) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} gauge\n{} {}\n", name, help, name,
                 name, value);
}

std::int64_t console_metrics_now_ms() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms < 0 ? 0 : ms;
}

}  // namespace

std::string render_console_gauges(ConsoleServerState& state, std::int64_t now_ms) {
  std::vector<PoolStatus> pools;
  if (state.pools) pools = list_pools(*state.pools);
  std::stable_sort(pools.begin(), pools.end(),
                   [](const PoolStatus& a, const PoolStatus& b) { return a.name < b.name; });
  std::uint64_t in_flight = 0, total = 0, free = 0;
  for (const PoolStatus& pool : pools) {
    // A free count above the capacity would be a fault elsewhere; it must not wrap around here.
    in_flight += pool.capacity > pool.free ? pool.capacity - pool.free : 0;
    total += pool.capacity;
    free += pool.free;
  }
  std::uint64_t running = 0, tracked = 0;
  {
    std::lock_guard lock(state.running_pipelines.mu);
    running = state.running_pipelines.value.size();
  }
  {
    std::lock_guard lock(state.async_runs.mu);
    tracked = state.async_runs.value.size();
  }
  const std::int64_t last_tick = state.last_tick_ms.load();
  const std::uint64_t since_tick =
      now_ms > last_tick ? static_cast<std::uint64_t>(now_ms - last_tick) / 1000 : 0;

  std::string out;
  append_console_gauge(out, "sorbel_runs_in_flight", "Run slots in use right now.", in_flight);
  append_console_gauge(out, "sorbel_pipelines_running",
                       "Distinct pipelines with at least one run in flight.", running);
  append_console_gauge(out, "sorbel_run_permits_total", "Run slots across every pool.", total);
  append_console_gauge(out, "sorbel_run_permits_free",
                       "Slots available. Zero for any length of time means runs are queueing.", free);
  append_console_gauge(out, "sorbel_runs_tracked",
                       "Async runs this process is still holding, finished or not.", tracked);
  append_console_gauge(out, "sorbel_scheduler_seconds_since_tick",
                       "Seconds since the scheduler last ticked. Growing past a few tick intervals "
                       "means no schedule is firing.",
                       since_tick);
  out += "# HELP sorbel_pool_permits_total Run slots in this pool.\n"
         "# TYPE sorbel_pool_permits_total gauge\n";
  for (const PoolStatus& pool : pools)
    fmt::format_to(std::back_inserter(out), "sorbel_pool_permits_total{{pool=\"{}\"}} {}\n",
                   escape_prometheus_label(pool.name), pool.capacity);
  out += "# HELP sorbel_pool_permits_free Slots free in this pool. Zero for any length of time means "
         "runs are queueing here.\n"
         "# TYPE sorbel_pool_permits_free gauge\n";
  for (const PoolStatus& pool : pools)
    fmt::format_to(std::back_inserter(out), "sorbel_pool_permits_free{{pool=\"{}\"}} {}\n",
                   escape_prometheus_label(pool.name), pool.free);
  return out;
}

std::string render_console_metrics(ConsoleServerState& state, std::int64_t now_ms) {
  std::string out;
  if (auto history = render_prometheus_metrics(state.workspace)) out = std::move(*history);
  out += render_console_gauges(state, now_ms);
  return out;
}

ConsoleResponse metrics_view(const ConsoleRequest&, ConsoleServerState& state) {
  return make_response("200 OK", "text/plain; version=0.0.4; charset=utf-8",
                       render_console_metrics(state, console_metrics_now_ms()));
}

}  // namespace sorbel
