// Values through the SQLite layer that must arrive as the file holds them, or fail: a column's
// type holds every value it reads, a write the file takes only in part or a NaN it would store as
// NULL is refused, a stopped write says what it left, and a write that fills the disk leaves the
// old database as it was. The engine's own layer runs the nodes and the sqlite3 client checks
// (tests/support/layer_run_fixture.h).

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/e2e/e2e_support.h"
#include "tests/support/layer_run_fixture.h"

namespace sorbel::e2e {
namespace {

namespace fs = std::filesystem;

class SqliteLayerValues : public testing_layer::LayerRunTest<testing_layer::LayerPeer::Sqlite> {};

// A query column has no declared type: it takes the narrowest that holds all its values, or the
// read fails naming the column and the value. A declared column whose values do not fit its
// type (SQLite stores a real in an INTEGER column) fails the same way; nothing is rounded.
TEST_F(SqliteLayerValues, EveryColumnsTypeHoldsEveryValueOrTheReadFails) {
  sqlite3("in.db",
          "CREATE TABLE m (n INTEGER, amount DECIMAL(10,2), doc JSON); "
          "INSERT INTO m VALUES (1, 1, '{\"k\":1}'), (2.5, 9007199254740993, NULL), (3, 'none', '[]');");
  struct Case {
    std::string name;
    std::string sql;
    std::string typed;  // "type: values", or the error's text
    bool fails;
  };
  const std::vector<Case> cases = {
      {"integer then real", "SELECT 1 AS v UNION ALL SELECT 2.5 UNION ALL SELECT 7.9", "DOUBLE: 1.0,2.5,7.9", false},
      {"integers", "SELECT 1 AS v UNION ALL SELECT NULL UNION ALL SELECT 9007199254740993",
       "BIGINT: 1,NULL,9007199254740993", false},
      {"number then text", "SELECT 7 AS v UNION ALL SELECT 2.5 UNION ALL SELECT 'x'", "VARCHAR: 7,2.5,x", false},
      {"integer a double rounds", "SELECT 0.5 AS v UNION ALL SELECT 9007199254740993",
       "column v holds an integer 9007199254740993 in row 2", true},
      {"blob among texts", "SELECT 'a' AS v UNION ALL SELECT X'00FF'", "column v holds a blob X'00FF' in row 2", true},
      {"a type of no affinity rule", "SELECT doc AS v FROM m", "VARCHAR: {\\\"k\\\":1},NULL,[]", false},
      {"real in an INTEGER column", "SELECT n FROM m", "column n holds a real 2.5 in row 2, which its type BIGINT", true},
      {"integer a double rounds, declared", "SELECT amount FROM m",
       "column amount holds an integer 9007199254740993 in row 2, which its type DOUBLE", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcResult r = run("src.sqlite", fmt::format(R"({{"database": "in.db", "sql": "{}"}})", c.sql), "snk.duckdb",
                       R"({"database": "out.duckdb", "tableName": "t", "mode": "overwrite"})");
    if (c.fails) {
      EXPECT_EQ(r.code, 1) << r.out << r.err;
      const std::string shown = r.out + r.err;
      EXPECT_NE(shown.find("In (src)"), std::string::npos) << shown;
      EXPECT_NE(shown.find(c.typed), std::string::npos) << shown;
      continue;
    }
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const std::string typed = duck(
        "SELECT any_value(typeof(v)) || ': ' || string_agg(coalesce(CAST(v AS VARCHAR), 'NULL'), ',' ORDER BY rowid) AS t FROM o.t");
    EXPECT_EQ(typed, "[{\"t\":\"" + c.typed + "\"}]\n");
  }
}

// A REAL keeps 15 digits: a decimal is stored as its own text (in a column the sink declares
// DECIMAL TEXT(p,s), which reads back as the DECIMAL it was), and a value a table's own numeric
// column would cut is refused, naming the column and the row, the table as it was.
TEST_F(SqliteLayerValues, DecimalsAreStoredExactlyOrRefusedNamingTheColumnAndTheRow) {
  duckdb_source("SELECT * FROM (VALUES (1, 123456789012345678.123456789012345678::DECIMAL(36,18), "
                "123456789012345678::DECIMAL(18,0), 1.5::DECIMAL(4,1)), (2, NULL, NULL, -0.1)) v(id, d, whole, small)");
  ProcResult r = run("src.duckdb", kDuckdbSourceTable, "snk.sqlite", R"({"database": "out.db", "tableName": "t", "mode": "overwrite"})");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(sqlite3("out.db", "SELECT d, whole, small, typeof(d), typeof(whole) FROM t ORDER BY id"),
            "'123456789012345678.123456789012345678','123456789012345678','1.5','text','text'\n"
            "NULL,NULL,'-0.1','null','null'\n");
  r = run("src.sqlite", R"({"database": "out.db", "tableName": "t"})", "snk.duckdb",
          R"({"database": "out.duckdb", "tableName": "t", "mode": "overwrite"})");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(duck("SELECT typeof(d) AS t, d::VARCHAR AS d, typeof(whole) AS w FROM o.t WHERE id = 1"),
            "[{\"t\":\"DECIMAL(36,18)\",\"d\":\"123456789012345678.123456789012345678\",\"w\":\"DECIMAL(18,0)\"}]\n");

  // A table of the file's own, with REAL and NUMERIC columns: 15 digits go in (as the nearest
  // double, which -quote prints to 17 places), more do not.
  sqlite3("own.db", "CREATE TABLE t (id INTEGER, d REAL, n NUMERIC(20,4), s TEXT); INSERT INTO t VALUES (0, 0, 0, 'old')");
  duckdb_source("SELECT * FROM (VALUES (1, 12345.6789::DECIMAL(36,18), 12345678901.2345::DECIMAL(20,4), "
                "1.25::DECIMAL(36,18))) v(id, d, n, s)");
  r = run("src.duckdb", kDuckdbSourceTable, "snk.sqlite", R"({"database": "own.db", "tableName": "t", "mode": "append"})");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(sqlite3("own.db", "SELECT id, d, n, s FROM t ORDER BY id"), "0,0.0,0,'old'\n1,12345.678900000000795,12345678901.234500885,'1.250000000000000000'\n");
  duckdb_source("SELECT * FROM (VALUES (2, 1::DECIMAL(36,18), 1::DECIMAL(20,4), 1::DECIMAL(36,18)), (3, 1, "
                "1234567890123456.7891::DECIMAL(20,4), 1)) v(id, d, n, s)");
  r = run("src.duckdb", kDuckdbSourceTable, "snk.sqlite", R"({"database": "own.db", "tableName": "t", "mode": "append"})");
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("sqlite: column n holds 1234567890123456.7891 in row 2 of the rows to write, which the "
                                 "table's column, declared NUMERIC(20,4), would keep to 15 digits"),
            std::string::npos)
      << r.out << r.err;
  EXPECT_EQ(sqlite3("own.db", "SELECT count(*) FROM t"), "2\n");
}

// SQLite reads a timestamp with an offset as its instant (datetime(ts) is in UTC): so does the
// source, where DuckDB's cast would have kept the wall time and dropped the offset.
TEST_F(SqliteLayerValues, TimestampsWithAnOffsetKeepTheirInstant) {
  sqlite3("in.db",
          "CREATE TABLE ev (id INTEGER, ts DATETIME, body TEXT); INSERT INTO ev VALUES "
          "(1, '2024-03-01 10:00:00+05:00', 'Dear customer,' || char(13, 10) || 'thanks'), "
          "(2, '2024-03-01T10:00Z', 'a' || char(13) || 'b'), (3, '2024-03-01 10:00:00', NULL), "
          "(4, '2024-03-01 23:30:00.250-02:30', NULL), (5, '2024-03-01 00:15', NULL)");
  ProcResult r = run("src.sqlite", R"({"database": "in.db", "tableName": "ev"})", "snk.duckdb",
                     R"({"database": "out.duckdb", "tableName": "ev", "mode": "overwrite"})");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const std::string instants =
      "2024-03-01 05:00:00,2024-03-01 10:00:00,2024-03-01 10:00:00,2024-03-02 02:00:00,2024-03-01 00:15:00";
  EXPECT_EQ(sqlite3("in.db", "SELECT group_concat(datetime(ts), ',') FROM (SELECT ts FROM ev ORDER BY id)"),
            "'" + instants + "'\n");
  EXPECT_EQ(duck("SELECT string_agg(strftime(ts, '%Y-%m-%d %H:%M:%S'), ',' ORDER BY id) AS t FROM o.ev"),
            "[{\"t\":\"" + instants + "\"}]\n");
  // The first row's carriage return and line feed, and the second's carriage return, as they are.
  EXPECT_EQ(duck("SELECT string_agg(hex(body), ' ' ORDER BY id) AS h FROM o.ev"),
            "[{\"h\":\"4465617220637573746F6D65722C0D0A7468616E6B73 610D62\"}]\n");
}

// The sink's own columns read back as they were written: nanoseconds, intervals of a million
// hours and of microseconds, and an ENUM (whose declared type becomes TEXT); a DATETIME column
// of the file's own whose text holds nanoseconds fails naming the column and the row rather
// than being cut to microseconds.
TEST_F(SqliteLayerValues, NanosecondsIntervalsAndEnumsRoundTripAndACutIsRefused) {
  duckdb_source("SELECT * FROM (VALUES (1, TIMESTAMP_NS '2024-01-02 03:04:05.123456789', INTERVAL '1000000 hours', "
                "'b'::ENUM('a', 'b')), (2, NULL, INTERVAL '1 day 00:00:00.000001', NULL)) v(id, ns, span, kind)");
  ProcResult r = run("src.duckdb", kDuckdbSourceTable, "snk.sqlite", R"({"database": "out.db", "tableName": "t", "mode": "overwrite"})");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(sqlite3("out.db", "SELECT name, type FROM pragma_table_info('t') ORDER BY cid"),
            "'id','INTEGER'\n'ns','TIMESTAMP_NS'\n'span','INTERVAL'\n'kind','TEXT'\n");
  EXPECT_EQ(sqlite3("out.db", "SELECT ns, kind FROM t ORDER BY id"), "'2024-01-02 03:04:05.123456789','b'\nNULL,NULL\n");
  r = run("src.sqlite", R"({"database": "out.db", "tableName": "t"})", "snk.duckdb",
          R"({"database": "out.duckdb", "tableName": "t", "mode": "overwrite"})");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(duck("SELECT typeof(ns) AS t, CAST(ns AS VARCHAR) AS ns, typeof(span) AS s, "
                 "string_agg(CAST(span AS VARCHAR), ',' ORDER BY id) OVER () AS spans, kind FROM o.t ORDER BY id LIMIT 1"),
            "[{\"t\":\"TIMESTAMP_NS\",\"ns\":\"2024-01-02 03:04:05.123456789\",\"s\":\"INTERVAL\","
            "\"spans\":\"1000000:00:00,1 day 00:00:00.000001\",\"kind\":\"b\"}]\n");

  sqlite3("own.db", "CREATE TABLE ev (id INTEGER, at DATETIME); INSERT INTO ev VALUES (1, '2024-01-02 03:04:05.123456'), "
                    "(2, '2024-01-02 03:04:05.123456000'), (3, '2024-01-02 03:04:05.123456789')");
  r = run("src.sqlite", R"({"database": "own.db", "tableName": "ev"})", "snk.duckdb",
          R"({"database": "out.duckdb", "tableName": "ev", "mode": "overwrite"})");
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("column at holds '2024-01-02 03:04:05.123456789' in row 3, whose digits below the "
                                 "microsecond its type TIMESTAMP would cut"),
            std::string::npos)
      << r.out << r.err;
}

// A table that skips rows without an error (a conflict clause that ignores, a trigger that
// raises IGNORE) takes fewer rows than were sent: the write fails with both figures and the
// table keeps its old rows.
TEST_F(SqliteLayerValues, AWriteTheTableTakesOnlyInPartFailsAndKeepsTheOldRows) {
  write_text(dir_.path() / "rows.csv", "id,name\n1,new\n2,b\n3,c\n");
  // Enough rows for the INSERTs of many rows at once, the skipped row in the first of them.
  std::string many = "id,name\n1,new\n";
  for (int i = 2; i <= 130; ++i) many += fmt::format("{},n{}\n", i, i);
  write_text(dir_.path() / "many.csv", many);
  struct Case {
    std::string name;
    std::string table;
  };
  const std::vector<Case> cases = {
      {"ignored conflict", "CREATE TABLE t (id INTEGER PRIMARY KEY ON CONFLICT IGNORE, name TEXT)"},
      {"ignoring trigger", "CREATE TABLE t (id INTEGER, name TEXT); CREATE TRIGGER skip BEFORE INSERT ON t "
                           "WHEN NEW.name = 'new' BEGIN SELECT RAISE(IGNORE); END"},
  };
  const std::vector<std::pair<std::string, int>> inputs = {{"rows.csv", 3}, {"many.csv", 130}};
  for (const Case& c : cases) {
    for (const auto& [file, sent] : inputs) {
      SCOPED_TRACE(c.name + ", " + file);
      sqlite3("out.db", "DROP TABLE IF EXISTS t; " + c.table + "; INSERT INTO t VALUES (1, 'old');");
      ProcResult r = run("src.csv", fmt::format(R"({{"path": "{}"}})", file), "snk.sqlite",
                         R"({"database": "out.db", "tableName": "t", "mode": "append"})");
      EXPECT_EQ(r.code, 1) << r.out << r.err;
      const std::string shown = r.out + r.err;
      EXPECT_NE(shown.find("Out (out)"), std::string::npos) << shown;
      EXPECT_NE(shown.find(fmt::format("sqlite: {} rows sent to t, but the database took {}; nothing was written", sent,
                                       sent - 1)),
                std::string::npos)
          << shown;
      EXPECT_EQ(sqlite3("out.db", "SELECT * FROM t"), "1,'old'\n");
    }
  }
}

// SQLite stores a NaN as NULL: the write fails naming the column and the row, and the table keeps
// its rows. An infinity, which SQLite holds, is written.
TEST_F(SqliteLayerValues, ANotANumberIsRefusedNamingTheColumnAndTheRowAndAnInfinityIsWritten) {
  sqlite3("out.db", "CREATE TABLE m (id INTEGER, d DOUBLE); INSERT INTO m VALUES (7, 0.5);");
  const std::string sink = R"({"database": "out.db", "tableName": "m", "mode": "overwrite"})";
  duckdb_source("SELECT * FROM (VALUES (1, 1.5::DOUBLE), (2, 'nan'::DOUBLE), (3, 2.5)) v(id, d)");
  ProcResult r = run("src.duckdb", kDuckdbSourceTable, "snk.sqlite", sink);
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  const std::string shown = r.out + r.err;
  EXPECT_NE(shown.find("Out (out)"), std::string::npos) << shown;
  EXPECT_NE(shown.find("sqlite: column d holds NaN in row 2 of the rows to write, which SQLite cannot store"),
            std::string::npos)
      << shown;
  EXPECT_EQ(sqlite3("out.db", "SELECT * FROM m"), "7,0.5\n");

  duckdb_source("SELECT * FROM (VALUES (1, 'inf'::DOUBLE), (2, '-inf'::FLOAT)) v(id, d)");
  r = run("src.duckdb", kDuckdbSourceTable, "snk.sqlite", sink);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(sqlite3("out.db", "SELECT id, d > 1e308, d < -1e308 FROM m ORDER BY id"), "1,1,0\n2,0,1\n");
}

// Rows long enough that a batch of them would hold megabytes go in one by one, among short rows
// that go many to an INSERT: every text and blob arrives as it was, in its own row.
TEST_F(SqliteLayerValues, LongRowsAmongShortOnesArriveWhole) {
  duckdb_source(
      "SELECT i AS id, CASE WHEN i % 3 = 0 THEN repeat(chr(65 + CAST(i % 26 AS INTEGER)), 40000) ELSE 'short' || i END "
      "AS name, encode(CASE WHEN i % 3 = 0 THEN repeat(chr(97 + CAST(i % 26 AS INTEGER)), 30000) ELSE 'b' || i END) AS raw "
      "FROM range(1, 301) t(i)");
  ProcResult r = run("src.duckdb", kDuckdbSourceTable, "snk.sqlite",
                     R"({"database": "out.db", "tableName": "t", "mode": "overwrite"})");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(sqlite3("out.db",
                    "SELECT count(*), sum(name = CASE WHEN id % 3 = 0 THEN replace(hex(zeroblob(40000)), '00', "
                    "char(65 + id % 26)) ELSE 'short' || id END), sum(raw = CAST(CASE WHEN id % 3 = 0 THEN "
                    "replace(hex(zeroblob(30000)), '00', char(97 + id % 26)) ELSE 'b' || id END AS BLOB)), "
                    "sum(typeof(raw) = 'blob') FROM t"),
            "300,300,300,300\n");
}

// A stop during the inserts (a trigger that counts a cross join of a large table on the second row)
// rolls the write back: the table keeps its rows and the node's record says nothing was written.
TEST_F(SqliteLayerValues, AStopBeforeTheCommitLeavesTheTableAndSaysNothingWasWritten) {
  sqlite3("out.db",
          "CREATE TABLE t (id INTEGER); INSERT INTO t VALUES (7); CREATE TABLE big (n INTEGER);"
          "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 2000) INSERT INTO big SELECT n FROM c;"
          "CREATE TRIGGER spin BEFORE INSERT ON t WHEN NEW.id = 2 BEGIN SELECT count(*) FROM big a, big b, big c; END;");
  write_text(dir_.path() / "rows.csv", "id\n1\n2\n3\n");
  // The rollback journal is there once the first row is in the transaction.
  auto ended = run_stopped_when(
      testing_util::source_to_sink_pipeline("src.csv", R"({"path": "rows.csv"})", "snk.sqlite",
                                            R"({"database": "out.db", "tableName": "t", "mode": "append"})"),
      [&] { return fs::exists(dir_.path() / "out.db-journal"); });
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 1) << ended->out << ended->err;
  EXPECT_NE(ended->out.find("stopped: the run was cancelled while it ran; nothing was written to t\n"),
            std::string::npos)
      << ended->out << ended->err;
  EXPECT_EQ(sqlite3("out.db", "SELECT * FROM t"), "7\n");
}

