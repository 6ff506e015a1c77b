// Appends into a table that exists, whose columns are narrower than the rows: every sink that
// casts into such a column refuses a value the column would change (1.25 into a decimal(2,1),
// 2.7 into an integer), naming the column, the row, the value and what it would become, and
// writes nothing; a value the column holds exactly is written. The real runner, the real servers
// (PostgreSQL, MariaDB) and table folders, each read back with its own client.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "tests/e2e/e2e_support.h"
#include "tests/support/layer_run_fixture.h"

namespace sorbel::e2e {
namespace {

namespace fs = std::filesystem;

struct NarrowingCase {
  const char* name;
  const char* duckdb_type;  // the table's column, as the lake sinks create it
  const char* pg_type;
  const char* my_type;
  const char* rows;     // the rows appended, as a SELECT of column n
  const char* refused;  // empty: the rows are written
};

constexpr NarrowingCase kNarrowingCases[] = {
    {"decimal_scale", "DECIMAL(2,1)", "numeric(2,1)", "decimal(2,1)",
     "SELECT * FROM (VALUES (1.5::DECIMAL(10,2)), (1.25)) v(n)", "column n holds '1.25' in row 2, which "},
    {"double_into_integer", "INTEGER", "integer", "int", "SELECT * FROM (VALUES (2.0::DOUBLE), (2.7)) v(n)",
     "column n holds '2.7' in row 2, which "},
    {"rounds_to_zero", "DECIMAL(2,1)", "numeric(2,1)", "decimal(2,1)", "SELECT 0.04::DECIMAL(10,2) AS n",
     "column n holds '0.04' in row 1, which "},
    {"four_places_into_two", "DECIMAL(10,2)", "numeric(10,2)", "decimal(10,2)", "SELECT 1.2345::DECIMAL(10,4) AS n",
     "column n holds '1.2345' in row 1, which "},
    {"fits", "DECIMAL(2,1)", "numeric(2,1)", "decimal(2,1)", "SELECT * FROM (VALUES (1.50::DECIMAL(10,2)), (-0.1)) v(n)",
     ""},
};

// What the second write shows: the value and what the column would make of it, or, for "fits",
// the rows it added.
const char* stored_text(std::string_view name) {
  if (name == "decimal_scale") return "would store as '1.3'";
  if (name == "double_into_integer") return "would store as '3'";
  if (name == "rounds_to_zero") return "would store as '0.0'";
  if (name == "four_places_into_two") return "would store as '1.23'";
  return "";
}

template <testing_layer::LayerPeer P>
class NarrowingWrite : public testing_layer::LayerRunTest<P> {
 protected:
  // Appends the case's rows with `sink`; checks the refusal (or the success) and hands back the
  // rows the table holds after it, through `count`.
  void append_and_check(const NarrowingCase& c, const std::string& sink, const std::string& props,
                        const std::function<std::string()>& count) {
    this->duckdb_source(c.rows);
    ProcResult r = this->run("src.duckdb", this->kDuckdbSourceTable, sink, props);
    if (std::string_view(c.refused).empty()) {
      EXPECT_EQ(r.code, 0) << r.out << r.err;
      EXPECT_EQ(count(), "3\n");
      return;
    }
    EXPECT_NE(r.code, 0) << r.out << r.err;
    const std::string shown = r.out + r.err;
    EXPECT_NE(shown.find(c.refused), std::string::npos) << shown;
    EXPECT_NE(shown.find(stored_text(c.name)), std::string::npos) << shown;
    EXPECT_EQ(count(), "1\n") << "the refused write added rows";
  }
};

using NarrowingPostgres = NarrowingWrite<testing_layer::LayerPeer::Postgres>;
using NarrowingMariaDb = NarrowingWrite<testing_layer::LayerPeer::MariaDb>;
using NarrowingFiles = NarrowingWrite<testing_layer::LayerPeer::Sqlite>;

TEST_F(NarrowingPostgres, AppendsIntoNarrowerColumnsAreCheckedBeforeARowIsSent) {
  for (const NarrowingCase& c : kNarrowingCases) {
    SCOPED_TRACE(c.name);
    sql(fmt::format("DROP TABLE IF EXISTS narrow; CREATE TABLE narrow (n {}); INSERT INTO narrow VALUES (1)", c.pg_type));
    append_and_check(c, "snk.postgres", props(R"("tableName": "narrow", "mode": "append")"),
                     [&] { return psql("SELECT count(*) FROM narrow"); });
  }
}

TEST_F(NarrowingMariaDb, AppendsIntoNarrowerColumnsAreCheckedBeforeARowIsSent) {
  for (const NarrowingCase& c : kNarrowingCases) {
    SCOPED_TRACE(c.name);
    sql(fmt::format("DROP TABLE IF EXISTS narrow; CREATE TABLE narrow (n {}); INSERT INTO narrow VALUES (1)", c.my_type));
    append_and_check(c, "snk.mariadb", props(R"("tableName": "narrow", "mode": "append")"),
                     [&] { return mariadb("SELECT count(*) FROM narrow"); });
  }
}

// The lake sinks make the table from a first write of the column's type, then append. The
// tables of a sink are made in one run, a source and a sink for each case (DuckLake's, which
// share one catalog, one run each).
TEST_F(NarrowingFiles, LakeAppendsIntoNarrowerColumnsAreRefusedBeforeAFileIsWritten) {
  int table = 0;
  for (const std::string sink : {"snk.delta", "snk.iceberg", "snk.ducklake"}) {
    const int first = table;
    auto name_of = [&](std::size_t i) { return fmt::format("t{}", first + static_cast<int>(i)); };
    auto props_of = [&](const std::string& name) {
      return sink == "snk.ducklake"
                 ? fmt::format(R"({{"path": "lake.ducklake", "dataPath": "{}/data/", "tableName": "{}", "mode": "append"}})",
                               dir_.path().string(), name)
                 : fmt::format(R"({{"path": "{}"}})", name);
    };
    if (sink != "snk.ducklake") {
      std::string made_tables, nodes, edges;
      for (std::size_t i = 0; i < std::size(kNarrowingCases); ++i) {
        const std::string n = std::to_string(i);
        made_tables += fmt::format("CREATE TABLE m{} AS SELECT CAST(1 AS {}) AS n;", n, kNarrowingCases[i].duckdb_type);
        nodes += (i ? ", " : "") +
                 pipeline_node("src" + n, "src.duckdb", fmt::format(R"({{"database": "made.duckdb", "tableName": "m{}"}})", n)) +
                 ", " + pipeline_node("out" + n, sink, props_of(name_of(i)));
        edges += (i ? ", " : "") + pipeline_edge("src" + n, "out" + n);
      }
      std::error_code ec;
      fs::remove(dir_.path() / "made.duckdb", ec);
      ProcResult tables = run_program(duckdb_bin(), {"made.duckdb", "-c", made_tables}, dir_.path(), env_);
      ASSERT_EQ(tables.code, 0) << tables.err;
      ProcResult made = run_pipeline("{\"nodes\": [" + nodes + "], \"edges\": [" + edges + "]}", "made.json");
      ASSERT_EQ(made.code, 0) << made.out << made.err;
    }
    for (std::size_t i = 0; i < std::size(kNarrowingCases); ++i, ++table) {
      const NarrowingCase& c = kNarrowingCases[i];
      SCOPED_TRACE(fmt::format("{} {}", sink, c.name));
      const std::string name = name_of(i);
      const std::string props = props_of(name);
      if (sink == "snk.ducklake") {
        duckdb_source(fmt::format("SELECT CAST(1 AS {}) AS n", c.duckdb_type));
        ProcResult made = run("src.duckdb", kDuckdbSourceTable, sink, props);
        ASSERT_EQ(made.code, 0) << made.out << made.err;
      }
      // The rows of the table: its data files (Delta, Iceberg), or the catalog's count (DuckLake).
      auto count = [&, sink, name]() -> std::string {
        std::string query =
            sink == "snk.ducklake"
                ? fmt::format("ATTACH 'lake.ducklake' AS m (READ_ONLY); SELECT sum(record_count) FROM "
                              "m.ducklake_data_file WHERE end_snapshot IS NULL")
                : fmt::format("SELECT count(*) FROM read_parquet('{}/{}/**/*.parquet')", dir_.path().string(), name);
        ProcResult q = run_program(duckdb_bin(), {":memory:", "-noheader", "-list", "-c", query}, dir_.path(), env_);
        EXPECT_EQ(q.code, 0) << q.err;
        return q.out;
      };
      if (sink == "snk.ducklake") {
        // One catalog for all: its live files across tables, so the count starts from what is there.
        const std::string before = count();
        append_and_check(c, sink, props, [&] {
          const long now = std::stol(count()) - std::stol(before);
          return fmt::format("{}\n", now + 1);
        });
        continue;
      }
      append_and_check(c, sink, props, count);
    }
  }
}

// A SQLite file's table that exists: a value its column's affinity would keep as another fails
// naming the column and the row, and the table stays as the sqlite3 client shows it; a value the
// column keeps is written as it was.
TEST_F(NarrowingFiles, SqliteWritesIntoColumnsThatWouldChangeAValueAreRefused) {
  struct SqliteCase {
    const char* name;
    const char* column;  // the table's declared type
    const char* rows;    // a SELECT of column n
    const char* refused;  // empty: written, the row then meeting the condition `kept`
    const char* kept;
  };
  const SqliteCase cases[] = {
      {"bigint_into_real", "REAL", "SELECT 9007199254740993::BIGINT AS n",
       "column n holds '9007199254740993' in row 1, which t's column of type REAL would store as '9007199254740992.0'",
       ""},
      {"decimal_into_real", "REAL", "SELECT * FROM (VALUES (1.5::DECIMAL(38,2)), (12345678901234567.89)) v(n)",
       "column n holds 12345678901234567.89 in row 2", ""},
      {"decimal_into_double", "DOUBLE PRECISION", "SELECT 0.1::DECIMAL(38,20) + 0.00000000000000000001 AS n",
       "column n holds 0.10000000000000000001 in row 1", ""},
      {"hugeint_past_a_double_into_real", "FLOAT", "SELECT 9007199254740993::HUGEINT AS n",
       "column n holds '9007199254740993' in row 1, which t's column of type FLOAT would store as '9007199254740992.0'",
       ""},
      {"double_into_integer_is_kept", "INTEGER", "SELECT 2.7::DOUBLE AS n", "", "n = 2.7"},
      {"bigint_into_real_that_fits", "REAL", "SELECT 9007199254740992::BIGINT AS n", "", "n = 9007199254740992.0"},
      {"bigint_into_integer", "INTEGER", "SELECT 9223372036854775807::BIGINT AS n", "", "n = 9223372036854775807"},
  };
  for (const std::string mode : {"append", "truncate", "upsert"}) {
    for (const SqliteCase& c : cases) {
      SCOPED_TRACE(fmt::format("{} {}", mode, c.name));
      std::error_code ec;
      fs::remove(dir_.path() / "out.sqlite", ec);
      sqlite3("out.sqlite", fmt::format("CREATE TABLE t (n {}, k INTEGER); INSERT INTO t VALUES (1, 0);", c.column));
      const std::string before = sqlite3("out.sqlite", "SELECT k, n FROM t ORDER BY k");
      duckdb_source(fmt::format("SELECT n, row_number() OVER ()::INTEGER AS k FROM ({})", c.rows));
      ProcResult r = run("src.duckdb", kDuckdbSourceTable, "snk.sqlite",
                         fmt::format(R"({{"database": "out.sqlite", "tableName": "t", "mode": "{}", "conflictColumns": ["k"]}})", mode));
      const std::string shown = r.out + r.err;
      const std::string after = sqlite3("out.sqlite", "SELECT k, n FROM t ORDER BY k");
      if (std::string_view(c.refused).empty()) {
        EXPECT_EQ(r.code, 0) << shown;
        EXPECT_EQ(sqlite3("out.sqlite", fmt::format("SELECT count(*) FROM t WHERE k = 1 AND {}", c.kept)), "1\n");
        EXPECT_EQ(sqlite3("out.sqlite", "SELECT count(*) FROM t"), mode == "truncate" ? "1\n" : "2\n");
        continue;
      }
      EXPECT_NE(r.code, 0) << shown;
      EXPECT_NE(shown.find(c.refused), std::string::npos) << shown;
      EXPECT_EQ(after, before) << "the refused write changed the table";
    }
  }
}

}  // namespace
}  // namespace sorbel::e2e

