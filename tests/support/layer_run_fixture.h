#pragma once
// The fixture of the database layer's run tests: the peer (a private PostgreSQL or MariaDB server,
// started on the first test that needs it and kept for the rest of the test program, or SQLite
// files in the test's folder), a scratch folder where the real runner runs pipelines with DuckDB's
// extensions out of reach (HOME is the folder, downloads off), so that the engine's own layer runs
// them, and the peer's own client (psql, mariadb, sqlite3) reading back what a run wrote.
//
//   class PostgresLayerRun : public testing_layer::LayerRunTest<testing_layer::LayerPeer::Postgres> {};
//   TEST_F(PostgresLayerRun, ...) { sql("CREATE TABLE t ..."); run("src.postgres", props(...), ...); psql(...); }

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tests/e2e/e2e_support.h"
#include "tests/support/private_mariadb.h"
#include "tests/support/private_postgres.h"
#include "tests/support/source_sink_pipeline.h"

namespace sorbel::testing_layer {

enum class LayerPeer { Postgres, MariaDb, Sqlite };

// The database every MariaDB test works in.
inline constexpr const char* kMariaDbDatabase = "shop";

// The servers of this test program, each started on first use and stopped when the program ends.
struct LayerPeerServers {
  testing_pg::PrivatePostgres postgres;
  testing_mariadb::PrivateMariaDb mariadb;
  std::optional<std::string> postgres_state, mariadb_state;  // set once started: empty, "skip" or why not
};

inline LayerPeerServers& layer_peer_servers() {
  static LayerPeerServers servers;
  return servers;
}

// Empty when `peer` is there to use, "skip" when its server is not installed, else why it could
// not start. SQLite needs no server.
inline const std::string& layer_peer_state(LayerPeer peer) {
  static const std::string none;
  LayerPeerServers& s = layer_peer_servers();
  if (peer == LayerPeer::Postgres) {
    if (!s.postgres_state) s.postgres_state = s.postgres.start();
    return *s.postgres_state;
  }
  if (peer == LayerPeer::MariaDb) {
    if (!s.mariadb_state) {
      s.mariadb_state = s.mariadb.start();
      if (s.mariadb_state->empty()) s.mariadb_state = s.mariadb.try_sql(fmt::format("CREATE DATABASE {}", kMariaDbDatabase));
    }
    return *s.mariadb_state;
  }
  return none;
}

// A decimal's text without the zeros its scale pads it with: psql prints each unconstrained
// numeric at its own scale, DuckDB every value of a column at the column's.
inline std::string plain_decimals(const std::string& text) {
  std::string out;
  std::string number;
  auto flush = [&] {
    if (number.find('.') != std::string::npos) {
      while (number.back() == '0') number.pop_back();
      if (number.back() == '.') number.pop_back();
    }
    out += number;
    number.clear();
  };
  for (char c : text) {
    if ((c >= '0' && c <= '9') || c == '.') {
      number += c;
      continue;
    }
    flush();
    out += c;
  }
  flush();
  return out;
}

template <LayerPeer P>
class LayerRunTest : public testing::Test {
 protected:
  static constexpr LayerPeer kPeer = P;

  void SetUp() override {
    const std::string& state = layer_peer_state(P);
    if (state == "skip") GTEST_SKIP() << (P == LayerPeer::Postgres ? "PostgreSQL server binaries not found (pg_config --bindir)"
                                                                  : "MariaDB server not installed");
    ASSERT_TRUE(state.empty()) << state;
  }

  static testing_pg::PrivatePostgres& postgres() { return layer_peer_servers().postgres; }
  static testing_mariadb::PrivateMariaDb& mariadb_server() { return layer_peer_servers().mariadb; }
  // The server's port (0 for SQLite).
  static int port() {
    if constexpr (P == LayerPeer::Postgres) return postgres().port();
    if constexpr (P == LayerPeer::MariaDb) return mariadb_server().port();
    return 0;
  }

  // The database a test works in unless it names another.
  static std::string default_database() { return P == LayerPeer::Postgres ? "postgres" : kMariaDbDatabase; }

