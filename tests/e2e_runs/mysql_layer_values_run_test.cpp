// Values through the MySQL layer that must arrive as the rows hold them, against a private
// MariaDB server: NULL booleans, emoji on a latin1 database, NaN refused with its column and row,
// a describe that does not run the query, incremental marks on text with trailing spaces and on
// TIMESTAMP columns, and stopped writes that leave no table of their own behind and say so. The
// engine's own layer runs the nodes (tests/support/layer_run_fixture.h).

#include <gtest/gtest.h>
#include <mysql.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/e2e/e2e_support.h"
#include "tests/support/layer_run_fixture.h"

namespace sorbel::e2e {
namespace {

class MysqlLayerValues : public testing_layer::LayerRunTest<testing_layer::LayerPeer::MariaDb> {
 protected:
  void SetUp() override {
    LayerRunTest::SetUp();
    if (!IsSkipped()) sql("CREATE DATABASE IF NOT EXISTS west CHARACTER SET latin1");
  }
  std::string leftover_tables() {
    // The batch ledger another test's writes keep on the shared server is no leftover.
    return mariadb("SELECT count(*) FROM information_schema.tables WHERE table_name LIKE 'sorbel%' AND "
                   "table_name <> 'sorbel_batches'");
  }
};

// Every write mode that creates its table, on a database whose default character set is latin1:
// the emoji arrives, and a NULL boolean stays NULL beside true and false.
TEST_F(MysqlLayerValues, NullBooleansAndEmojiOnALatin1DatabaseArriveAsSent) {
  duckdb_source("SELECT * FROM (VALUES (1, true, 'smile 😀'), (2, NULL, NULL), (3, false, 'plain')) v(id, flag, name)");
  for (const std::string mode : {"overwrite", "append", "upsert"}) {
    SCOPED_TRACE(mode);
    sql("DROP TABLE IF EXISTS people", "west");
    std::string sink = fmt::format(R"("tableName": "people", "mode": "{}")", mode);
    if (mode == "upsert") sink += R"(, "conflictColumns": ["id"])";
    ProcResult r = run("src.duckdb", kDuckdbSourceTable, "snk.mysql", props(sink, "west"));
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
    ProcResult r = run("src.duckdb", kDuckdbSourceTable, "snk.mysql", props(R"("tableName": "measures", "mode": "overwrite")"));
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

// DECIMAL(65,30) holds more than a double: each column reads as the narrowest DECIMAL that holds
// its values (MariaDB pads every value to 30 places, which the width leaves out when it must), or
// the read fails naming the column and the value.
TEST_F(MysqlLayerValues, DecimalsWiderThanDuckdbsLandExactlyOrTheReadFailsNamingTheValue) {
  sql("DROP TABLE IF EXISTS wide; CREATE TABLE wide (id int, d decimal(65,30), n decimal(65,0));"
      "INSERT INTO wide VALUES (1, 12345678901234567890123456789012345, 99999999999999999999999999999999999999),"
      "(2, 0.5, NULL), (3, -0.000000000000000000000000000001, 0), (4, NULL, NULL)");
  ProcResult r = run("src.mariadb", props(R"("tableName": "wide")"), "snk.duckdb",
                     R"({"database": "out.duckdb", "tableName": "wide", "mode": "overwrite"})");
  ASSERT_EQ(r.code, 1) << r.out << r.err;
  // 35 digits before the point and 30 after are more than 38: the read says so.
  EXPECT_NE((r.out + r.err).find("mariadb: column d holds 12345678901234567890123456789012345.000000000000000000000000... in "
                                 "row 1 and -0.000000000000000000000000000001 in row 3: a DECIMAL that holds both needs 65 "
                                 "digits"),
            std::string::npos)
      << r.out << r.err;
  sql("DELETE FROM wide WHERE id = 3");
  r = run("src.mariadb", props(R"("tableName": "wide")"), "snk.duckdb",
          R"({"database": "out.duckdb", "tableName": "wide", "mode": "overwrite"})");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(duck("SELECT string_agg(column_name || ' ' || column_type, ', ') AS c FROM (DESCRIBE o.wide)"),
            "[{\"c\":\"id INTEGER, d DECIMAL(36,1), n DECIMAL(38,0)\"}]\n");
  e2e::ProcResult in_duckdb = e2e::run_program(
      e2e::duckdb_bin(),
      {":memory:", "-list", "-noheader", "-c",
       "ATTACH 'out.duckdb' AS o (READ_ONLY); SELECT id || chr(9) || coalesce(d::VARCHAR, 'NULL') || chr(9) || "
       "coalesce(n::VARCHAR, 'NULL') FROM o.wide ORDER BY id"},
      dir_.path(), env_);
  ASSERT_EQ(in_duckdb.code, 0) << in_duckdb.err;
  EXPECT_EQ(testing_layer::plain_decimals(in_duckdb.out),
            testing_layer::plain_decimals(mariadb("SELECT id, d, n FROM wide ORDER BY id")));

  sql("DROP TABLE IF EXISTS wider; CREATE TABLE wider (id int, n decimal(65,0));"
      "INSERT INTO wider VALUES (1, 1), (2, 12345678901234567890123456789012345678901)");
  r = run("src.mariadb", props(R"("tableName": "wider")"), "snk.csv", R"({"path": "wider.csv"})");
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("mariadb: column n holds 12345678901234567890123456789012345678901 in row 2, which "
                                 "needs 41 digits, more than the 38 a DuckDB DECIMAL has"),
            std::string::npos)
      << r.out << r.err;
}

// A carriage return in the first rows made DuckDB take it for the rows' line end.
TEST_F(MysqlLayerValues, TextsWithCarriageReturnsInTheFirstRowsReadAsTheyAre) {
  sql("DROP TABLE IF EXISTS letters; CREATE TABLE letters (id int, body text);"
      "INSERT INTO letters VALUES (1, 'Dear customer,\\r\\nthanks'), (2, 'a\\rb')");
  ProcResult r = run("src.mariadb", props(R"("tableName": "letters")"), "snk.duckdb",
                     R"({"database": "out.duckdb", "tableName": "letters", "mode": "overwrite"})");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(duck("SELECT string_agg(hex(body), ' ' ORDER BY id) AS h FROM o.letters"),
            "[{\"h\":\"4465617220637573746F6D65722C0D0A7468616E6B73 610D62\"}]\n");
  EXPECT_EQ(mariadb("SELECT group_concat(hex(body) ORDER BY id SEPARATOR ' ') FROM letters"),
            "4465617220637573746F6D65722C0D0A7468616E6B73 610D62\n");
}

TEST_F(MysqlLayerValues, NanosecondsCutToTheServersMicrosecondsAreSaidOncePerColumn) {
  duckdb_source("SELECT TIMESTAMP_NS '2024-01-01 00:00:00.123456789' AS at_ns, 1 AS id");
  sql("DROP TABLE IF EXISTS stamps");
  ProcResult r = run("src.duckdb", kDuckdbSourceTable, "snk.mariadb", props(R"("tableName": "stamps", "mode": "overwrite")"));
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("mariadb: wrote 1 row to stamps; column at_ns holds nanoseconds, which MySQL cuts to microseconds\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(mariadb("SELECT at_ns FROM stamps"), "2024-01-01 00:00:00.123456\n");
}

// An upsert replaces the rows whose conflict columns match: the table the sink makes has a key
// over them, so three runs of the same rows leave one copy of each; a table of the database's
// own without such a key is refused before anything is written.
TEST_F(MysqlLayerValues, UpsertReplacesByItsKeyOrIsRefusedWithoutOne) {
  sql("DROP TABLE IF EXISTS people, keyless");
  duckdb_source("SELECT * FROM (VALUES (1, 'ann', 'a'), (2, 'bob', 'b')) v(id, name, code)");
  const std::string sink = R"("tableName": "people", "mode": "upsert", "conflictColumns": ["id", "code"])";
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    ProcResult r = run("src.duckdb", kDuckdbSourceTable, "snk.mariadb", props(sink));
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(mariadb("SELECT count(*) FROM people"), "2\n");
  }
  duckdb_source("SELECT * FROM (VALUES (2, 'bobby', 'b'), (3, 'cy', 'c')) v(id, name, code)");
  ProcResult r = run("src.duckdb", kDuckdbSourceTable, "snk.mariadb", props(sink));
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(mariadb("SELECT id, name, code FROM people ORDER BY id"), "1\tann\ta\n2\tbobby\tb\n3\tcy\tc\n");

  sql("CREATE TABLE keyless (id int, name text, code varchar(4), UNIQUE KEY (id)); INSERT INTO keyless VALUES (9, 'old', 'z')");
  r = run("src.duckdb", kDuckdbSourceTable, "snk.mariadb",
          props(R"("tableName": "keyless", "mode": "upsert", "conflictColumns": ["id", "code"])"));
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("Out (out)"), std::string::npos) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("mariadb: upsert into keyless needs a unique index over its conflict columns (id, code), "
                                 "which the table does not have"),
            std::string::npos)
      << r.out << r.err;
  EXPECT_EQ(mariadb("SELECT id, name FROM keyless"), "9\told\n");
  EXPECT_EQ(leftover_tables(), "0\n");
}

// Two runs at once keep to their own staging tables: overwrites of one table from two
// workspaces leave one run's rows, never both, also when the table did not exist and both found
// it missing (the one that swaps its table in second replaces the first's, each round of them
// ending together); upserts of two pipelines whose nodes and relations have the same names into
// one database both succeed. A table name too long to take a suffix within MySQL's 64 characters
// still overwrites.
TEST_F(MysqlLayerValues, WritesAtOnceKeepToTheirOwnStagingTables) {
  sql("DROP TABLE IF EXISTS up_a, up_b");
  const std::string overwrite = testing_util::source_to_sink_pipeline(
      "src.duckdb", kDuckdbSourceTable, "snk.mariadb", props(R"("tableName": "shared", "mode": "overwrite")"));
  for (const int rows : {50000, 5000, 5000, 5000, 5000}) {
    SCOPED_TRACE(rows);
    sql("DROP TABLE IF EXISTS shared");
    auto done = run_together({{"a", overwrite}, {"b", overwrite}},
                             {fmt::format("SELECT range AS id, 'a' AS side FROM range({})", rows),
                              fmt::format("SELECT range AS id, 'b' AS side FROM range({})", rows)});
    for (const ProcResult& r : done) EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(mariadb("SELECT count(*), count(DISTINCT side) FROM shared"), fmt::format("{}\t1\n", rows));
  }

  auto upsert = [&](const std::string& table) {
    return testing_util::source_to_sink_pipeline(
        "src.duckdb", kDuckdbSourceTable, "snk.mariadb",
        props(fmt::format(R"("tableName": "{}", "mode": "upsert", "conflictColumns": ["id"])", table)));
  };
  auto done = run_together({{"a", upsert("up_a")}, {"b", upsert("up_b")}},
                      {"SELECT range AS id FROM range(50000)", "SELECT range AS id FROM range(40000)"});
  for (const ProcResult& r : done) EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(mariadb("SELECT (SELECT count(*) FROM up_a), (SELECT count(*) FROM up_b)"), "50000\t40000\n");
  EXPECT_EQ(leftover_tables(), "0\n");

  const std::string long_name(60, 'n');
  sql("DROP TABLE IF EXISTS " + long_name + "; CREATE TABLE " + long_name + " (id int)");
  duckdb_source("SELECT 1 AS id");
  ProcResult r = run("src.duckdb", kDuckdbSourceTable, "snk.mariadb",
                     props(fmt::format(R"("tableName": "{}", "mode": "overwrite")", long_name)));
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(mariadb("SELECT count(*) FROM " + long_name), "1\n");
}

// MyISAM keeps no transactions: a truncate or an upsert into such a table is refused before
// anything changes (unless transactions is false), and an append that fails partway says which
// rows it left there, where "nothing was written" would be false.
TEST_F(MysqlLayerValues, ATableWithoutTransactionsIsRefusedOrTheWriteSaysWhatItLeft) {
  sql("DROP TABLE IF EXISTS plain; CREATE TABLE plain (id int, code varchar(3), UNIQUE KEY (id)) ENGINE=MyISAM;"
      "INSERT INTO plain VALUES (0, 'old')");
  duckdb_source("SELECT * FROM (VALUES (1, 'a'), (2, 'b')) v(id, code)");
  for (const std::string mode : {"truncate", "upsert"}) {
    SCOPED_TRACE(mode);
    ProcResult r = run("src.duckdb", kDuckdbSourceTable, "snk.mariadb",
                       props(fmt::format(R"("tableName": "plain", "mode": "{}", "conflictColumns": ["id"])", mode)));
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(fmt::format("mariadb: table plain uses the MyISAM engine, which keeps no transactions: a "
                                               "{} write into it could not be undone",
                                               mode)),
              std::string::npos)
        << r.out << r.err;
    EXPECT_EQ(mariadb("SELECT id, code FROM plain"), "0\told\n");
  }
  // Asked to, the truncate writes.
  ProcResult r = run("src.duckdb", kDuckdbSourceTable, "snk.mariadb",
                     props(R"("tableName": "plain", "mode": "truncate", "transactions": false)"));
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(mariadb("SELECT id, code FROM plain ORDER BY id"), "1\ta\n2\tb\n");

