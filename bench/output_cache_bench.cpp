// Benchmark: the stage output cache's restore path (input fingerprint query, entry lookup and
// the restore into the run database) against running the stage itself. The fingerprint reads
// the input relation inside DuckDB only, so a hit should cost well under the stage it replaces.
// A measurement, not a test: it never fails on a missed target.
//
//   build/bench/output_cache_bench DUCKDB [ROWS] [ITERATIONS]   (defaults 2000000, 5)

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/exec/duckdb/driver.h"
#include "engine/exec/loop/output_cache.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace sorbel;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DUCKDB [ROWS] [ITERATIONS]\n", argv[0]);
    return 2;
  }
  fs::path duckdb = argv[1];
  long rows = argc > 2 ? std::atol(argv[2]) : 2000000;
  int iterations = argc > 3 ? std::atoi(argv[3]) : 5;

  std::string tmpl = (fs::temp_directory_path() / "sorbel-cache-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 2;
  fs::path work = tmpl;
  ::setenv("SORBEL_WORKSPACE", work.c_str(), 1);
  ::unsetenv("SORBEL_NO_CACHE");
  std::string db = (work / "run.duckdb").string();

  auto setup = run_duckdb_sql(
      duckdb, db,
      "CREATE TABLE src AS SELECT i AS id, 'customer-' || (i % 1000) AS customer, "
      "md5(i::VARCHAR) AS payload FROM range(" + std::to_string(rows) + ") t(i);");
  if (!setup) {
    std::fprintf(stderr, "bench: %s\n", setup.error().display().c_str());
    return 2;
  }
  // Stands in for an expensive stage (a document reader or a code step): string work per row.
  const std::string stage_sql =
      "CREATE OR REPLACE TABLE n1 AS SELECT id, upper(customer) AS c, "
      "regexp_replace(payload, '[0-9]', '#', 'g') AS p, md5(payload || customer) AS h FROM src;";

  PlanStage stage;
  stage.node_id = "n1";
  stage.component_id = "src.xml";
  stage.cache_output = true;
  stage.cache_key = std::string(64, 'c');
  stage.cache_input = "src";
  EngineContext ctx = new_run_handle(duckdb);

  // Fill the cache once.
  std::map<std::string, std::string> keys;
  std::optional<OutputCacheKey> key;
  outcache_try_restore(ctx, db, stage, std::string("bench"), keys, key);
  if (!key || !run_duckdb_sql(duckdb, db, stage_sql)) return 2;
  outcache_store_stage(ctx, db, stage, *key);

  double run_total = 0, restore_total = 0, key_total = 0;
  for (int i = 0; i < iterations; ++i) {
    auto t0 = Clock::now();
    (void)run_duckdb_sql(duckdb, db, stage_sql);
    run_total += ms_since(t0);

    auto t1 = Clock::now();
    (void)outcache_key(ctx, db, stage, std::string("bench"));
    key_total += ms_since(t1);

    auto t2 = Clock::now();
    std::optional<OutputCacheKey> k;
    auto summary = outcache_try_restore(ctx, db, stage, std::string("bench"), keys, k);
    restore_total += ms_since(t2);
    if (!summary) std::fprintf(stderr, "bench: restore missed\n");
  }
  std::printf("rows: %ld, iterations: %d\n", rows, iterations);
  std::printf("run the stage:            %8.1f ms\n", run_total / iterations);
  std::printf("key only (fingerprint):   %8.1f ms\n", key_total / iterations);
  std::printf("restore (key + restore):  %8.1f ms\n", restore_total / iterations);
  std::printf("restore / run:            %8.2f\n", restore_total / run_total);
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
