// The one key rule of every upsert and merge sink, through the real runner into each peer, read
// back with the peer's own client: a batch that repeats a key or holds a NULL key fails naming
// the key and leaves the table as it was, and keys that differ only by case, accents or trailing
// spaces stay apart, as DuckDB holds them apart, run after run.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/e2e/e2e_support.h"
#include "tests/e2e_runs/lakehouse/ducklake_layer_support.h"
#include "tests/support/layer_run_fixture.h"

namespace sorbel::e2e {
namespace {

using testing_layer::LayerPeer;
using testing_layer::LayerRunTest;

// A batch of rows (a DuckDB select with key column k, value n and a delete flag op) and what the
// sink must make of it: the fragments of its failure, or none when it writes.
struct UpsertKeyBatch {
  std::string name;
  std::string select;
  std::vector<std::string> refused;
};

// Keys that are two to DuckDB and one under a collation that folds case or accents or pads
// trailing spaces.
constexpr const char* kFoldedKeys =
    "SELECT * FROM (VALUES ('aB3x', 1, 'upsert'), ('Ab3X', 2, 'upsert'), ('résumé', 3, 'upsert'), "
    "('resume', 4, 'upsert'), ('pad', 5, 'upsert'), ('pad ', 6, 'upsert')) v(k, n, op)";
// The rows of kFoldedKeys as "k|n" lines in n's order.
constexpr const char* kFoldedRows = "aB3x|1\nAb3X|2\nrésumé|3\nresume|4\npad|5\npad |6\n";

const std::vector<UpsertKeyBatch>& upsert_key_batches() {
  static const std::vector<UpsertKeyBatch> batches = {
      {"repeated key",
       "SELECT * FROM (VALUES ('k1', 1, 'upsert'), ('k2', 2, 'upsert'), ('k1', 3, 'upsert')) v(k, n, op)",
       {"Out (out)", "repeat the key k = \"k1\" in 2 rows"}},
      {"NULL key", "SELECT * FROM (VALUES ('k1', 1, 'upsert'), (NULL, 2, 'upsert')) v(k, n, op)",
       {"Out (out)", "hold NULL in key column k"}},
      // A delete flag on a NULL key deleted nothing and the row was added again on every run.
      {"NULL key marked for deletion", "SELECT * FROM (VALUES (NULL, 2, 'delete')) v(k, n, op)",
       {"Out (out)", "hold NULL in key column k"}},
      {"keys folded by case, accents or padding", kFoldedKeys, {}},
  };
  return batches;
}

// Runs every batch of upsert_key_batches twice into a table holding the row ('k0', 0) and holds
// the table to it: `source` makes the rows of a select the input, `write` runs them into the
// table, `rows` reads the table back with the peer's own client as "k|n" lines in n's order, and
// `reset` goes back to no table.
template <class Source, class Write, class Rows, class Reset>
void check_upsert_key_batches(const Source& source, const Write& write, const Rows& rows, const Reset& reset) {
  for (const UpsertKeyBatch& batch : upsert_key_batches()) {
    SCOPED_TRACE(batch.name);
    reset();
    source("SELECT 'k0' AS k, 0 AS n, 'upsert' AS op");
    ProcResult r = write();
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    source(batch.select);
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      r = write();
      if (batch.refused.empty()) {
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_EQ(rows(), std::string("k0|0\n") + kFoldedRows);
        continue;
      }
      EXPECT_NE(r.code, 0) << r.out;
      for (const std::string& part : batch.refused) EXPECT_NE((r.out + r.err).find(part), std::string::npos) << r.out << r.err;
      EXPECT_EQ(rows(), "k0|0\n");
    }
  }
}

constexpr const char* kUpsertByK = R"("mode": "upsert", "conflictColumns": ["k"], "deleteColumn": "op")";

class PostgresUpsertKeys : public LayerRunTest<LayerPeer::Postgres> {};
class MariaDbUpsertKeys : public LayerRunTest<LayerPeer::MariaDb> {};
class FileUpsertKeys : public LayerRunTest<LayerPeer::Sqlite> {};

TEST_F(PostgresUpsertKeys, RepeatedAndNullKeysFailAndFoldedKeysStayApart) {
  check_upsert_key_batches(
      [&](const std::string& select) { duckdb_source(select); },
      [&] { return run("src.duckdb", kDuckdbSourceTable, "snk.postgres", props(fmt::format(R"("tableName": "keyed", {})", kUpsertByK))); },
      [&] { return psql("SELECT k || '|' || n FROM keyed ORDER BY n"); }, [&] { sql("DROP TABLE IF EXISTS keyed"); });
}

TEST_F(PostgresUpsertKeys, AnExistingKeyThatFoldsRefusesKeysItWouldMergeAndTakesTheRest) {
  sql("DROP COLLATION IF EXISTS sorbel_ci; CREATE COLLATION sorbel_ci (provider = icu, locale = 'und-u-ks-level2', "
      "deterministic = false)");
  struct Case {
    std::string type, select, refused;  // refused empty: written
  };
  const std::vector<Case> cases = {
      {"text COLLATE sorbel_ci", "SELECT * FROM (VALUES ('aB3x', 1), ('Ab3X', 2)) v(k, n)",
       "hold the keys k = \"Ab3X\" and k = \"aB3x\", which are two keys to DuckDB but one to the table, whose column k "
       "is text in the collation sorbel_ci"},
      {"text COLLATE sorbel_ci", "SELECT * FROM (VALUES ('aB3x', 1), ('zz', 2)) v(k, n)", ""},
      // char(n) ignores trailing spaces.
      {"char(20)", "SELECT * FROM (VALUES ('pad', 1), ('pad ', 2)) v(k, n)",
       "hold the keys k = \"pad\" and k = \"pad \", which are two keys to DuckDB but one to the table, whose column k "
       "is character(20)"},
      {"char(20)", "SELECT * FROM (VALUES ('aB3x', 1), ('Ab3X', 2)) v(k, n)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.select);
    sql(fmt::format("DROP TABLE IF EXISTS keyed; CREATE TABLE keyed (k {} PRIMARY KEY, n int); INSERT INTO keyed "
                    "VALUES ('k0', 0)",
                    c.type));
    duckdb_source(c.select);
    ProcResult r = run("src.duckdb", kDuckdbSourceTable, "snk.postgres",
                       props(R"("tableName": "keyed", "mode": "upsert", "conflictColumns": ["k"])"));
    if (c.refused.empty()) {
      EXPECT_EQ(r.code, 0) << r.out << r.err;
      EXPECT_EQ(psql("SELECT count(*) FROM keyed"), "3\n");
      continue;
    }
    EXPECT_NE(r.code, 0) << r.out;
    EXPECT_NE((r.out + r.err).find(c.refused), std::string::npos) << r.out << r.err;
    EXPECT_EQ(psql("SELECT rtrim(k) || '|' || n FROM keyed"), "k0|0\n");
  }
}

TEST_F(MariaDbUpsertKeys, RepeatedAndNullKeysFailAndFoldedKeysStayApart) {
  auto rows = [&] { return mariadb("SELECT concat(k, '|', n) FROM keyed ORDER BY n"); };
  check_upsert_key_batches(
      [&](const std::string& select) { duckdb_source(select); },
      [&] { return run("src.duckdb", kDuckdbSourceTable, "snk.mariadb", props(fmt::format(R"("tableName": "keyed", {})", kUpsertByK))); },
      rows, [&] { sql("DROP TABLE IF EXISTS keyed"); });
  // The key the sink made compares bytes, without padding.
  EXPECT_EQ(mariadb("SELECT COLLATION_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = 'shop' AND "
                    "TABLE_NAME = 'keyed' AND COLUMN_NAME = 'k'"),
            "utf8mb4_nopad_bin\n");
}

TEST_F(MariaDbUpsertKeys, AnExistingKeyThatFoldsRefusesKeysItWouldMergeAndTakesTheRest) {
  struct Case {
    std::string collation;
    std::string select;
    std::string refused;  // empty: written
    std::string type = "varchar(20)";
  };
  const std::vector<Case> cases = {
      {"utf8mb4_general_ci", "SELECT * FROM (VALUES ('aB3x', 1), ('Ab3X', 2)) v(k, n)",
       "hold the keys k = \"Ab3X\" and k = \"aB3x\", which are two keys to DuckDB but one to the table, whose column k "
       "compares by the collation utf8mb4_general_ci"},
      {"utf8mb4_general_ci", "SELECT * FROM (VALUES ('résumé', 1), ('resume', 2)) v(k, n)",
       "collation utf8mb4_general_ci"},
      {"utf8mb4_bin", "SELECT * FROM (VALUES ('pad', 1), ('pad ', 2)) v(k, n)",
       "hold the keys k = \"pad\" and k = \"pad \""},
      {"latin1_swedish_ci", "SELECT * FROM (VALUES ('aB3x', 1), ('Ab3X', 2)) v(k, n)", "collation latin1_swedish_ci"},
      // A CHAR keeps no trailing spaces, whatever its collation.
      {"utf8mb4_nopad_bin", "SELECT * FROM (VALUES ('pad', 1), ('pad ', 2)) v(k, n)",
       "whose column k is CHAR, which keeps no trailing spaces, compares by the collation utf8mb4_nopad_bin", "char(20)"},
      {"utf8mb4_nopad_bin", "SELECT * FROM (VALUES ('aB3x', 1), ('Ab3X', 2)) v(k, n)", "", "char(20)"},
      // Keys the collation holds apart too are written.
      {"utf8mb4_general_ci", "SELECT * FROM (VALUES ('aB3x', 1), ('zz', 2)) v(k, n)", ""},
      {"utf8mb4_bin", "SELECT * FROM (VALUES ('aB3x', 1), ('Ab3X', 2)) v(k, n)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.collation + " " + c.select);
    const std::string charset = c.collation.substr(0, c.collation.find('_'));
    sql(fmt::format("DROP TABLE IF EXISTS keyed; CREATE TABLE keyed (k {} CHARACTER SET {} COLLATE {} PRIMARY KEY, "
                    "n int); INSERT INTO keyed VALUES ('k0', 0)",
                    c.type, charset, c.collation));
    duckdb_source(c.select);
    ProcResult r = run("src.duckdb", kDuckdbSourceTable, "snk.mariadb",
                       props(R"("tableName": "keyed", "mode": "upsert", "conflictColumns": ["k"])"));
    if (c.refused.empty()) {
      EXPECT_EQ(r.code, 0) << r.out << r.err;
      EXPECT_EQ(mariadb("SELECT count(*) FROM keyed"), "3\n");
      continue;
    }
    EXPECT_NE(r.code, 0) << r.out;
    EXPECT_NE((r.out + r.err).find(c.refused), std::string::npos) << r.out << r.err;
    EXPECT_EQ(mariadb("SELECT concat(k, '|', n) FROM keyed"), "k0|0\n");
  }
  EXPECT_EQ(mariadb("SELECT count(*) FROM information_schema.tables WHERE table_schema = 'shop' AND "
                    "table_name LIKE 'sorbel%'"),
            "0\n");
}

TEST_F(FileUpsertKeys, SqliteAndDuckdbUpsertsAndMergesHoldToTheRule) {
  struct Sink {
    std::string component, file, client_query;
  };
  const std::vector<Sink> sinks = {
      {"snk.sqlite", "out.db", "sqlite3"},
      {"snk.duckdb", "out.duckdb", "duckdb"},
  };
  for (const Sink& sink : sinks) {
    // A DuckDB merge needs its input's columns when it compiles, which src.duckdb does not give:
    // its statement begins with the same check (tests/readers/sink_sql_test.cpp).
    for (const std::string mode : {"upsert", "merge"}) {
      if (sink.component == "snk.duckdb" && mode == "merge") continue;
      SCOPED_TRACE(sink.component + " " + mode);
      const std::string keyed = fmt::format(R"("mode": "{}", "conflictColumns": ["k"], "deleteColumn": "op")", mode);
      auto client = [&](const std::string& query) {
        ProcResult r = sink.client_query == "sqlite3"
                           ? run_program("/usr/bin/sqlite3", {"-batch", "-bail", sink.file, query}, dir_.path(), env_)
                           : run_program(duckdb_bin(), {sink.file, "-noheader", "-list", "-c", query}, dir_.path(), env_);
        EXPECT_EQ(r.code, 0) << r.err;
        return r.out;
      };
      check_upsert_key_batches(
          [&](const std::string& select) { duckdb_source(select); },
          [&] {
            return run("src.duckdb", kDuckdbSourceTable, sink.component,
                       fmt::format(R"({{"database": "{}", "tableName": "keyed", {}}})", sink.file, keyed));
          },
          [&] { return client("SELECT k || '|' || n FROM keyed ORDER BY n"); },
          [&] { client("DROP TABLE IF EXISTS keyed"); });
    }
  }
}

template <class H>
class LakeUpsertKeys : public testing_lake::LakeRun<H> {};
using LakeUpsertKeyHosts = testing::Types<testing_lake::DuckDbHost>;
TYPED_TEST_SUITE(LakeUpsertKeys, LakeUpsertKeyHosts);

TYPED_TEST(LakeUpsertKeys, DucklakeUpsertsAndMergesHoldToTheRule) {
  int table = 0;
  for (const std::string mode : {"upsert", "merge"}) {
    SCOPED_TRACE(mode);
    std::string name;
    check_upsert_key_batches(
        [&](const std::string& select) { this->duckdb_source(select); },
        [&] {
          return this->run("src.duckdb", this->kDuckdbSourceTable, "snk.ducklake",
                           fmt::format(R"({{{}, "tableName": "{}", "mode": "{}", "conflictColumns": ["k"], "deleteColumn": "op"}})",
                                       this->lake_props(), name, mode));
        },
        [&] {
          ProcResult r = this->run("src.ducklake", fmt::format(R"({{{}, "tableName": "{}"}})", this->lake_props(), name),
                                   "snk.csv", R"({"path": "out.csv", "writeHeader": false, "delimiter": "|"})");
          EXPECT_EQ(r.code, 0) << r.out << r.err;
          return this->duckdb("SELECT k || '|' || n FROM read_csv('out.csv', header = false, delim = '|', "
                              "columns = {'k': 'VARCHAR', 'n': 'INTEGER'}) ORDER BY n");
        },
        // Each batch into a table of its own: the layer drops none.
        [&] { name = fmt::format("keyed{}", table++); });
  }
}

}  // namespace
}  // namespace sorbel::e2e