  // The third row does not fit its column: the first two stay.
  duckdb_source("SELECT * FROM (VALUES (3, 'c'), (4, 'd'), (5, 'toolong')) v(id, code)");
  r = run("src.duckdb", kDuckdbSourceTable, "snk.mariadb", props(R"("tableName": "plain", "mode": "append")"));
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("0 of the 3 rows sent were written to plain and stay there, and some of the next 3 may be "
                                 "too: it uses the MyISAM engine, which keeps no transactions"),
            std::string::npos)
      << r.out << r.err;
  EXPECT_EQ(mariadb("SELECT id FROM plain ORDER BY id"), "1\n2\n3\n4\n");
}

// A stop in the middle of an append to a MyISAM table (a trigger sleeps on the third row) leaves
// the rows before it there, and the node's record says so.
TEST_F(MysqlLayerValues, AStoppedAppendToATableWithoutTransactionsSaysWhatItLeft) {
  sql("DROP TABLE IF EXISTS plain; CREATE TABLE plain (id int) ENGINE=MyISAM; INSERT INTO plain VALUES (7);"
      "CREATE TRIGGER plain_sleep BEFORE INSERT ON plain FOR EACH ROW SET @slept = IF(NEW.id = 2, SLEEP(120), 0)");
  duckdb_source("SELECT range AS id FROM range(3)");
  const std::string waiting =
      "SELECT count(*) FROM information_schema.processlist WHERE info LIKE 'SET @slept%' AND state = 'User sleep'";
  auto ended = run_stopped_when(testing_util::source_to_sink_pipeline("src.duckdb", kDuckdbSourceTable, "snk.mysql",
                                                                      props(R"("tableName": "plain", "mode": "append")")),
                                [&] { return mariadb_server().rows(waiting) == std::vector<std::string>{"1"}; });
  ASSERT_TRUE(ended);
  EXPECT_NE(ended->code, 0);
  EXPECT_NE(ended->out.find("stopped: the run was cancelled while it ran; 0 of the 3 rows sent were written to plain and "
                            "stay there, and some of the next 3 may be too: it uses the MyISAM engine, which keeps no "
                            "transactions\n"),
            std::string::npos)
      << ended->out << ended->err;
  EXPECT_EQ(mariadb("SELECT id FROM plain ORDER BY id"), "0\n1\n7\n");
}

