// The spill over ROWS rows of the common kinds (an id, a double, a text, an integer of either
// sign), held as values and given as JSON texts: the time to write the staging file and the
// time DuckDB takes to land it, medians of RUNS runs. The numbers of each column are recorded as
// the rows are written, so that numbers a double does not hold land with every digit; this
// measures what that costs the rows that hold none.
// A measurement, not a test: it never fails.
//
//   spill_rows_bench [ROWS] [RUNS] [PART]   (defaults 1000000, 3, both; PART values or texts runs one)
//
// With SPILL_BENCH_SHORT set, the doubles are short decimals (n + 0.125, n/2), else about a third
// of them take 16 or 17 digits.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "engine/exec/spill/spill.h"

using namespace sorbel;
namespace fs = std::filesystem;

namespace {

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::atol(argv[1]) : 1000000;
  const int runs = std::max(1, argc > 2 ? std::atoi(argv[2]) : 3);
  const std::string part = argc > 3 ? argv[3] : "both";
  const fs::path work = fs::temp_directory_path() / ("sorbel-spill-bench-" + std::to_string(::getpid()));
  fs::create_directories(work);
  const fs::path duckdb = fs::path(SORBEL_BIN_DIR) / "duckdb";
  const fs::path database = work / "run.duckdb";

  std::vector<Json> values;
  std::vector<std::string> texts;
  values.reserve(static_cast<std::size_t>(rows));
  texts.reserve(static_cast<std::size_t>(rows));
  for (long i = 0; i < rows; ++i) {
    Json row = {{"id", i}, {"x", static_cast<double>(i) * (std::getenv("SPILL_BENCH_SHORT") ? 0.5 : 0.37) + 0.125}, {"name", fmt::format("name {}", i % 977)},
                {"d", (i % 2 ? -1 : 1) * (i % 1000)}};
    texts.push_back(json_to_compact(row));  // doubles in their shortest form, as most services write them
    values.push_back(std::move(row));
  }

  for (const bool as_text : {false, true}) {
    if (part == (as_text ? "values" : "texts")) continue;
    std::vector<double> write_ms, land_ms;
    for (int run = 0; run < runs; ++run) {
      auto spill = spill_create("bench", std::nullopt, work);
      if (!spill) {
        std::fprintf(stderr, "bench: %s\n", spill.error().display().c_str());
        return 1;
      }
      auto start = std::chrono::steady_clock::now();
      for (long i = 0; i < rows; ++i) {
        auto pushed = as_text ? spill_push_row_text(*spill, texts[static_cast<std::size_t>(i)])
                              : spill_push_row(*spill, values[static_cast<std::size_t>(i)]);
        if (!pushed) {
          std::fprintf(stderr, "bench: %s\n", pushed.error().display().c_str());
          return 1;
        }
      }
      write_ms.push_back(ms_since(start));
      start = std::chrono::steady_clock::now();
      if (auto landed = spill_finish_into_table(std::move(*spill), duckdb, database, "t"); !landed) {
        std::fprintf(stderr, "bench: %s\n", landed.error().display().c_str());
        return 1;
      }
      land_ms.push_back(ms_since(start));
    }
    std::printf("%s: %ld rows, write %.0f ms, land %.0f ms (medians of %d)\n", as_text ? "row texts" : "row values",
                rows, median(write_ms), median(land_ms), runs);
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