  // A node's connection properties, as the members of a JSON object: the server on `port` as
  // `user` (the server's own superuser when empty), with a password when one is given, in
  // `database` (the test database when empty).
  static std::string connection(int port, const std::string& user = "", const std::string& password = "",
                                const std::string& database = "") {
    const bool pg = P == LayerPeer::Postgres;
    std::string out = fmt::format(R"("host": "127.0.0.1", "port": {}, "database": "{}", "username": "{}")", port,
                                  database.empty() ? default_database() : database,
                                  user.empty() ? (pg ? "postgres" : "root") : user);
    if (!password.empty()) out += fmt::format(R"(, "password": "{}")", password);
    return out;
  }
  // A node's properties: the connection to this program's server (in `database`, else the test
  // database), then `extra` (JSON members).
  static std::string props(const std::string& extra, const std::string& database = "") {
    return "{" + connection(port(), "", "", database) + ", " + extra + "}";
  }

  // Runs `pipeline` (a document's text, saved as `file` in the test's folder) with the runner.
  e2e::ProcResult run_pipeline(const std::string& pipeline, const std::string& file = "p.json") {
    e2e::write_text(dir_.path() / file, pipeline);
    return e2e::run_runner({"--pipeline", file}, dir_.path(), env_);
  }
  // Runs the pipeline of one source node "src" feeding one sink node "out".
  e2e::ProcResult run(const std::string& src, const std::string& src_props, const std::string& snk,
                      const std::string& snk_props) {
    return run_pipeline(testing_util::source_to_sink_pipeline(src, src_props, snk, snk_props));
  }

  // Runs the pipeline of each (folder, pipeline) at once, each folder of the test's folder a
  // workspace of its own holding in.duckdb with table t made by its select (kDuckdbSourceTable
  // reads it); how each run ended, in order (each waited for at most 120 s).
  std::vector<e2e::ProcResult> run_together(const std::vector<std::pair<std::string, std::string>>& runs,
                                            const std::vector<std::string>& selects) {
    std::vector<std::unique_ptr<e2e::BackgroundProgram>> started;
    for (std::size_t i = 0; i < runs.size(); ++i) {
      const std::filesystem::path folder = dir_.path() / runs[i].first;
      std::filesystem::create_directories(folder);
      std::error_code ec;
      std::filesystem::remove(folder / "in.duckdb", ec);
      e2e::ProcResult made =
          e2e::run_program(e2e::duckdb_bin(), {"in.duckdb", "-c", "CREATE TABLE t AS " + selects[i]}, folder, env_);
      EXPECT_EQ(made.code, 0) << made.err;
      e2e::write_text(folder / "p.json", runs[i].second);
    }
    for (const auto& run : runs) {
      const std::filesystem::path folder = dir_.path() / run.first;
      started.push_back(std::make_unique<e2e::BackgroundProgram>(e2e::runner_bin(), std::vector<std::string>{"--pipeline", "p.json"},
                                                                 folder, env_, folder / "run.out", folder / "run.err"));
    }
    std::vector<e2e::ProcResult> out;
    for (auto& run : started) {
      auto ended = run->wait_for(std::chrono::seconds(120));
      EXPECT_TRUE(ended);
      out.push_back(ended.value_or(e2e::ProcResult{}));
    }
    return out;
  }

  // Runs `pipeline` (saved as p.json) in the background and stops it with SIGTERM once `reached`
  // holds (looked at for 60 s): how the runner ended, or none when `reached` never held (a failure
  // is added) or the runner did not end within 30 s of its stop.
  std::optional<e2e::ProcResult> run_stopped_when(const std::string& pipeline, const std::function<bool()>& reached) {
    e2e::write_text(dir_.path() / "p.json", pipeline);
    e2e::BackgroundProgram run(e2e::runner_bin(), {"--pipeline", "p.json"}, dir_.path(), env_, dir_.path() / "run.out",
                               dir_.path() / "run.err");
    if (!run.started()) {
      ADD_FAILURE() << "the runner did not start";
      return std::nullopt;
    }
    if (!e2e::wait_until(reached, std::chrono::seconds(60))) {
      ADD_FAILURE() << "the run never reached the point to stop it at: " << e2e::read_text(dir_.path() / "run.out");
      return std::nullopt;
    }
    if (!run.signal(SIGTERM)) ADD_FAILURE() << "the runner could not be signalled";
    auto ended = run.wait_for(std::chrono::seconds(30));
    if (!ended) ADD_FAILURE() << "the runner did not end after its stop";
    return ended;
  }

