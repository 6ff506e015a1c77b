// src.db2 over psqlODBC: 1,000,000 rows of 5 columns read from a private PostgreSQL server into
// the run database (ODBC block fetch, the staging file and the typed load), against
// psql -c "\copy (...) to '/dev/null'" on the same query. Target: at least a quarter of psql's
// rows per second. A measurement, not a test: it never fails on a missed target. Needs the
// PostgreSQL server binaries (pg_config --bindir) and the odbc-postgresql driver.
//
//   odbc_source_bench [ROWS] [RUNS]      (defaults 1000000 and 3)

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/bench_timing.h"
#include "engine/connectors/databases/odbc/stages.h"
#include "engine/exec/engine_context.h"
#include "tests/support/private_postgres.h"

using namespace sorbel;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::atol(argv[1]) : 1000000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  testing_pg::PrivatePostgres server;
  std::string why = server.start();
  if (why == "skip") {
    std::fprintf(stderr, "bench: PostgreSQL server binaries not found (pg_config --bindir)\n");
    return 2;
  }
  if (!why.empty()) {
    std::fprintf(stderr, "bench: %s\n", why.c_str());
    return 1;
  }
  struct Stop {
    testing_pg::PrivatePostgres& s;
    ~Stop() { s.stop(); }
  } stop{server};

  std::string made = server.try_sql(
      "CREATE TABLE bench AS SELECT g AS id, g * 7 AS amount, ('name ' || g)::varchar(40) AS name, "
      "(DATE '2024-01-01' + (g % 365)) AS day, round((g % 1000)::numeric / 7, 2)::numeric(10,2) AS price "
      "FROM generate_series(1, " + std::to_string(rows) + ") g");
  if (!made.empty()) {
    std::fprintf(stderr, "bench: %s\n", made.c_str());
    return 1;
  }
  const std::string query = "SELECT id, amount, name, day, price FROM bench";

  fs::path work = fs::temp_directory_path() / ("sorbel-odbc-bench-" + std::to_string(::getpid()));
  fs::create_directories(work);
  EngineContext ctx = new_run_handle(fs::path(SORBEL_BIN_DIR) / "duckdb");
  const std::string db = (work / "run.duckdb").string();
  PlanStage stage;
  JsonValue settings(Json{{"node_id", "bench_rows"},
                          {"connection_string", "Driver=/usr/lib/x86_64-linux-gnu/odbc/psqlodbcw.so;Servername=127.0.0.1;Port=" +
                                                    std::to_string(server.port()) + ";Database=postgres;UID=postgres;UseDeclareFetch=1;Fetch=5000;"},
                          {"query", query},
                          {"batch_size", 5000}});
  std::string summary;
  auto odbc = bench::time_it(runs, [&] {
    NativeCall call{ctx, db, {}, stage, settings, "bench_rows", nullptr, nullptr, nullptr};
    auto r = run_db2_source(call);
    summary = r ? *r : "failed: " + r.error().message();
  });

  const std::string psql = (fs::path(testing_pg::pg_server_bindir()) / "psql").string();
  auto copy = bench::time_it(runs, [&] {
    e2e::run_program(psql, {"-h", "127.0.0.1", "-p", std::to_string(server.port()), "-U", "postgres", "-d", "postgres",
                            "-c", "\\copy (" + query + ") to '/dev/null'"},
                     work);
  });
  fs::remove_all(work);

  const double odbc_rps = rows / (odbc.best_ms / 1000.0);
  const double psql_rps = rows / (copy.best_ms / 1000.0);
  std::printf("%s\n", summary.c_str());
  std::printf("src.db2 over psqlODBC: best %.0f ms (%.0f rows/s), mean %.0f ms\n", odbc.best_ms, odbc_rps, odbc.mean_ms);
  std::printf("psql \\copy to /dev/null: best %.0f ms (%.0f rows/s), mean %.0f ms\n", copy.best_ms, psql_rps, copy.mean_ms);
  std::printf("ratio %.2f of psql's rows/s (target at least 0.25): %s\n", odbc_rps / psql_rps,
              odbc_rps * 4 >= psql_rps ? "met" : "MISSED");
  return 0;
}
