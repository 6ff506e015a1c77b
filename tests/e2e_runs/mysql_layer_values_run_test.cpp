// Values through the MySQL layer that must arrive as the rows hold them, against a private
// MariaDB server: NULL booleans, emoji on a latin1 database, NaN refused with its column and row,
// a describe that does not run the query, incremental marks on text with trailing spaces and on
// TIMESTAMP columns, and a stopped overwrite that leaves no table of its own behind. The runner
// runs with HOME in the test's folder and downloads off, so the engine's own layer runs the nodes.

#include <gtest/gtest.h>
#include <mysql.h>

#include <csignal>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/e2e/e2e_support.h"
#include "tests/support/private_mariadb.h"
#include "tests/support/source_sink_pipeline.h"

namespace sorbel::e2e {
namespace {

using testing_mariadb::PrivateMariaDb;

PrivateMariaDb* g_values_server = nullptr;
std::string g_values_skip;

class MysqlLayerValues : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_values_server = new PrivateMariaDb;
    g_values_skip = g_values_server->start();
    if (g_values_skip.empty())
      g_values_skip = g_values_server->try_sql("CREATE DATABASE shop; CREATE DATABASE west CHARACTER SET latin1");
  }
  static void TearDownTestSuite() {
    g_values_server->stop();
    delete g_values_server;
    g_values_server = nullptr;
  }
  void SetUp() override {
    if (g_values_skip == "skip") GTEST_SKIP() << "MariaDB server not installed";
    ASSERT_TRUE(g_values_skip.empty()) << g_values_skip;
  }

  static std::string props(const std::string& extra, const std::string& database = "shop") {
    return fmt::format(R"({{"host": "127.0.0.1", "port": {}, "database": "{}", "username": "root", {}}})",
                       g_values_server->port(), database, extra);
  }
  void sql(const std::string& statements, const std::string& database = "shop") {
    ASSERT_EQ(g_values_server->try_sql(statements, database), "");
  }
  // The mariadb client's own text of a query's rows (tab-separated, no headers), in utf8mb4.
  std::string mariadb(const std::string& query, const std::string& database = "shop") {
    ProcResult r = run_program("/usr/bin/mariadb",
                               {"--no-defaults", "-h", "127.0.0.1", "-P", std::to_string(g_values_server->port()), "-u",
                                "root", "--default-character-set=utf8mb4", "--batch", "--skip-column-names", "-e",
                                query, database},
                               dir_.path(), env_);
    EXPECT_EQ(r.code, 0) << r.err;
    return r.out;
  }
  // A DuckDB file "in.duckdb" with table t made by `select`, for src.duckdb to read.
  void duckdb_source(const std::string& select) {
    std::error_code ec;
    std::filesystem::remove(dir_.path() / "in.duckdb", ec);
    ProcResult r = run_program(duckdb_bin(), {"in.duckdb", "-c", "CREATE TABLE t AS " + select}, dir_.path(), env_);
    ASSERT_EQ(r.code, 0) << r.err;
  }
  ProcResult run(const std::string& src, const std::string& src_props, const std::string& snk,
                 const std::string& snk_props) {
    write_text(dir_.path() / "p.json", testing_util::source_to_sink_pipeline(src, src_props, snk, snk_props));
    return run_runner({"--pipeline", "p.json"}, dir_.path(), env_);
  }
  std::string leftover_tables() {
    return mariadb("SELECT count(*) FROM information_schema.tables WHERE table_name LIKE 'sorbel%'");
  }

  TempDir dir_;
  EnvChanges env_{{"SORBEL_WORKSPACE", std::nullopt},
                  {"SORBEL_EXTENSION_DOWNLOADS", std::nullopt},
                  {"HOME", dir_.path().string()}};
};

constexpr const char* kDuckdbTable = R"({"database": "in.duckdb", "tableName": "t"})";

