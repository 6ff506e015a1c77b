// Backfill overhead: a backfill of 50 day slices with maxConcurrent 1 against 50 plain managed
// runs of the same pipeline with the same parameters, in fresh workspaces. The difference per
// slice is what the slice pool adds: claiming and recording under the store lock (each a load
// and a save of the record), the reuse lookup over the workspace's backfills, the events.
// Target: at most 50 ms per slice. Prints the figures; never fails on a missed target.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "engine/doc/doc_reader.h"
#include "engine/incremental/backfill_slices.h"
#include "engine/incremental/managed_run.h"
#include "engine/incremental/partition_plan.h"
#include "engine/orchestration/resource_pools.h"

using namespace sorbel;
namespace fs = std::filesystem;

namespace {

const char* kPipeline = R"({"parameters": {"window_start": {"default": "x"},
   "window_end": {"default": "y"}, "partition_key": {"default": "k"}},
 "partition": {"type": "time", "cadence": "day"},
 "nodes": [
  {"id": "src", "type": "source", "position": {"x": 0, "y": 0},
   "data": {"label": "In", "componentId": "src.csv", "properties": {"path": "in.csv"}}},
  {"id": "out", "type": "sink", "position": {"x": 1, "y": 0},
   "data": {"label": "Out", "componentId": "snk.csv", "properties": {"path": "out-${partition_key}.csv"}}}],
 "edges": [{"id": "e1", "source": "src", "target": "out"}]})";

fs::path fresh_workspace(const char* tag) {
  std::random_device rd;
  fs::path ws = fs::temp_directory_path() /
                (std::string("sorbel-bfbench-") + tag + "-" + std::to_string(rd()));
  fs::create_directories(ws);
  std::ofstream(ws / "in.csv") << "id,v\n1,a\n2,b\n3,c\n";
  std::ofstream(ws / "daily.json") << kPipeline;
  return ws;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  const fs::path duckdb = fs::path(SORBEL_BIN_DIR) / "duckdb";
  const fs::path cwd = fs::current_path();
  constexpr int kSlices = 50;

  // 50 plain managed runs, one per day, each with the day's parameters.
  fs::path plain_ws = fresh_workspace("plain");
  fs::current_path(plain_ws);
  auto planned = create_partition_backfill(plain_ws, "daily.json", "2024-01-01", "2024-02-19", 1,
                                           std::nullopt);
  if (!planned || planned->partitions.size() != kSlices) {
    std::fprintf(stderr, "planning failed\n");
    return 0;
  }
  PoolTable pools = load_pool_table(plain_ws);
  auto t0 = std::chrono::steady_clock::now();
  int failed = 0;
  for (const auto& slice : planned->partitions) {
    auto doc = parse_pipeline_doc(kPipeline);
    auto run = run_pipeline_managed(plain_ws, duckdb, PrepareStep{}, std::move(*doc), "daily.json",
                                    "daily", planned->id, slice, std::nullopt, &pools, "partition");
    failed += run.completed ? 0 : 1;
  }
  const double plain_ms = ms_since(t0);

  // The same 50 days as one backfill through the slice pool.
  fs::path bf_ws = fresh_workspace("backfill");
  fs::current_path(bf_ws);
  auto record = create_partition_backfill(bf_ws, "daily.json", "2024-01-01", "2024-02-19", 1,
                                          std::nullopt);
  t0 = std::chrono::steady_clock::now();
  Backfill done = run_pipeline_slices(bf_ws, duckdb, std::move(*record), false, PrepareStep{},
                                      [](const SliceEvent&) {});
  const double bf_ms = ms_since(t0);
  int bf_failed = 0;
  for (const auto& s : done.partitions) bf_failed += s.state == PartitionState::Succeeded ? 0 : 1;

  fs::current_path(cwd);
  std::error_code ec;
  fs::remove_all(plain_ws, ec);
  fs::remove_all(bf_ws, ec);

  const double per_slice = (bf_ms - plain_ms) / kSlices;
  std::printf("plain managed runs : %d in %.1f ms (%.2f ms each, %d failed)\n", kSlices, plain_ms,
              plain_ms / kSlices, failed);
  std::printf("backfill slices    : %d in %.1f ms (%.2f ms each, %d not succeeded)\n", kSlices,
              bf_ms, bf_ms / kSlices, bf_failed);
  std::printf("overhead per slice : %.2f ms (target <= 50 ms) %s\n", per_slice,
              per_slice <= 50.0 ? "OK" : "MISSED");
  return 0;
}
