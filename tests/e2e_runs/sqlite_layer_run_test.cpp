// src.sqlite and snk.sqlite through the real runner where DuckDB's sqlite extension cannot be
// loaded, so the engine's own layer over libsqlite3 runs them, on SQLite files in the test's
// folder checked with the sqlite3 command-line client (tests/support/layer_run_fixture.h).

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tests/e2e/e2e_support.h"
#include "tests/support/layer_run_fixture.h"

namespace sorbel::e2e {
namespace {

// Every storage class under the declared types that read as different DuckDB types, with the
// values that show a wrong text form: a quote, a comma and a line break in text, an empty text
// beside a NULL, an integer past a double's exact range, a double that needs 17 digits, bytes
// that are not text, an empty blob.
constexpr const char* kSqliteTypesTable = R"(
CREATE TABLE kinds (id INTEGER PRIMARY KEY, big BIGINT, price REAL, amount DECIMAL(10,2), name TEXT,
  code VARCHAR(8), raw BLOB, day DATE, seen TIMESTAMP, flag BOOLEAN);
INSERT INTO kinds VALUES
  (1, 9007199254740993, 0.1, 12.5, 'a,b "q"', 'x', X'00FF10', '2024-02-29', '2024-01-01 01:02:03.456789', 1),
  (2, NULL, NULL, NULL, '', NULL, NULL, NULL, NULL, 0),
  (3, -1, -2.5e300, 0, 'line one
line two', 'ab', X'', '1999-12-31', '1970-01-01 00:00:00', NULL);
)";

class SqliteLayerRun : public testing_layer::LayerRunTest<testing_layer::LayerPeer::Sqlite> {};

TEST_F(SqliteLayerRun, ReadsEveryTypeWithTheExtensionsNamesAndTypesAndWritesItBackUnchanged) {
  sqlite3("in.db", kSqliteTypesTable);
  ProcResult r = run("src.sqlite", R"({"database": "in.db", "tableName": "kinds"})", "snk.duckdb",
                     R"({"database": "out.duckdb", "tableName": "kinds", "mode": "overwrite"})");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("sqlite: read 3 rows"), std::string::npos) << r.out;
  EXPECT_EQ(duck("SELECT string_agg(column_name || ' ' || column_type, ', ') AS c FROM (DESCRIBE o.kinds)"),
            "[{\"c\":\"id BIGINT, big BIGINT, price DOUBLE, amount DOUBLE, name VARCHAR, code VARCHAR, raw BLOB, "
            "day DATE, seen TIMESTAMP, flag BOOLEAN\"}]\n");
  EXPECT_EQ(duck("SELECT big, price, name, hex(raw) AS raw, seen::VARCHAR AS seen, flag FROM o.kinds WHERE id = 1"),
            "[{\"big\":9007199254740993,\"price\":0.1,\"name\":\"a,b \\\"q\\\"\",\"raw\":\"00FF10\","
            "\"seen\":\"2024-01-01 01:02:03.456789\",\"flag\":true}]\n");
  EXPECT_EQ(duck("SELECT name = '' AS empty, code IS NULL AS null_code, raw IS NULL AS null_raw FROM o.kinds WHERE id = 2"),
            "[{\"empty\":true,\"null_code\":true,\"null_raw\":true}]\n");
  EXPECT_EQ(duck("SELECT name, price, raw = ''::BLOB AS no_bytes FROM o.kinds WHERE id = 3"),
            "[{\"name\":\"line one\\nline two\",\"price\":-2.5e+300,\"no_bytes\":true}]\n");

  // SQLite to SQLite: the copy holds the same values in the same storage classes, as sqlite3
  // prints them, under the DuckDB types' names; a numeric column reads as DOUBLE, so its integer
  // 0 comes back as the real 0.0.
  r = run("src.sqlite", R"({"database": "in.db", "tableName": "kinds"})", "snk.sqlite",
          R"({"database": "out.db", "tableName": "copy", "mode": "overwrite"})");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("sqlite: wrote 3 rows to copy"), std::string::npos) << r.out;
  const std::string columns = "id, big, price, name, code, raw, day, seen, flag";
  EXPECT_EQ(sqlite3("out.db", "SELECT " + columns + " FROM copy ORDER BY id"),
            sqlite3("in.db", "SELECT " + columns + " FROM kinds ORDER BY id"));
  EXPECT_EQ(sqlite3("out.db", "SELECT group_concat(name || ' ' || type, ', ') FROM pragma_table_info('copy')"),
            "'id BIGINT, big BIGINT, price DOUBLE, amount DOUBLE, name VARCHAR, code VARCHAR, raw BLOB, "
            "day DATE, seen TIMESTAMP, flag BOOLEAN'\n");
}

