// The MongoDB sink's memory and speed: relations of 100,000 and then 800,000 rows of six columns
// sent by run_mongodb_sink (batches of 1,000, up to six in flight) into the loopback fake server
// of tests/support/mongo_fake.h, which counts the documents and keeps none. Target: the peak
// memory of this process does not grow with the relation (the sink streams its staged file and
// holds at most seven batches). Also prints rows per second. Prints, never fails.

#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "engine/connectors/services/services_connectors.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/engine_context.h"
#include "tests/support/mongo_fake.h"
#include "tests/support/native_stage_call.h"

namespace fs = std::filesystem;
using namespace sorbel;

namespace {

double peak_rss_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace

int main() {
  register_service_connectors();
  testing_peers::MongoFake fake(testing_peers::MongoFake::Options{.page_size = 1000, .keep_documents = false});
  const fs::path dir = fs::temp_directory_path() / fmt::format("sorbel-mongo-bench-{}", ::getpid());
  fs::create_directories(dir);
  const std::string database = (dir / "run.duckdb").string();
  EngineContext ctx = new_run_handle(fs::path(SORBEL_BIN_DIR) / "duckdb");
  fmt::print("mongo_sink_bench: rows, seconds, rows/s, peak RSS of this process (MiB)\n");
  for (int rows : {100000, 800000}) {
    auto made = run_duckdb_cli(
        ctx, database,
        fmt::format("CREATE OR REPLACE TABLE up AS SELECT range AS id, 'name ' || range AS name, range * 0.5 AS score, "
                    "range % 2 = 0 AS flag, DATE '2024-01-01' + (range % 365)::INTEGER AS day, [range, range + 1] AS "
                    "pair FROM range({})",
                    rows),
        false);
    if (!made) {
      fmt::print("mongo_sink_bench: {}\n", made.error().display());
      break;
    }
    const Json settings = {{"relation", "up"},       {"uri", fake.uri()},        {"database", "bench"},
                           {"collection", "rows"},   {"mode", "insert"},         {"conflict_columns", Json::array()},
                           {"delete_value", "delete"}, {"delete_column", nullptr}, {"batch_size", 1000}};
    const std::size_t before = fake.inserted();
    const auto t0 = std::chrono::steady_clock::now();
    auto r = testing_support::call_native_kind(ctx, database, "run_mongodb_sink", settings, "sink");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!r) {
      fmt::print("mongo_sink_bench: {}\n", r.error().display());
      break;
    }
    const std::size_t sent = fake.inserted() - before;
    fmt::print("  {:>7} rows  {:6.2f} s  {:>9.0f} rows/s  peak {:.1f} MiB  ({} received)\n", rows, seconds,
               rows / seconds, peak_rss_mib(), sent);
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return 0;
}
