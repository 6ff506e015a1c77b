// Benchmark: how long one parse of the embedded component catalog into capability entries
// takes. Every catalog command pays it once, so it should stay under 10 ms. Also what a small
// run pays instead: the first lookups of its three components (csv -> filter -> parquet), which
// read those components' objects alone; a few milliseconds at most in every build type. A
// measurement, not a test: it never fails on a missed target.
//
//   build/bench/catalog_bench [ITERATIONS]     (default 50)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/doc/catalog.h"
#include "engine/readers/catalog_entries.h"
#include "engine/base/json/text.h"
#include "bench/bench_timing.h"

namespace {


using sorbel::bench::Timing;
using sorbel::bench::time_it;

// The catalog's components repeated until the text is at least `bytes` long, so that the
// figure for the full-size catalog can be read while its content is still being written.
std::string scaled_catalog(std::size_t bytes) {
  auto doc = sorbel::parse_json_text(sorbel::component_catalog_text());
  if (!doc || !(*doc)["components"].is_array() || (*doc)["components"].empty()) return {};
  const sorbel::Json base = (*doc)["components"];
  sorbel::Json scaled = *doc;
  std::string text = sorbel::json_to_compact(scaled);
  while (text.size() < bytes) {
    for (const auto& c : base) scaled["components"].push_back(c);
    scaled["componentCount"] = scaled["components"].size();
    text = sorbel::json_to_compact(scaled);
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  const auto text = sorbel::component_catalog_text();
  // Looked up first, while nothing is kept yet: later lookups of the same ids return the kept
  // entries and cost nothing worth timing.
  const auto t0 = std::chrono::steady_clock::now();
  std::size_t found = 0;
  for (const char* id : {"src.csv", "xf.filter", "snk.parquet"}) found += sorbel::find_catalog_entry(id) != nullptr;
  const double lookup_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  std::size_t count = 0;
  Timing lean = time_it(iterations, [&] {
    auto entries = sorbel::load_component_catalog();
    count = entries ? entries->size() : 0;
  });
  Timing tree = time_it(std::max(1, iterations / 5), [&] { (void)sorbel::parse_json_text(text); });

  std::printf("catalog text         : %zu bytes, %zu components\n", text.size(), count);
  std::printf("load_component_catalog: mean %.2f ms, best %.2f ms over %d runs (target < 10 ms) %s\n",
              lean.mean_ms, lean.best_ms, iterations, lean.mean_ms < 10 ? "met" : "MISSED");
  std::printf("full tree parse      : mean %.2f ms (for comparison)\n", tree.mean_ms);
  std::printf("first lookup of %zu components of a small run: %.2f ms, once (target < 3 ms) %s\n", found,
              lookup_ms, lookup_ms < 3 ? "met" : "MISSED");

  constexpr std::size_t kFullSize = 2'000'000;
  if (text.size() < kFullSize * 9 / 10) {
    std::string big = scaled_catalog(kFullSize);
    if (!big.empty()) {
      std::size_t big_count = 0;
      Timing scaled = time_it(iterations, [&] {
        auto entries = sorbel::parse_component_catalog(big);
        big_count = entries ? entries->size() : 0;
      });
      std::printf("scaled to full size  : %zu bytes, %zu components: mean %.2f ms, best %.2f ms %s\n",
                  big.size(), big_count, scaled.mean_ms, scaled.best_ms, scaled.mean_ms < 10 ? "met" : "MISSED");
    }
  }
  return 0;
}