// Every write mode that creates its table, on a database whose default character set is latin1:
// the emoji arrives, and a NULL boolean stays NULL beside true and false.
TEST_F(MysqlLayerValues, NullBooleansAndEmojiOnALatin1DatabaseArriveAsSent) {
  duckdb_source("SELECT * FROM (VALUES (1, true, 'smile 😀'), (2, NULL, NULL), (3, false, 'plain')) v(id, flag, name)");
  for (const std::string mode : {"overwrite", "append", "upsert"}) {
    SCOPED_TRACE(mode);
    sql("DROP TABLE IF EXISTS people", "west");
    std::string sink = fmt::format(R"("tableName": "people", "mode": "{}")", mode);
    if (mode == "upsert") sink += R"(, "conflictColumns": ["id"])";
    ProcResult r = run("src.duckdb", kDuckdbTable, "snk.mysql", props(sink, "west"));
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(mariadb("SELECT id, flag, name FROM people ORDER BY id", "west"),
              "1\t1\tsmile 😀\n2\tNULL\tNULL\n3\t0\tplain\n");
    EXPECT_EQ(mariadb("SELECT table_collation LIKE 'utf8mb4%' FROM information_schema.tables WHERE "
                      "table_schema = 'west' AND table_name = 'people'"),
              "1\n");
  }
}

// MySQL has no NaN or infinity: the write fails naming the column and the row, and the table the
// overwrite would have replaced keeps its rows.
TEST_F(MysqlLayerValues, NonFiniteNumbersAreRefusedNamingTheColumnAndTheRow) {
  struct Case {
    std::string name;
    std::string select;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"nan", "SELECT * FROM (VALUES (1, 1.5::DOUBLE), (2, 'nan'::DOUBLE)) v(id, d)", "column d holds NaN in row 2"},
      {"negative infinity", "SELECT * FROM (VALUES (1, 0::FLOAT), (2, 2::FLOAT), (3, '-inf'::FLOAT)) v(id, f)",
       "column f holds -Infinity in row 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sql("DROP TABLE IF EXISTS measures; CREATE TABLE measures (id int); INSERT INTO measures VALUES (7)");
    duckdb_source(c.select);
    ProcResult r = run("src.duckdb", kDuckdbTable, "snk.mysql", props(R"("tableName": "measures", "mode": "overwrite")"));
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    const std::string shown = r.out + r.err;
    EXPECT_NE(shown.find("Out (out)"), std::string::npos) << shown;
    EXPECT_NE(shown.find(c.shown), std::string::npos) << shown;
    EXPECT_EQ(mariadb("SELECT * FROM measures"), "7\n");
    EXPECT_EQ(leftover_tables(), "0\n");
  }
}

// The columns of a query come from the server's prepare of it: a query with a side effect (a
// function that logs its calls) runs once per read.
TEST_F(MysqlLayerValues, TheColumnsOfAQueryAreLearnedWithoutRunningIt) {
  sql("DROP TABLE IF EXISTS calls; DROP FUNCTION IF EXISTS logged; CREATE TABLE calls (n int);"
      "CREATE FUNCTION logged(x int) RETURNS int MODIFIES SQL DATA BEGIN INSERT INTO calls VALUES (x); RETURN x; END");
  ProcResult r = run("src.mysql", props(R"("mode": "sql", "sql": "SELECT logged(5) AS five")"), "snk.csv",
                     R"({"path": "out.csv"})");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(read_text(dir_.path() / "out.csv"), "five\n5\n");
  EXPECT_EQ(mariadb("SELECT count(*) FROM calls"), "1\n");
}

