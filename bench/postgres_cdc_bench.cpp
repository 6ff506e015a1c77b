// Postgres change capture against the server's own decoding: 100,000 inserts in one
// transaction, delivered by src.postgres.cdc in one batch (slot statements, pgoutput decoding,
// the staging file and the typed load into the run database), against
// SELECT count(*) FROM pg_logical_slot_peek_binary_changes(...) on the same slot. Target: at
// most 2x. A measurement, not a test: it never fails on a missed target. Needs the PostgreSQL
// server binaries (pg_config --bindir).
//
//   postgres_cdc_bench [ROWS] [RUNS]      (defaults 100000 and 3)

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/connectors/databases/postgres/cdc.h"
#include "tests/support/private_postgres.h"

using namespace sorbel;
namespace fs = std::filesystem;

namespace {

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::atol(argv[1]) : 100000;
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

  fs::path work = fs::temp_directory_path() / ("sorbel-cdc-bench-" + std::to_string(::getpid()));
  fs::create_directories(work / "ws");
  ::chmod(work.c_str(), 0700);
  ::setenv("SORBEL_WORKSPACE", (work / "ws").c_str(), 1);

  PostgresCdcSpec spec;
  spec.node_id = "chg";
  spec.schema = "public";
  spec.table = "orders";
  spec.slot_name = "bench_slot";
  spec.publication = "bench_pub";
  spec.batch_size = static_cast<std::uint64_t>(rows);
  spec.conninfo = server.conninfo();
  EngineContext ctx = new_run_handle(fs::path(SORBEL_BIN_DIR) / "duckdb");
  const std::string database = (work / "run.duckdb").string();

  std::string failed = server.try_sql("CREATE TABLE orders (id integer PRIMARY KEY, note text, amount numeric(10,2))");
  PendingState pending;
  auto created = run_postgres_cdc(ctx, database, spec, std::nullopt, pending);
  if (!failed.empty() || !created) {
    std::fprintf(stderr, "bench: setup failed: %s%s\n", failed.c_str(), created ? "" : created.error().message().c_str());
    fs::remove_all(work);
    return 1;
  }
  failed = server.try_sql("INSERT INTO orders SELECT g, 'order number ' || g, g * 1.25 FROM generate_series(1, " +
                          std::to_string(rows) + ") g");
  if (!failed.empty()) {
    std::fprintf(stderr, "bench: %s\n", failed.c_str());
    return 1;
  }

  // Nothing is consumed by either side (both peek, and no state is committed), so every run
  // sees the same changes.
  const std::string peek =
      "SELECT count(*) FROM pg_logical_slot_peek_binary_changes('bench_slot', NULL, " + std::to_string(rows) +
      ", 'proto_version', '1', 'publication_names', 'bench_pub')";
  double best_server = 1e18, best_cdc = 1e18;
  std::string summary;
  for (int r = 0; r < runs; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    std::string count = server.scalar(peek);
    best_server = std::min(best_server, ms_since(t0));
    if (r == 0) std::printf("server peek: %s messages\n", count.c_str());

    PendingState p;
    auto t1 = std::chrono::steady_clock::now();
    auto done = run_postgres_cdc(ctx, database, spec, std::nullopt, p);
    best_cdc = std::min(best_cdc, ms_since(t1));
    if (!done) {
      std::fprintf(stderr, "bench: run failed: %s\n", done.error().message().c_str());
      return 1;
    }
    summary = *done;
  }
  std::printf("%s\n", summary.c_str());
  std::printf("server peek (count only): %.1f ms\n", best_server);
  std::printf("src.postgres.cdc batch  : %.1f ms\n", best_cdc);
  std::printf("ratio: %.2fx (target at most 2x)\n", best_cdc / best_server);
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