TEST_F(SqliteLayerRun, AQueryRunsInSqliteAndEveryWriteModeKeepsItsMeaning) {
  sqlite3("in.db", kSqliteTypesTable);
  sqlite3("out.db", "CREATE TABLE t (id BIGINT, name VARCHAR); INSERT INTO t VALUES (1, 'old'), (9, 'kept');");
  struct Case {
    std::string mode;
    std::string extra;
    std::string expected;
  };
  // The query is SQLite's own dialect (printf, ||); its expressions take the first row's types.
  const std::string query = R"("sql": "SELECT id, printf('%s!', code) || '' AS name FROM kinds WHERE id <> 2;")";
  const std::vector<Case> cases = {
      {"append", "", "1,'old'\n9,'kept'\n1,'x!'\n3,'ab!'\n"},
      {"truncate", "", "1,'x!'\n3,'ab!'\n"},
      {"upsert", R"(, "conflictColumns": ["id"])", "9,'kept'\n1,'x!'\n3,'ab!'\n"},
      {"merge", R"(, "conflictColumns": ["id"])", "9,'kept'\n1,'x!'\n3,'ab!'\n"},
      {"overwrite", "", "1,'x!'\n3,'ab!'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    sqlite3("out.db", "DROP TABLE IF EXISTS t; CREATE TABLE t (id BIGINT, name VARCHAR); "
                      "INSERT INTO t VALUES (1, 'old'), (9, 'kept');");
    ProcResult r = run("src.sqlite", R"({"database": "in.db", )" + query + "}", "snk.sqlite",
                       R"({"database": "out.db", "tableName": "t", "mode": ")" + c.mode + "\"" + c.extra + "}");
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(sqlite3("out.db", "SELECT id, name FROM t"), c.expected);
  }
  // An upsert's delete marker removes the row with its key and is no column of the table.
  write_text(dir_.path() / "marks.csv", "id,name,op\n9,x,delete\n5,new,\n");
  ProcResult r = run("src.csv", R"({"path": "marks.csv"})", "snk.sqlite",
                     R"({"database": "out.db", "tableName": "t", "mode": "upsert", "conflictColumns": ["id"], )"
                     R"("deleteColumn": "op"})");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(sqlite3("out.db", "SELECT id, name FROM t ORDER BY id"), "1,'x!'\n3,'ab!'\n5,'new'\n");
  // NULL and repeated keys: tests/e2e_runs/upsert_keys_run_test.cpp.
}

// Rows `first` to `last` as id,name,op: a NULL name at every seventh id, and "delete" at every
// tenth when `deletes`.
std::string sqlite_keyed_rows_csv(int first, int last, const std::string& prefix, bool deletes) {
  std::string text = "id,name,op\n";
  for (int i = first; i <= last; ++i)
    text += fmt::format("{},{},{}\n", i, i % 7 == 0 ? "" : prefix + std::to_string(i), deletes && i % 10 == 0 ? "delete" : "");
  return text;
}