// The marks the server is asked to compare: a text with a trailing space sorts after the text
// without it, as in DuckDB; a TIMESTAMP mark, which DuckDB prints in its own time zone, is pushed
// as its instant, so the second run reads only the rows past it (one equal to it is not new).
TEST_F(MysqlLayerValues, TextAndTimestampMarksSelectTheRowsDuckdbWould) {
  // DuckDB prints the TIMESTAMP WITH TIME ZONE mark with a +05:30 offset.
  env_["TZ"] = "Asia/Kolkata";
  sql("DROP TABLE IF EXISTS events; CREATE TABLE events (id int, code varchar(10), stamp timestamp(3) NULL);"
      "INSERT INTO events VALUES (1, 'k1', '2024-01-01 10:00:00.250'), (2, 'k2', '2024-01-02 10:00:00'),"
      "(3, 'k4', '2024-01-03 23:30:00.125');");
  struct Case {
    std::string column;
    std::string new_rows;
    std::string second_read;
    std::size_t new_lines;
  };
  const std::vector<Case> cases = {
      {"code", "(4, 'k4 ', NULL), (5, 'k3', NULL)", "mysql: read 1 row", 1},
      {"stamp",
       "(6, NULL, '2024-01-03 23:30:00.125'), (7, NULL, '2024-01-03 23:30:00.126'), (8, NULL, '2025-01-01 00:00:00'),"
       "(9, NULL, '2023-01-01 00:00:00')",
       "mysql: read 2 rows", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column);
    const std::string file = "p_" + c.column + ".json";
    write_text(dir_.path() / file,
               testing_util::source_incremental_pipeline("src.mysql", props(R"("tableName": "events")"), c.column));
    ProcResult first = run_runner({"--pipeline", file}, dir_.path(), env_);
    ASSERT_EQ(first.code, 0) << first.out << first.err;
    sql("INSERT INTO events VALUES " + c.new_rows);
    ProcResult second = run_runner({"--pipeline", file}, dir_.path(), env_);
    ASSERT_EQ(second.code, 0) << second.out << second.err;
    EXPECT_NE(second.out.find(c.second_read), std::string::npos) << second.out;
    EXPECT_EQ(lines_of(read_text(dir_.path() / "out.csv")).size(), c.new_lines + 1)
        << read_text(dir_.path() / "out.csv");
  }
  EXPECT_NE(read_text(dir_.path() / "out.csv").find("2025-01-01"), std::string::npos);
}

// A stop while the overwrite swaps its new table in (the swap waits for a reader's lock) rolls
// the whole write back: the old table keeps its rows and no table of the stage's is left.
TEST_F(MysqlLayerValues, AStoppedOverwriteLeavesTheOldTableAndNoTableOfItsOwn) {
  sql("DROP TABLE IF EXISTS stock; CREATE TABLE stock (id int); INSERT INTO stock VALUES (7)");
  duckdb_source("SELECT range AS id FROM range(3)");
  // A reader inside a transaction holds the table's metadata lock until it ends.
  MYSQL* reader = mysql_init(nullptr);
  ASSERT_NE(mysql_real_connect(reader, "127.0.0.1", "root", "", "shop", static_cast<unsigned>(g_values_server->port()),
                               nullptr, 0),
            nullptr);
  ASSERT_EQ(mysql_query(reader, "START TRANSACTION"), 0);
  ASSERT_EQ(mysql_query(reader, "SELECT * FROM stock"), 0);
  mysql_free_result(mysql_store_result(reader));

  write_text(dir_.path() / "p.json",
             testing_util::source_to_sink_pipeline("src.duckdb", kDuckdbTable, "snk.mysql",
                                                   props(R"("tableName": "stock", "mode": "overwrite")")));
  BackgroundProgram run(runner_bin(), {"--pipeline", "p.json"}, dir_.path(), env_, dir_.path() / "run.out",
                        dir_.path() / "run.err");
  ASSERT_TRUE(run.started());
  const std::string waiting = "SELECT count(*) FROM information_schema.processlist WHERE info LIKE 'RENAME TABLE%'";
  const bool swapping =
      wait_until([&] { return g_values_server->rows(waiting) == std::vector<std::string>{"1"}; }, std::chrono::seconds(60));
  if (swapping) {
    ASSERT_TRUE(run.signal(SIGTERM));
  }
  auto ended = run.wait_for(std::chrono::seconds(30));
  mysql_query(reader, "COMMIT");
  mysql_close(reader);
  ASSERT_TRUE(swapping) << "the overwrite never reached its swap";
  ASSERT_TRUE(ended) << "the runner did not end after its stop";
  EXPECT_NE(ended->code, 0);
  EXPECT_NE(ended->out.find("the run was cancelled"), std::string::npos) << ended->out << ended->err;
  EXPECT_EQ(mariadb("SELECT * FROM stock"), "7\n");
  EXPECT_EQ(leftover_tables(), "0\n");
}

}  // namespace
}  // namespace sorbel::e2e
