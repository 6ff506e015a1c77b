// Benchmark: how long load_or_build_catalog takes when the saved catalog is current, over a
// workspace of 500 pipeline files in 20 folders (plus skipped folders it must not enter). The
// current path reads catalog.json and fingerprints the files from a listing and their
// metadata alone, so it should stay under 50 ms. A fresh build (every file read) is timed for
// comparison. A measurement, not a test: it never fails on a missed target.
//
//   build/bench/asset_catalog_bench [ITERATIONS]     (default 50)

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/lineage/asset_catalog.h"
#include "bench/bench_timing.h"

namespace {

namespace fs = std::filesystem;

constexpr int kPipelines = 500;
constexpr int kFolders = 20;

using sorbel::bench::Timing;
using sorbel::bench::time_it;

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A pipeline of a source, two transforms and two sinks, in the shape the editor writes; each
// reads the previous pipeline's output so that the catalog has shared assets.
std::string pipeline_text(int i) {
  auto node = [](const std::string& id, const std::string& component, const std::string& props,
                 int x) {
    return "{\"id\":\"" + id + "\",\"type\":\"default\",\"position\":{\"x\":" + std::to_string(x) +
           ",\"y\":0},\"data\":{\"label\":\"" + id + "\",\"componentId\":\"" + component +
           "\",\"properties\":" + props +
           ",\"schema\":[{\"name\":\"id\",\"type\":\"BIGINT\"},{\"name\":\"amount\",\"type\":\"DOUBLE\"}]}}";
  };
  const std::string in = "/lake/stage" + std::to_string(i) + ".parquet";
  const std::string out = "/lake/stage" + std::to_string(i + 1) + ".parquet";
  return "{\"formatVersion\":1,\"name\":\"pipeline " + std::to_string(i) + "\",\"nodes\":[" +
         node("src", "src.parquet", "{\"path\":\"" + in + "\"}", 0) + "," +
         node("keep", "xf.filter", "{\"predicate\":\"amount > 10\"}", 1) + "," +
         node("pick", "xf.select", "{\"columns\":\"id, amount\"}", 2) + "," +
         node("out", "snk.parquet", "{\"path\":\"" + out + "\"}", 3) + "," +
         node("copy", "snk.postgres", "{\"host\":\"db\",\"port\":5432,\"database\":\"sales\","
              "\"schema\":\"public\",\"table\":\"t" + std::to_string(i) + "\"}", 4) +
         "],\"edges\":[{\"id\":\"e1\",\"source\":\"src\",\"target\":\"keep\"},"
         "{\"id\":\"e2\",\"source\":\"keep\",\"target\":\"pick\"},"
         "{\"id\":\"e3\",\"source\":\"pick\",\"target\":\"out\"},"
         "{\"id\":\"e4\",\"source\":\"pick\",\"target\":\"copy\"}]}";
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  std::random_device rd;
  const fs::path ws = fs::temp_directory_path() /
                      ("sorbel-catalog-bench-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
  for (int i = 0; i < kPipelines; ++i) {
    write_file(ws / ("team" + std::to_string(i % kFolders)) / ("p" + std::to_string(i) + ".json"),
               pipeline_text(i));
  }
  // What the walk must pass over: run histories, logs, a dependency tree.
  for (int i = 0; i < 200; ++i) {
    write_file(ws / "runs" / ("p" + std::to_string(i) + ".json"), "[]");
    write_file(ws / "node_modules" / "pkg" / ("m" + std::to_string(i) + ".json"), "{}");
  }
  auto built = sorbel::build_asset_catalog(ws);
  if (!built) {
    std::fprintf(stderr, "asset_catalog_bench: build failed: %s\n", built.error().c_str());
    return 2;
  }
  std::size_t catalog_bytes = fs::file_size(sorbel::catalog_path(ws));

  bool stayed_current = true;
  Timing current = time_it(iterations, [&] {
    auto c = sorbel::load_or_build_catalog(ws);
    stayed_current = stayed_current && c && c->pipelines.size() == static_cast<std::size_t>(kPipelines);
  });
  Timing fingerprint = time_it(iterations, [&] { (void)sorbel::catalog_built_from(ws); });
  Timing rebuild = time_it(std::max(1, iterations / 10), [&] { (void)sorbel::build_asset_catalog(ws); });

  std::printf("workspace            : %d pipeline files in %d folders, catalog.json %zu bytes\n",
              kPipelines, kFolders, catalog_bytes);
  std::printf("load_or_build (current): mean %.2f ms, best %.2f ms over %d runs (target < 50 ms) %s%s\n",
              current.mean_ms, current.best_ms, iterations, current.mean_ms < 50 ? "met" : "MISSED",
              stayed_current ? "" : " (the catalog was not served whole)");
  std::printf("  of which fingerprint : mean %.2f ms\n", fingerprint.mean_ms);
  std::printf("full build           : mean %.2f ms (for comparison)\n", rebuild.mean_ms);

  std::error_code ec;
  fs::remove_all(ws, ec);
  return 0;
}