TEST_F(SqliteLayerRun, AKeyedWriteOfManyRowsReplacesAndRemovesByKeyAndARepeatedRunChangesNothing) {
  // A table the sink makes (no index), a table of a staging table's name with its own key, and a
  // table whose key column is text: each over many INSERTs' worth of rows.
  struct Case {
    std::string mode;
    std::string table;
    std::string made;  // the table made before the first run, or none
  };
  const std::vector<Case> cases = {
      {"upsert", "t", ""},
      {"merge", "t", ""},
      {"upsert", "sorbel_staged_rows", "CREATE TABLE sorbel_staged_rows (id BIGINT PRIMARY KEY, name VARCHAR);"},
      {"upsert", "texts", "CREATE TABLE texts (id TEXT, name VARCHAR);"},
  };
  write_text(dir_.path() / "first.csv", sqlite_keyed_rows_csv(1, 2000, "n", false));
  write_text(dir_.path() / "second.csv", sqlite_keyed_rows_csv(1001, 3000, "m", true));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.table);
    std::filesystem::remove(dir_.path() / "out.db");
    if (!c.made.empty()) sqlite3("out.db", c.made);
    const std::string sink = R"({"database": "out.db", "tableName": ")" + c.table + R"(", "mode": ")" + c.mode +
                             R"(", "conflictColumns": ["id"], "deleteColumn": "op"})";
    ProcResult r = run("src.csv", R"({"path": "first.csv"})", "snk.sqlite", sink);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const std::string summary = "SELECT count(*), sum(CAST(id AS INTEGER)), count(name), count(CASE WHEN name LIKE 'n%' "
                                "THEN 1 END), count(CASE WHEN name LIKE 'm%' THEN 1 END), count(DISTINCT typeof(id)) FROM " +
                                c.table;
    // 2000 rows, 285 of them with a NULL name.
    EXPECT_EQ(sqlite3("out.db", summary), "2000,2001000,1715,1715,0,1\n");
    // Ids 1001 to 3000 again: those to 2000 replaced, every tenth removed, or, past 2000, never
    // added. Twice: the second run finds each row as the first left it.
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      r = run("src.csv", R"({"path": "second.csv"})", "snk.sqlite", sink);
      ASSERT_EQ(r.code, 0) << r.out << r.err;
      EXPECT_EQ(sqlite3("out.db", summary), "2800,4100500,2400,858,1542,1\n");
      EXPECT_EQ(sqlite3("out.db", "SELECT count(*) FROM " + c.table + " WHERE CAST(id AS INTEGER) % 10 = 0 AND CAST(id AS INTEGER) > 1000"),
                "0\n");
      EXPECT_EQ(sqlite3("out.db", "SELECT group_concat(name, ' ') FROM (SELECT name FROM " + c.table +
                                      " WHERE id IN (7, 999, 1001, 1007, 2999) ORDER BY CAST(id AS INTEGER))"),
                "'n999 m1007 m2999'\n");
    }
  }
  // No staging table is left in the file.
  EXPECT_EQ(sqlite3("out.db", "SELECT group_concat(name) FROM sqlite_master"), "'texts'\n");
}

TEST_F(SqliteLayerRun, BadInputFailsWithTheNodeNamedAndLeavesTheTableAsItWas) {
  sqlite3("in.db", kSqliteTypesTable);
  sqlite3("out.db", "CREATE TABLE strict_t (id BIGINT, code VARCHAR NOT NULL); INSERT INTO strict_t VALUES (7, 'old');");
  write_text(dir_.path() / "plain.txt", "this is not a database, only text long enough to be read as a header\n");
  const std::string to_csv = R"({"path": "out.csv"})";
  struct Case {
    std::string name;
    std::string source_props;
    std::string sink;
    std::string sink_props;
    std::vector<std::string> shown;
  };
  const std::vector<Case> cases = {
      {"missing file", R"({"database": "nowhere.db", "tableName": "kinds"})", "snk.csv", to_csv,
       {"In (src)", "sqlite: unable to open database file"}},
      {"not a database", R"({"database": "plain.txt", "tableName": "kinds"})", "snk.csv", to_csv,
       {"In (src)", "file is not a database"}},
      {"dropped table", R"({"database": "in.db", "tableName": "gone"})", "snk.csv", to_csv,
       {"In (src)", "no such table: gone"}},
      {"error in the query", R"({"database": "in.db", "sql": "SELECT nope FROM kinds"})", "snk.csv", to_csv,
       {"In (src)", "no such column: nope"}},
      {"time limit",
       R"({"database": "in.db", "queryTimeout": 1, "sql": "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 )"
       R"(FROM r) SELECT count(*) AS n FROM r"})",
       "snk.csv", to_csv, {"In (src)", "sqlite: interrupted"}},
      {"value that does not fit", R"({"database": "in.db", "sql": "SELECT id, code FROM kinds ORDER BY id"})", "snk.sqlite",
       R"({"database": "out.db", "tableName": "strict_t", "mode": "truncate"})",
       {"Out (out)", "row 2", "NOT NULL constraint failed: strict_t.code"}},
      // Past the rows that one INSERT takes: the failure still names its own row.
      {"value that does not fit among many rows",
       R"({"database": "in.db", "sql": "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r WHERE i < 300) )"
       R"(SELECT i AS id, CASE WHEN i = 130 THEN NULL ELSE 'c' || i END AS code FROM r"})",
       "snk.sqlite", R"({"database": "out.db", "tableName": "strict_t", "mode": "truncate"})",
       {"Out (out)", "row 130: NOT NULL constraint failed: strict_t.code"}},
      // A keyed write applies its rows at once; its failure names its row all the same.
      {"value that does not fit among many keyed rows",
       R"({"database": "in.db", "sql": "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r WHERE i < 300) )"
       R"(SELECT i AS id, CASE WHEN i = 130 THEN NULL ELSE 'c' || i END AS code FROM r"})",
       "snk.sqlite", R"({"database": "out.db", "tableName": "strict_t", "mode": "upsert", "conflictColumns": ["id"]})",
       {"Out (out)", "row 130: NOT NULL constraint failed: strict_t.code"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcResult r = run("src.sqlite", c.source_props, c.sink, c.sink_props);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    const std::string shown = r.out + r.err;
    for (const std::string& part : c.shown) EXPECT_NE(shown.find(part), std::string::npos) << part << "\n" << shown;
  }
  // The truncate that failed rolled back: the old row is still there, and no file was made.
  EXPECT_EQ(sqlite3("out.db", "SELECT * FROM strict_t"), "7,'old'\n");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "nowhere.db"));
}

}  // namespace
}  // namespace sorbel::e2e