// A stop rolls the whole write back and leaves no table of the stage's: the old table keeps its
// rows. Stopped during the INSERTs (a trigger sleeps on the second row), the node's record says
// that nothing was written; stopped while the overwrite swaps its new table in (the swap waits for
// a reader's lock), that whether it was written is unknown, since the swap is the write's commit.
TEST_F(MysqlLayerValues, AStoppedWriteLeavesTheOldTableAndNoTableOfItsOwnAndSaysWhatItLeft) {
  struct Case {
    std::string name;
    std::string mode;
    std::string table;    // statements after the table's creation
    std::string waiting;  // the statement the stop comes during, in the process list
    std::string note;
  };
  const std::vector<Case> cases = {
      {"during the inserts", "append",
       "CREATE TRIGGER stock_sleep BEFORE INSERT ON stock FOR EACH ROW SET @slept = IF(NEW.id = 2, SLEEP(120), 0)",
       "info LIKE 'SET @slept%' AND state = 'User sleep'", "nothing was written to stock\n"},
      {"during the swap", "overwrite", "", "info LIKE 'RENAME TABLE%'",
       "the stop came while the write to stock was being committed, so whether it was written is unknown\n"},
  };
  duckdb_source("SELECT range AS id FROM range(3)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sql("DROP TABLE IF EXISTS stock; CREATE TABLE stock (id int); INSERT INTO stock VALUES (7)");
    if (!c.table.empty()) sql(c.table);
    // A reader inside a transaction holds the table's metadata lock until it ends.
    MYSQL* reader = mysql_init(nullptr);
    ASSERT_NE(mysql_real_connect(reader, "127.0.0.1", "root", "", "shop", static_cast<unsigned>(port()), nullptr, 0),
              nullptr);
    if (c.mode == "overwrite") {
      ASSERT_EQ(mysql_query(reader, "START TRANSACTION"), 0);
      ASSERT_EQ(mysql_query(reader, "SELECT * FROM stock"), 0);
      mysql_free_result(mysql_store_result(reader));
    }

    const std::string waiting = "SELECT count(*) FROM information_schema.processlist WHERE " + c.waiting;
    auto ended = run_stopped_when(
        testing_util::source_to_sink_pipeline("src.duckdb", kDuckdbSourceTable, "snk.mysql",
                                              props(fmt::format(R"("tableName": "stock", "mode": "{}")", c.mode))),
        [&] { return mariadb_server().rows(waiting) == std::vector<std::string>{"1"}; });
    mysql_query(reader, "COMMIT");
    mysql_close(reader);
    ASSERT_TRUE(ended);
    EXPECT_NE(ended->code, 0);
    EXPECT_NE(ended->out.find("stopped: the run was cancelled while it ran; " + c.note), std::string::npos)
        << ended->out << ended->err;
    EXPECT_EQ(mariadb("SELECT * FROM stock"), "7\n");
    EXPECT_EQ(leftover_tables(), "0\n");
  }
}

}  // namespace
}  // namespace sorbel::e2e