namespace sorbel::e2e {
namespace {

// DuckDB's Parquet writer keeps a HUGEINT only as a double: a new DuckLake table takes such a
// column as decimal(38,0), which reads back whole, and a value of 39 digits is refused by name.
TEST_F(NarrowingFiles, DuckLakeHugeintColumnsLandWholeOrAreRefused) {
  const std::string lake = fmt::format(R"("path": "lake.ducklake", "dataPath": "{}/data/")", dir_.path().string());
  duckdb_source("SELECT * FROM (VALUES (1, -99999999999999999999999999999999999999::HUGEINT), (2, 12345678901234567891), "
                "(3, NULL)) v(id, h)");
  ProcResult r = run("src.duckdb", kDuckdbSourceTable, "snk.ducklake", fmt::format(R"({{{}, "tableName": "h"}})", lake));
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  r = run("src.ducklake", fmt::format(R"({{{}, "tableName": "h"}})", lake), "snk.csv", R"({"path": "out.csv"})");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(read_text(dir_.path() / "out.csv"), "id,h\n1,-99999999999999999999999999999999999999\n2,12345678901234567891\n3,\n");

  duckdb_source("SELECT * FROM (VALUES (1::HUGEINT), (170141183460469231731687303715884105727)) v(h)");
  r = run("src.duckdb", kDuckdbSourceTable, "snk.ducklake", fmt::format(R"({{{}, "tableName": "big"}})", lake));
  EXPECT_NE(r.code, 0);
  EXPECT_NE((r.out + r.err).find("column h holds '170141183460469231731687303715884105727' in row 2, which cannot be "
                                 "written as the column's type DECIMAL(38,0)"),
            std::string::npos)
      << r.out << r.err;
}

// A DuckDB file's table of each type, appended to by snk.duckdb in every mode that keeps the table:
// the stage's own SQL checks the values against the table's columns, which only the run sees.
struct DuckdbTableCase {
  const char* name;
  const char* column;   // the table's column
  const char* rows;     // the rows written, a SELECT of column n
  const char* refused;  // empty: the rows are written, exactly
  const char* stored;   // what the refusal says the column would make of the value
};

constexpr DuckdbTableCase kDuckdbTableCases[] = {
    {"decimal_38_2_into_10_1", "DECIMAL(10,1)", "SELECT * FROM (VALUES (1.5::DECIMAL(38,2)), (1.25)) v(n)",
     "column n holds '1.25' in row 2, which t's column of type DECIMAL(10,1)", "would store as '1.3'"},
    {"double_into_integer", "INTEGER", "SELECT * FROM (VALUES (2.0::DOUBLE), (2.7)) v(n)",
     "column n holds '2.7' in row 2, which t's column of type INTEGER", "would store as '3'"},
    {"bigint_past_a_double", "DOUBLE", "SELECT 9007199254740993::BIGINT AS n",
     "column n holds '9007199254740993' in row 1", "would store as '9007199254740992"},
    {"decimal_digits_past_a_double", "DOUBLE", "SELECT 12345678901234567.89::DECIMAL(38,2) AS n",
     "column n holds '12345678901234567.89' in row 1", "would store as '1"},
    {"text_digits_past_a_double", "DOUBLE", "SELECT '12345678901234567.89' AS n",
     "column n holds '12345678901234567.89' in row 1", "would store as '1"},
    {"text_into_integer", "INTEGER", "SELECT * FROM (VALUES ('7'), ('1.5')) v(n)",
     "column n holds '1.5' in row 2, which t's column of type INTEGER", "would store as '2'"},
    {"hugeint_into_bigint_ok", "HUGEINT", "SELECT 170141183460469231731687303715884105727::HUGEINT AS n", "", ""},
    {"fits", "DECIMAL(10,1)", "SELECT * FROM (VALUES (1.50::DECIMAL(38,2)), (-0.1)) v(n)", "", ""},
    {"texts_that_fit", "DECIMAL(10,1)", "SELECT * FROM (VALUES ('1.50'), ('+007.0'), ('-0.1')) v(n)", "", ""},
};

TEST_F(NarrowingFiles, DuckdbFileWritesIntoNarrowerColumnsAreRefusedLeavingTheTable) {
  for (const std::string mode : {"append", "truncate", "upsert"}) {
    for (const DuckdbTableCase& c : kDuckdbTableCases) {
      SCOPED_TRACE(fmt::format("{} {}", mode, c.name));
      std::error_code ec;
      fs::remove(dir_.path() / "out.duckdb", ec);
      // The table, made and read back as the run found it in one go.
      ProcResult made = run_program(
          duckdb_bin(),
          {":memory:", "-json", "-c",
           fmt::format("ATTACH 'out.duckdb' AS o; CREATE TABLE o.t (n {}, k INTEGER); INSERT INTO o.t VALUES (1, 0); "
                       "SELECT k, CAST(n AS VARCHAR) AS n FROM o.t ORDER BY k",
                       c.column)},
          dir_.path(), env_);
      ASSERT_EQ(made.code, 0) << made.err;
      const std::string before = made.out;
      duckdb_source(fmt::format("SELECT n, row_number() OVER ()::INTEGER AS k FROM ({})", c.rows));
      ProcResult r = run("src.duckdb", kDuckdbSourceTable, "snk.duckdb",
                         fmt::format(R"({{"database": "out.duckdb", "tableName": "t", "mode": "{}", "conflictColumns": ["k"]}})", mode));
      const std::string shown = r.out + r.err;
      const std::string back = duck("SELECT k, CAST(n AS VARCHAR) AS n FROM o.t ORDER BY k");
      if (std::string_view(c.refused).empty()) {
        EXPECT_EQ(r.code, 0) << shown;
        // The rows back, each as DuckDB casts the row's value into the column.
        ProcResult expected = run_program(
            duckdb_bin(),
            {":memory:", "-json", "-c",
             fmt::format("ATTACH 'in.duckdb' AS i (READ_ONLY); SELECT k, CAST(CAST(n AS {}) AS VARCHAR) AS n FROM "
                         "(SELECT 0 AS k, '1' AS n UNION ALL SELECT k, CAST(n AS VARCHAR) FROM i.t) WHERE k > 0 OR "
                         "'{}' IN ('append', 'upsert', 'merge') ORDER BY k",
                         c.column, mode)},
            dir_.path(), env_);
        EXPECT_EQ(back, expected.out);
        continue;
      }
      EXPECT_NE(r.code, 0) << shown;
      EXPECT_NE(shown.find("Out (out)"), std::string::npos) << shown;
      EXPECT_NE(shown.find(c.refused), std::string::npos) << shown;
      EXPECT_NE(shown.find(c.stored), std::string::npos) << shown;
      EXPECT_EQ(back, before) << "the refused write changed the table";
    }
  }
}

}  // namespace
}  // namespace sorbel::e2e