namespace sorbel::e2e {
namespace {

// src.sqlite (a table) -> xf.incremental on `column` -> out.csv.
std::string sqlite_incremental_pipeline(const std::string& column) {
  return R"({"nodes":[
    {"id":"src","type":"source","position":{"x":0,"y":0},"data":{"label":"In","componentId":"src.sqlite",
     "properties":{"database":"events.db","tableName":"events"}}},
    {"id":"fresh","type":"transform","position":{"x":1,"y":0},"data":{"label":"Fresh","componentId":"xf.incremental",
     "properties":{"column":")" + column + R"("}}},
    {"id":"out","type":"sink","position":{"x":2,"y":0},"data":{"label":"Out","componentId":"snk.csv",
     "properties":{"path":"out.csv"}}}],
    "edges":[{"id":"e1","source":"src","target":"fresh"},{"id":"e2","source":"fresh","target":"out"}]})";
}

TEST_F(SqliteLayerRun, ASecondIncrementalRunReadsOnlyTheNewRowsForNumberAndTextMarks) {
  sqlite3("events.db", "CREATE TABLE events (id INTEGER, price REAL, code TEXT); "
                       "INSERT INTO events VALUES (1, 1.5, 'a'), (2, 2.5, 'b'), (3, 3.5, 'c');");
  int round = 0;
  for (const std::string column : {"id", "price", "code"}) {
    SCOPED_TRACE(column);
    const std::string file = "p_" + column + ".json";
    write_text(dir_.path() / file, sqlite_incremental_pipeline(column));
    ProcResult first = run_runner({"--pipeline", file}, dir_.path(), env_);
    ASSERT_EQ(first.code, 0) << first.out << first.err;
    EXPECT_NE(first.out.find("sqlite: read " + std::to_string(3 + 2 * round) + " rows"), std::string::npos)
        << first.out;
    // Two rows with larger numbers; of their texts only "d.." sorts past "c" byte by byte.
    const int a = 4 + 2 * round, b = 5 + 2 * round;
    sqlite3("events.db", fmt::format("INSERT INTO events VALUES ({0}, {0}.5, 'B'), ({1}, {1}.5, 'd{0}')", a, b));
    ProcResult second = run_runner({"--pipeline", file}, dir_.path(), env_);
    ASSERT_EQ(second.code, 0) << second.out << second.err;
    const int expected = column == "code" ? 1 : 2;
    EXPECT_NE(second.out.find(fmt::format("sqlite: read {} row{}", expected, expected == 1 ? "" : "s")),
              std::string::npos)
        << second.out;
    EXPECT_EQ(lines_of(read_text(dir_.path() / "out.csv")).size(), static_cast<std::size_t>(expected + 1));
    ++round;
  }
}

}  // namespace
}  // namespace sorbel::e2e