// A write that fills the disk (a tmpfs of 1 MiB, mounted in a namespace of the test's own) fails,
// and leaves the database as it was: its old table readable by a reader, its size as before, no
// rollback journal beside it.
TEST_F(SqliteLayerValues, AWriteThatFillsTheDiskLeavesTheOldDatabaseWholeAndItsFormerSize) {
  ProcResult probe = run_program("/usr/bin/unshare", {"--user", "--map-root-user", "--mount", "/bin/true"}, dir_.path());
  if (probe.code != 0) GTEST_SKIP() << "no mount namespace for a small filesystem (needs root or user namespaces): " << probe.err;
  sqlite3("seed.db", "CREATE TABLE t (id INTEGER, name TEXT); INSERT INTO t VALUES (1, 'old'), (2, 'kept');");
  const auto seed_size = fs::file_size(dir_.path() / "seed.db");
  // About 4 MB of rows for a 1 MiB disk.
  std::string rows = "id,name\n";
  for (int i = 0; i < 20000; ++i) rows += fmt::format("{},{}\n", i, std::string(200, 'x'));
  write_text(dir_.path() / "rows.csv", rows);
  fs::create_directories(dir_.path() / "small");
  fs::create_directories(dir_.path() / "after");
  write_text(dir_.path() / "p.json",
             testing_util::source_to_sink_pipeline("src.csv", R"({"path": "rows.csv"})", "snk.sqlite",
                                                   R"({"database": "small/out.db", "tableName": "t", "mode": "overwrite"})"));
  // Inside the namespace: mount, run, and copy what the disk holds out before the mount goes.
  const std::string script = fmt::format(
      "mount -t tmpfs -o size=1m tmpfs small && cp seed.db small/out.db && {} --pipeline p.json; code=$?; "
      "cp -a small/. after/; exit $code",
      runner_bin().string());
  ProcResult r = run_program("/usr/bin/unshare", {"--user", "--map-root-user", "--mount", "/bin/sh", "-c", script},
                             dir_.path(), env_);
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  const std::string shown = r.out + r.err;
  EXPECT_NE(shown.find("Out (out)"), std::string::npos) << shown;
  EXPECT_NE(shown.find("full"), std::string::npos) << shown;
  EXPECT_FALSE(fs::exists(dir_.path() / "after" / "out.db-journal"));
  EXPECT_EQ(fs::file_size(dir_.path() / "after" / "out.db"), seed_size);
  ProcResult read = run_program("/usr/bin/sqlite3", {"-readonly", "-quote", "after/out.db", "SELECT * FROM t"}, dir_.path());
  EXPECT_EQ(read.code, 0) << read.err;
  EXPECT_EQ(read.out, "1,'old'\n2,'kept'\n");
}

}  // namespace
}  // namespace sorbel::e2e