  // Runs statements on the server through its client library (MariaDB: in `database`, else the
  // test database).
  void sql(const std::string& statements, const std::string& database = "") {
    if constexpr (P == LayerPeer::Postgres) {
      ASSERT_EQ(postgres().try_sql(statements), "");
    } else if constexpr (P == LayerPeer::MariaDb) {
      ASSERT_EQ(mariadb_server().try_sql(statements, database.empty() ? kMariaDbDatabase : database), "");
    }
  }

  // psql's own text of a query's rows: unaligned, without headers, "|" between values.
  std::string psql(const std::string& query) {
    e2e::ProcResult r = e2e::run_program(postgres().psql_bin(), {"-h", "127.0.0.1", "-p", std::to_string(port()), "-U",
                                                           "postgres", "-d", "postgres", "-X", "-A", "-t", "-c", query},
                                         dir_.path(), env_);
    EXPECT_EQ(r.code, 0) << r.err;
    return r.out;
  }
  // The mariadb client's own text of a query's rows (--batch: tab-separated, no headers), in
  // utf8mb4, over `database` (else the test database).
  std::string mariadb(const std::string& query, const std::string& database = "") {
    e2e::ProcResult r = e2e::run_program(
        "/usr/bin/mariadb",
        {"--no-defaults", "-h", "127.0.0.1", "-P", std::to_string(port()), "-u", "root", "--default-character-set=utf8mb4",
         "--batch", "--skip-column-names", "-e", query, database.empty() ? kMariaDbDatabase : database},
        dir_.path(), env_);
    EXPECT_EQ(r.code, 0) << r.err;
    return r.out;
  }
  // The sqlite3 client's own text of statements over a file of the test's folder: values quoted
  // as SQL literals, so that a text '1' and an integer 1 differ.
  std::string sqlite3(const std::string& file, const std::string& statements) {
    e2e::ProcResult r =
        e2e::run_program("/usr/bin/sqlite3", {"-batch", "-bail", "-quote", file, statements}, dir_.path(), env_);
    EXPECT_EQ(r.code, 0) << r.err;
    return r.out;
  }
  // A DuckDB file "in.duckdb" in the test's folder holding table t made by `select`, for a
  // src.duckdb node of kDuckdbSourceTable to read.
  static constexpr const char* kDuckdbSourceTable = R"({"database": "in.duckdb", "tableName": "t"})";
  void duckdb_source(const std::string& select) {
    std::error_code ec;
    std::filesystem::remove(dir_.path() / "in.duckdb", ec);
    e2e::ProcResult r = e2e::run_program(e2e::duckdb_bin(), {"in.duckdb", "-c", "CREATE TABLE t AS " + select},
                                         dir_.path(), env_);
    ASSERT_EQ(r.code, 0) << r.err;
  }
  // A query, as JSON, over the DuckDB file "out.duckdb" of the test's folder, attached as o.
  std::string duck(const std::string& query) {
    e2e::ProcResult r = e2e::run_program(
        e2e::duckdb_bin(), {":memory:", "-json", "-c", "ATTACH 'out.duckdb' AS o (READ_ONLY); " + query}, dir_.path(),
        env_);
    EXPECT_EQ(r.code, 0) << r.err;
    return r.out;
  }

  e2e::TempDir dir_;
  e2e::EnvChanges env_{{"SORBEL_WORKSPACE", std::nullopt},
                       {"SORBEL_EXTENSION_DOWNLOADS", std::nullopt},
                       {"PGPASSWORD", std::nullopt},
                       {"HOME", dir_.path().string()},
                       {"XDG_CACHE_HOME", e2e::runs_cache_home()}};
};

}  // namespace sorbel::testing_layer
