// The ClickHouse sink against a private clickhouse-server: 1,000,000 rows of five columns sent
// by run_clickhouse_sink (batches of 10,000), next to curl posting the same rows as one NDJSON
// body. Target: the sink reaches at least half of curl's rows per second. Prints, never fails.

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "engine/base/json/value.h"
#include "engine/connectors/databases/clickhouse/connector.h"
#include "engine/connectors/databases/databases_connectors.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/engine_context.h"
#include "engine/exec/loop/native.h"
#include "engine/plan/plan_stage.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/private_clickhouse.h"

namespace fs = std::filesystem;
using namespace sorbel;

namespace {

constexpr int kRows = 1000000;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  testing_clickhouse::PrivateClickHouse ch;
  std::string why = ch.start();
  if (!why.empty()) {
    fmt::print("clickhouse_sink_bench: no server ({})\n", why);
    return 0;
  }
  const fs::path dir = fs::temp_directory_path() / fmt::format("sorbel-ch-bench-{}", ::getpid());
  fs::create_directories(dir);
  const std::string database = (dir / "run.duckdb").string();
  EngineContext ctx = new_run_handle(fs::path(SORBEL_BIN_DIR) / "duckdb");
  const fs::path ndjson = dir / "rows.ndjson";
  auto made = run_duckdb_cli(ctx, database,
                             fmt::format("CREATE TABLE up AS SELECT range AS id, 'name ' || range AS name, range * 0.5 AS "
                                         "score, range % 2 = 0 AS flag, DATE '2024-01-01' + (range % 365)::INTEGER AS day "
                                         "FROM range({}); COPY up TO '{}' (FORMAT json);",
                                         kRows, ndjson.string()),
                             false);
  if (!made) {
    fmt::print("clickhouse_sink_bench: {}\n", made.error().display());
    return 0;
  }
  const std::string create = "CREATE TABLE default.{} (id Int64, name String, score Float64, flag UInt8, day Date) ENGINE = Memory";
  ch.query(fmt::format(fmt::runtime(create), "by_curl"));
  ch.query(fmt::format(fmt::runtime(create), "by_sink"));

  auto t0 = std::chrono::steady_clock::now();
  e2e::ProcResult posted = e2e::run_program(
      "/usr/bin/curl",
      {"-sS", "-H", std::string("X-ClickHouse-User: ") + testing_clickhouse::PrivateClickHouse::kUser, "-H",
       std::string("X-ClickHouse-Key: ") + testing_clickhouse::PrivateClickHouse::kPassword, "-H",
       "Content-Type: application/x-ndjson", "--data-binary", "@" + ndjson.string(),
       ch.url() + "/?query=INSERT%20INTO%20default.by_curl%20FORMAT%20JSONEachRow"},
      dir);
  const double curl_s = seconds_since(t0);

  register_database_connectors();
  Json settings{{"relation", "up"},
                {"endpoint", ch.url()},
                {"table", "by_sink"},
                {"database", "default"},
                {"user", testing_clickhouse::PrivateClickHouse::kUser},
                {"password", testing_clickhouse::PrivateClickHouse::kPassword},
                {"batch_size", 10000}};
  JsonValue boxed(settings);
  PlanStage stage;
  stage.node_id = "sink";
  NativeCall call{ctx, database, {}, stage, boxed, "sink", nullptr, nullptr, nullptr};
  t0 = std::chrono::steady_clock::now();
  auto sent = native_executor(*find_native_kind("run_clickhouse_sink"))(call);
  const double sink_s = seconds_since(t0);

  // Where the sink's time goes: the upstream read through DuckDB and the split into row lines.
  t0 = std::chrono::steady_clock::now();
  auto output = run_duckdb_cli(ctx, database, "SELECT * FROM up;", true);
  const double read_s = seconds_since(t0);
  t0 = std::chrono::steady_clock::now();
  auto lines = clickhouse_row_lines(output ? *output : std::string());
  const double split_s = seconds_since(t0);
  fmt::print("of which DuckDB read {:.2f} s, row lines {:.2f} s ({} rows)\n", read_s, split_s,
             lines ? lines->size() : 0);
  fmt::print("curl one NDJSON POST: {:.2f} s ({:.0f} rows/s) {}\n", curl_s, kRows / curl_s,
             posted.code == 0 && posted.out.empty() ? "ok" : posted.out + posted.err);
  fmt::print("run_clickhouse_sink:  {:.2f} s ({:.0f} rows/s) {}\n", sink_s, kRows / sink_s,
             sent ? *sent : sent.error().display());
  fmt::print("rows landed: curl {} sink {}", ch.query("SELECT count() FROM default.by_curl"),
             ch.query("SELECT count() FROM default.by_sink"));
  fmt::print("sink / curl rows per second: {:.2f} (target at least 0.50)\n", curl_s / sink_s);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
