// Benchmark: identity transforms of many rows in JavaScript and WebAssembly against the frame
// alone (reading the upstream rows out of the run database and landing them again, with no
// work between). Target: each step at most 2x the frame. A measurement, not a test: it never
// fails on a missed target.
//
//   build/bench/code_identity_bench DUCKDB [ROWS] [ITERATIONS]   (defaults 1000000, 3)

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "engine/base/sql/text.h"
#include "engine/code/js/transform.h"
#include "engine/code/wasm_transform.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/engine_context.h"
#include "engine/exec/spill/spill.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char* kEchoWat =
    "(module (memory (export \"memory\") 1)"
    " (func (export \"transform\") (param $p i32) (param $n i32) (result i64)"
    "  (i64.or (i64.shl (i64.extend_i32_u (local.get $p)) (i64.const 32)) (i64.extend_i32_u (local.get $n)))))";

// Times one run in milliseconds and keeps the best in `best`; false when the run failed.
bool keep_best(double& best, const std::function<sorbel::Result<std::string>()>& run) {
  auto start = Clock::now();
  auto done = run();
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!done) {
    std::fprintf(stderr, "failed: %s\n", done.error().message().c_str());
    return false;
  }
  best = best < 0 ? ms : std::min(best, ms);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace sorbel;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DUCKDB [ROWS] [ITERATIONS]\n", argv[0]);
    return 2;
  }
  long rows = argc > 2 ? std::atol(argv[2]) : 1000000;
  int iterations = argc > 3 ? std::atoi(argv[3]) : 3;
  std::string tmpl = (fs::temp_directory_path() / "sorbel-code-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 2;
  fs::path work = tmpl;
  std::string db = (work / "run.duckdb").string();
  EngineContext ctx = new_run_handle(argv[1]);
  auto setup = run_duckdb_sql(ctx.duckdb_bin, db,
                              fmt::format("CREATE TABLE src AS SELECT i AS id, 'row-' || i AS text, i * 0.5 AS score "
                                          "FROM range({}) t(i);",
                                          rows));
  if (!setup) {
    std::fprintf(stderr, "setup failed: %s\n", setup.error().message().c_str());
    return 1;
  }

  WasmStepSpec wasm;
  wasm.node_id = "out";
  wasm.upstream = "src";
  wasm.module = kEchoWat;
  WasmStepSpec wasm_reused = wasm;
  wasm_reused.reuse_instance = true;
  // Round robin, so that a slower machine moment or a grown database file hits every variant.
  double frame = -1, js = -1, wasm_fresh = -1, wasm_kept = -1;
  for (int i = 0; i < iterations; ++i) {
    bool ok = keep_best(frame, [&]() -> Result<std::string> {
      TRY_ASSIGN(std::vector<JsonValue> read, duckdb_query_json_rows(ctx, db, "SELECT * FROM \"src\";"));
      TRY(spill_rows_to_table(ctx.duckdb_bin, db, "out", read, std::nullopt, ctx.cancel.get()));
      return std::string("frame");
    });
    ok = ok && keep_best(js, [&] {
      return run_js_transform(ctx, db, CodeStepSpec{"out", "src", "function transform(r) { return r; }"});
    });
    ok = ok && keep_best(wasm_fresh, [&] { return run_wasm_transform(ctx, db, wasm); });
    ok = ok && keep_best(wasm_kept, [&] { return run_wasm_transform(ctx, db, wasm_reused); });
    if (!ok) return 1;
  }

  std::printf("rows: %ld (best of %d)\n", rows, iterations);
  std::printf("frame alone:                %9.0f ms\n", frame);
  std::printf("javascript identity:        %9.0f ms  (%.2fx the frame, target <= 2x)\n", js, js / frame);
  std::printf("wasm identity (fresh):      %9.0f ms  (%.2fx the frame, target <= 2x)\n", wasm_fresh, wasm_fresh / frame);
  std::printf("wasm identity (reused):     %9.0f ms  (%.2fx the frame)\n", wasm_kept, wasm_kept / frame);
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
