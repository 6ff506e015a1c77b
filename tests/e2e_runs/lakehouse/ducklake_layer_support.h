#pragma once
// The fixture of the DuckLake layer's run tests: the real runner, with DuckDB's extensions out of
// reach so that the engine's own layer runs every DuckLake node, on a catalog in each of the three
// hosts the layer reaches (a DuckDB file, a SQLite file, a database of a private PostgreSQL
// server), read back with the host's own client (the duckdb program, sqlite3, psql). Each test
// gets a catalog of its own: a file of its folder, or a database created for it.
//
//   TYPED_TEST(LakeRun, ...) { this->run_pipeline(...); EXPECT_EQ(this->q("SELECT ..."), "1|2\n"); }

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/e2e/e2e_support.h"
#include "tests/support/layer_run_fixture.h"

namespace sorbel::testing_lake {

enum class LakeHost { DuckDb, Sqlite, Postgres };

struct DuckDbHost {
  static constexpr LakeHost kHost = LakeHost::DuckDb;
  static constexpr testing_layer::LayerPeer kPeer = testing_layer::LayerPeer::Sqlite;
};
struct SqliteHost {
  static constexpr LakeHost kHost = LakeHost::Sqlite;
  static constexpr testing_layer::LayerPeer kPeer = testing_layer::LayerPeer::Sqlite;
};
struct PostgresHost {
  static constexpr LakeHost kHost = LakeHost::Postgres;
  static constexpr testing_layer::LayerPeer kPeer = testing_layer::LayerPeer::Postgres;
};

inline std::string host_name(LakeHost h) {
  return h == LakeHost::DuckDb ? "duckdb" : h == LakeHost::Sqlite ? "sqlite" : "postgres";
}

template <class H>
class LakeRun : public testing_layer::LayerRunTest<H::kPeer> {
 protected:
  static constexpr LakeHost kHost = H::kHost;

  void SetUp() override {
    testing_layer::LayerRunTest<H::kPeer>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    if constexpr (H::kHost == LakeHost::Postgres) {
      static std::atomic<int> next{0};
      database_ = fmt::format("lake_{}_{}", ::getpid(), next++);
      this->sql(fmt::format("CREATE DATABASE {}", database_));
    }
  }

  // The node's "path": the catalog.
  std::string catalog() const {
    if constexpr (H::kHost == LakeHost::DuckDb) return "lake.ducklake";
    if constexpr (H::kHost == LakeHost::Sqlite) return "sqlite:lake.sqlite";
    return fmt::format("postgres:host=127.0.0.1 port={} user=postgres dbname={}", this->port(), database_);
  }
  // The folder of the data files (absolute, ending in "/").
  std::string data_root() const { return (this->dir_.path() / "data").string() + "/"; }
  // How many Parquet files lie below the data folder.
  std::uint64_t data_files_on_disk() const {
    std::uint64_t n = 0;
    std::error_code ec;
    if (!std::filesystem::exists(data_root(), ec)) return 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(data_root()))
      n += e.is_regular_file() && e.path().extension() == ".parquet";
    return n;
  }
  // The catalog members of a node's properties (a JSON object's members).
  std::string lake_props() const {
    return fmt::format(R"("path": "{}", "dataPath": "{}")", catalog(), data_root());
  }

  // The host client's rows of `query` over the catalog: values joined by "|", a line per row,
  // as each client prints them. Queries keep to integers and texts, which all three print alike.
  std::string q(const std::string& query) {
    e2e::ProcResult r;
    if constexpr (H::kHost == LakeHost::DuckDb) {
      r = e2e::run_program(e2e::duckdb_bin(),
                           {":memory:", "-noheader", "-list", "-c", "ATTACH 'lake.ducklake' AS m (READ_ONLY); USE m; " + query},
                           this->dir_.path(), this->env_);
    } else if constexpr (H::kHost == LakeHost::Sqlite) {
      r = e2e::run_program("/usr/bin/sqlite3", {"-batch", "-bail", "-list", "lake.sqlite", query}, this->dir_.path(), this->env_);
    } else {
      r = e2e::run_program(this->postgres().psql_bin(),
                           {"-h", "127.0.0.1", "-p", std::to_string(this->port()), "-U", "postgres", "-d", database_, "-X",
                            "-A", "-t", "-v", "ON_ERROR_STOP=1", "-c", query},
                           this->dir_.path(), this->env_);
    }
    EXPECT_EQ(r.code, 0) << query << "\n" << r.err;
    return r.out;
  }
  // Runs statements on the catalog with the host's client (a hand-made catalog).
  void exec(const std::string& statements) {
    e2e::ProcResult r;
    if constexpr (H::kHost == LakeHost::DuckDb) {
      r = e2e::run_program(e2e::duckdb_bin(), {"lake.ducklake", "-c", statements}, this->dir_.path(), this->env_);
    } else if constexpr (H::kHost == LakeHost::Sqlite) {
      r = e2e::run_program("/usr/bin/sqlite3", {"-batch", "-bail", "lake.sqlite", statements}, this->dir_.path(), this->env_);
    } else {
      r = e2e::run_program(this->postgres().psql_bin(),
                           {"-h", "127.0.0.1", "-p", std::to_string(this->port()), "-U", "postgres", "-d", database_, "-X",
                            "-q", "-v", "ON_ERROR_STOP=1", "-c", statements},
                           this->dir_.path(), this->env_);
    }
    ASSERT_EQ(r.code, 0) << r.err;
  }
  // A DuckDB query of the test's folder (writing the Parquet files of a hand-made catalog, or
  // reading a CSV a run wrote): the rows as the duckdb program's list mode prints them.
  std::string duckdb(const std::string& sql) {
    e2e::ProcResult r =
        e2e::run_program(e2e::duckdb_bin(), {":memory:", "-noheader", "-list", "-c", sql}, this->dir_.path(), this->env_);
    EXPECT_EQ(r.code, 0) << sql << "\n" << r.err;
    return r.out;
  }

  std::string database_;
};

using LakeHosts = testing::Types<DuckDbHost, SqliteHost, PostgresHost>;

struct LakeHostNames {
  template <class T>
  static std::string GetName(int) {
    return host_name(T::kHost);
  }
};

// A CSV file's header, then its rows in sorted order: a read of a table keeps no order of its
// rows, so the rows are compared as a set.
inline std::string lake_sorted_csv(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (lines.size() > 1) std::sort(lines.begin() + 1, lines.end());
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

}  // namespace sorbel::testing_lake