namespace sorbel::e2e {
namespace {

// A table whose every column has a declared type streams to DuckDB as SQLite steps it: every
// row arrives, none when there are none, a row too long for the pipe sends the rows through a
// file instead, and a value its type cannot hold fails the read after rows have gone.
TEST_F(SqliteLayerRun, ADeclaredTableStreamsEveryRowAndFailsOnAValueItsTypeCannotHold) {
  sqlite3("in.db",
          "CREATE TABLE many (id BIGINT, name TEXT); "
          "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r WHERE i < 50000) "
          "INSERT INTO many SELECT i, 'n' || i FROM r; "
          "CREATE TABLE none (id BIGINT, name TEXT); "
          "CREATE TABLE wide (id BIGINT, name TEXT); INSERT INTO wide VALUES (1, 'a'), (2, printf('%.*c', 1500000, 'x')); "
          "CREATE TABLE bad AS SELECT * FROM many; UPDATE bad SET id = 'seven' WHERE id = 40000;");
  struct Case {
    std::string table;
    int code;
    std::string shown;
    std::string out_check;
  };
  const std::vector<Case> cases = {
      {"many", 0, "ok (50000 rows) - sqlite: read 50000 rows", "[{\"n\":50000,\"s\":1250025000}]\n"},
      {"none", 0, "ok (0 rows) - sqlite: read 0 rows", "[{\"n\":0,\"s\":null}]\n"},
      {"wide", 0, "ok (2 rows) - sqlite: read 2 rows", "[{\"n\":2,\"s\":3}]\n"},
      {"bad", 1, "column id holds a text 'seven' in row 40000", ""},
  };
  auto parquet = [&](const std::string& query) {
    return run_program(duckdb_bin(), {":memory:", "-json", "-c", query}, dir_.path(), env_).out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    std::error_code ec;
    fs::remove(dir_.path() / "out.parquet", ec);
    ProcResult r = run("src.sqlite", R"({"database": "in.db", "tableName": ")" + c.table + R"("})", "snk.parquet",
                       R"({"path": "out.parquet"})");
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    if (c.code != 0) {
      EXPECT_NE((r.out + r.err).find(c.shown), std::string::npos) << r.out << r.err;
      continue;
    }
    EXPECT_EQ(node_line(r.out, "src"), c.shown) << r.out;
    EXPECT_EQ(parquet("SELECT count(*) AS n, sum(id) AS s FROM 'out.parquet'"), c.out_check);
    if (c.table == "wide") {
      EXPECT_EQ(parquet("SELECT length(name) AS l FROM 'out.parquet' WHERE id = 2"), "[{\"l\":1500000}]\n");
    }
  }
}

// Our duckdb program, each script it runs kept as calls/<pid>.sql, then run by the real one.
fs::path sqlite_call_keeping_duckdb(const fs::path& dir) {
  const fs::path program = dir / "keeping-duckdb";
  const std::string d = dir.string();
  write_text(program, "#!/bin/sh\n"
                      "mkdir -p '" + d + "/calls'\n"
                      "cat > '" + d + "/calls/'$$.sql\n"
                      "exec '" + duckdb_bin().string() + "' \"$@\" < '" + d + "/calls/'$$.sql\n");
  fs::permissions(program, fs::perms::owner_all);
  return program;
}

// The scripts the run's DuckDB calls were given, the extension inventory's question left out, and
// so are programs started ahead of a script that the run then did not need (they got none).
std::vector<std::string> sqlite_run_calls(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir / "calls")) {
    std::string text = read_text(entry.path());
    if (!text.empty() && text.find("duckdb_extensions()") == std::string::npos) out.push_back(std::move(text));
  }
  return out;
}

// The source's table is counted by the DuckDB call that fills it, and the sink's input is
// described by the call that makes it: neither starts a DuckDB of its own for that, and the
// counts stay those of the rows. A CSV source before them is guessed once in the run.
TEST_F(SqliteLayerRun, ASourceIsCountedAndASinksInputDescribedInCallsThatRunAnyway) {
  sqlite3("in.db", kSqliteTypesTable);
  env_["SORBEL_DUCKDB_BIN"] = sqlite_call_keeping_duckdb(dir_.path()).string();
  auto no_call_only = [](const std::vector<std::string>& calls, const std::string& head) {
    for (const std::string& call : calls)
      if (call.starts_with(head)) return false;
    return true;
  };

  ProcResult r = run("src.sqlite", R"({"database": "in.db", "tableName": "kinds"})", "snk.csv", R"({"path": "out.csv"})");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(node_line(r.out, "src"), "ok (3 rows) - sqlite: read 3 rows") << r.out;
  EXPECT_EQ(node_line(r.out, "out"), "ok (3 rows)") << r.out;
  std::vector<std::string> calls = sqlite_run_calls(dir_.path());
  // The source's load and the sink's write.
  EXPECT_EQ(calls.size(), 2u) << fmt::format("{}", fmt::join(calls, "\n----\n"));
  EXPECT_TRUE(no_call_only(calls, "SELECT COUNT(*)")) << fmt::format("{}", fmt::join(calls, "\n----\n"));

  fs::remove_all(dir_.path() / "calls");
  write_text(dir_.path() / "in.csv", "id,name\n1,a\n2,b\n3,c\n");
  r = run_pipeline(R"({"nodes": [)" + pipeline_node("src", "src.csv", R"({"path": "in.csv"})") + ", " +
                   pipeline_node("keep", "xf.filter", R"({"predicate": "id >= 2"})") + ", " +
                   pipeline_node("out", "snk.sqlite", R"({"database": "out.db", "tableName": "t"})") +
                   R"(], "edges": [)" + pipeline_edge("src", "keep") + ", " + pipeline_edge("keep", "out") + "]}");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(node_line(r.out, "keep"), "ok (2 rows)") << r.out;
  EXPECT_EQ(node_line(r.out, "out"), "ok (2 rows) - sqlite: wrote 2 rows to t") << r.out;
  EXPECT_EQ(sqlite3("out.db", "SELECT id, name FROM t ORDER BY id"), "2,'b'\n3,'c'\n");
  EXPECT_EQ(sqlite3("out.db", "SELECT group_concat(name || ' ' || type, ', ') FROM pragma_table_info('t')"),
            "'id BIGINT, name VARCHAR'\n");
  calls = sqlite_run_calls(dir_.path());
  EXPECT_TRUE(no_call_only(calls, "DESCRIBE")) << fmt::format("{}", fmt::join(calls, "\n----\n"));
  // The CSV file's format is guessed by the source's call alone; the stages' calls after it set
  // the guess (a count of a table needs none).
  const auto guessing = std::count_if(calls.begin(), calls.end(),
                                      [](const std::string& call) { return call.find("sniff_csv(") != std::string::npos; });
  const auto stage_calls = std::count_if(calls.begin(), calls.end(),
                                         [](const std::string& call) { return call.starts_with("PRAGMA "); });
  const auto given = std::count_if(calls.begin(), calls.end(), [](const std::string& call) {
    return call.find("SET VARIABLE sorbel_read_0 = 'SELECT") != std::string::npos;
  });
  EXPECT_EQ(guessing, 1) << fmt::format("{}", fmt::join(calls, "\n----\n"));
  EXPECT_EQ(stage_calls, 3) << fmt::format("{}", fmt::join(calls, "\n----\n"));
  EXPECT_EQ(given, stage_calls - 1) << fmt::format("{}", fmt::join(calls, "\n----\n"));
}

// A stopped run interrupts the statement SQLite is running: a query that would never end ends,
// and the runner ends "cancelled" (without queryTimeout, whose default is an hour).
TEST_F(SqliteLayerRun, AStoppedRunInterruptsTheQuery) {
  sqlite3("in.db", kSqliteTypesTable);
  // Once the source stage has started, the stop finds it in SQLite or about to step there; the
  // query never ends on its own, so only the interrupt can end the run.
  const std::filesystem::path log = dir_.path() / "logs" / "p" / "runtime.log";
  auto ended = run_stopped_when(
      testing_util::source_to_sink_pipeline(
          "src.sqlite",
          R"({"database": "in.db", "sql": "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r) )"
          R"(SELECT count(*) AS n FROM r"})",
          "snk.csv", R"({"path": "out.csv"})"),
      [&] {
        std::error_code ec;
        if (!std::filesystem::exists(log, ec)) return false;
        return read_text(log).find(R"("event":"stage_started","level":"info","node_id":"src")") != std::string::npos;
      });
  ASSERT_TRUE(ended);
  EXPECT_NE(ended->code, 0);
  EXPECT_NE(ended->out.find("the run was cancelled"), std::string::npos) << ended->out << ended->err;
}

}  // namespace
}  // namespace sorbel::e2e
