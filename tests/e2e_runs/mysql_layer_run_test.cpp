// src.mysql, src.mariadb, snk.mysql and snk.mariadb through the real runner where DuckDB's mysql
// extension cannot be loaded, so the engine's own layer over libmariadb runs them, against a
// private MariaDB server (tests/support/layer_run_fixture.h).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/e2e/e2e_support.h"
#include "tests/support/layer_run_fixture.h"

namespace sorbel::e2e {
namespace {

// Every type the layer carries, with the edge values that show a wrong text form: a quote, a
// comma, a backslash and a line break in text, an empty text beside a NULL, an unsigned integer
// past the signed range, binary bytes with a zero, a TIMESTAMP the session reads in UTC.
constexpr const char* kMyTypesTable = R"(
CREATE TABLE kinds (
  id int PRIMARY KEY, tiny tinyint, flag tinyint(1), small smallint unsigned, mid mediumint, big bigint,
  ubig bigint unsigned, amount decimal(12,3), wide decimal(50,2), f float, d double, name varchar(40),
  note text, fixed char(3), day date, at_time time(6), at datetime(6), stamp timestamp(3) NULL,
  yr year, bits bit(4), onebit bit(1), raw varbinary(8), blobby blob, kind enum('a','b'), doc json);
INSERT INTO kinds VALUES
  (1, -128, 1, 65535, -8388608, 9007199254740993, 18446744073709551615, 123456789.125, 1.5, 1.25, -0.1,
   'a,b "q" \\x', 'line one\nline two', 'xy', '2024-02-29', '23:59:59.999999', '2024-01-01 01:02:03.456789',
   '2024-06-01 12:00:00.125', 2024, b'1010', b'1', X'00FF10', X'', 'b', '{"k": [1, 2]}'),
  (2, NULL, 0, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, '', NULL, NULL, NULL, NULL, NULL, NULL, NULL,
   NULL, b'0', NULL, NULL, NULL, NULL);
)";

// Adds nothing to the fixture template: it fixes the peer to MariaDB and gives the tests a suite
// name. Tables outlive a test on the server, so each test drops the ones it is about to create
// before it uses them.
class MysqlLayerRun : public testing_layer::LayerRunTest<testing_layer::LayerPeer::MariaDb> {};

// Two trips over the same table. The first lands it in a DuckDB file, where column types and
// values are checked against literals; the second copies it from server to server and compares
// both tables as the mariadb client prints them.
TEST_F(MysqlLayerRun, ReadsEveryTypeWithTheExtensionsNamesAndTypesAndWritesItBackUnchanged) {
  sql("DROP TABLE IF EXISTS kinds, kinds_copy; " + std::string(kMyTypesTable));
  ProcResult r = run("src.mysql", props(R"("mode": "table", "tableName": "kinds")"), "snk.duckdb",
                     R"({"database": "out.duckdb", "tableName": "kinds", "mode": "overwrite"})");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("mysql: read 2 rows"), std::string::npos) << r.out;
  // The types follow the declared column, except that wide is declared decimal(50,2), more digits
  // than a DuckDB DECIMAL holds, and so takes its width from the values: 1.50 is the only one,
  // hence DECIMAL(3,2). tinyint(1) and bit(1) become BOOLEAN, while bit(4) stays bytes.
  EXPECT_EQ(duck("SELECT string_agg(column_name || ' ' || column_type, ', ') AS c FROM (DESCRIBE o.kinds)"),
            "[{\"c\":\"id INTEGER, tiny TINYINT, flag BOOLEAN, small USMALLINT, mid INTEGER, big BIGINT, "
            "ubig UBIGINT, amount DECIMAL(12,3), wide DECIMAL(3,2), f FLOAT, d DOUBLE, name VARCHAR, note VARCHAR, "
            "fixed VARCHAR, day DATE, at_time TIME, at TIMESTAMP, stamp TIMESTAMP WITH TIME ZONE, yr INTEGER, "
            "bits BLOB, onebit BOOLEAN, raw BLOB, blobby BLOB, kind VARCHAR, doc VARCHAR\"}]\n");
  // The values are picked so that a lossy step shows. 9007199254740993 is 2^53 + 1, which a double
  // would round; 18446744073709551615 is the largest unsigned 64-bit value; b'1010' must come out
  // as the byte 0A; and 12:00:00.125 read in UTC gives 1717243200125 ms, where another session
  // time zone would shift it by whole hours or parts of them.
  EXPECT_EQ(duck("SELECT big, ubig::VARCHAR AS ubig, amount::VARCHAR AS amount, name, note, epoch_ms(stamp) AS ms, "
                 "hex(bits) AS bits, onebit, hex(raw) AS raw, blobby = ''::BLOB AS empty_blob, CAST(\"at\" AS VARCHAR) AS at "
                 "FROM o.kinds WHERE id = 1"),
            "[{\"big\":9007199254740993,\"ubig\":\"18446744073709551615\",\"amount\":\"123456789.125\","
            "\"name\":\"a,b \\\"q\\\" \\\\x\",\"note\":\"line one\\nline two\",\"ms\":1717243200125,"
            "\"bits\":\"0A\",\"onebit\":true,\"raw\":\"00FF10\",\"empty_blob\":true,"
            "\"at\":\"2024-01-01 01:02:03.456789\"}]\n");
  // Row 2 holds an empty name beside a NULL note, and a flag of 0 among NULLs, so a reader that
  // merges empty with NULL, or NULL with false, fails here.
  EXPECT_EQ(duck("SELECT name = '' AS empty, note IS NULL AS null_note, flag FROM o.kinds WHERE id = 2"),
            "[{\"empty\":true,\"null_note\":true,\"flag\":false}]\n");

  // Back to the server: the copy reads, in the mariadb client, as the original does.
  r = run("src.mariadb", props(R"("mode": "table", "tableName": "kinds")"), "snk.mariadb",
          props(R"("tableName": "kinds_copy", "mode": "overwrite")"));
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("mariadb: wrote 2 rows to kinds_copy"), std::string::npos) << r.out;
  // The copy's columns need not have the original's declared types, so the ones that could print
  // differently are brought to one form. The cast of wide drops differences in scale, CONV turns
  // both 'A' and '0A' into 10, adding 0 prints a bit as a number, and HEX keeps raw bytes out of
  // the text output.
  const std::string columns =
      "id, tiny, flag, small, mid, big, ubig, amount, CAST(wide AS DOUBLE), f, d, name, note, fixed, day, at_time, "
      "at, CAST(stamp AS DATETIME(3)), yr, CONV(HEX(bits), 16, 10), onebit + 0, HEX(raw), HEX(blobby), kind, doc";
  const std::string original = mariadb("SELECT " + columns + " FROM kinds ORDER BY id");
  EXPECT_EQ(mariadb("SELECT " + columns + " FROM kinds_copy ORDER BY id"), original);
  // Two empty results would also compare equal; finding text from row 1 shows that the comparison
  // above had real rows to work on.
  EXPECT_NE(original.find("line two"), std::string::npos);
  // The copy is created from what the read delivered, so some types survive and some widen: the
  // varbinary(8) column went through a BLOB, which carries no length, and comes back as longblob.
  // The lines follow the table's column order, not the order of the IN list.
  EXPECT_EQ(mariadb("SELECT column_type FROM information_schema.columns WHERE table_schema = 'shop' AND "
                    "table_name = 'kinds_copy' AND column_name IN ('small', 'amount', 'at', 'raw') "
                    "ORDER BY ordinal_position"),
            "smallint(5) unsigned\ndecimal(12,3)\ndatetime(6)\nlongblob\n");
}

// Sends one query result through all four write modes. Each case starts from its own target table,
// chosen so that a mode acting like another one would leave different rows.
TEST_F(MysqlLayerRun, AQueryRunsOnTheServerAndEveryWriteModeKeepsItsMeaning) {
  sql("DROP TABLE IF EXISTS people, people_out; CREATE TABLE people (id int, name text, op text); "
      "INSERT INTO people VALUES (1, 'ann', 'upsert'), (2, 'bob', 'delete'), (3, 'cy', 'upsert');");
  // The query is MySQL's own SQL (a function DuckDB does not have).
  const std::string query = props(R"("mode": "sql", "sql": "SELECT id, UCASE(name) AS name, op FROM people;")");
  // `before` runs right after people_out is dropped, so it decides the table the sink meets.
  // `expected` is the client's output: tabs between columns, one line per row.
  struct Case {
    std::string mode;
    std::string before;
    std::string expected;
  };
  // The overwrite case starts with a table of another shape, so its result needs the table itself
  // replaced. Append and truncate start from the same row 0, which the first must keep and the
  // second must remove.
  const std::vector<Case> cases = {
      {"overwrite", "CREATE TABLE people_out (x int); INSERT INTO people_out VALUES (9)",
       "1\tANN\tupsert\n2\tBOB\tdelete\n3\tCY\tupsert\n"},
      {"append", "CREATE TABLE people_out (id int, name text, op text); INSERT INTO people_out VALUES (0, 'z', 'k')",
       "0\tz\tk\n1\tANN\tupsert\n2\tBOB\tdelete\n3\tCY\tupsert\n"},
      {"truncate", "CREATE TABLE people_out (id int, name text, op text); INSERT INTO people_out VALUES (0, 'z', 'k')",
       "1\tANN\tupsert\n2\tBOB\tdelete\n3\tCY\tupsert\n"},
      // Row 2 is deleted by its op, row 1 updated, row 3 added; the op column is not written.
      {"upsert", "CREATE TABLE people_out (id int PRIMARY KEY, name text); INSERT INTO people_out VALUES (1, 'old'), "
                 "(2, 'gone'), (4, 'kept')",
       "1\tANN\n3\tCY\n4\tkept\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    sql("DROP TABLE IF EXISTS people_out; " + c.before);
    std::string sink = fmt::format(R"("tableName": "people_out", "mode": "{}")", c.mode);
    // Only upsert is given the key and the delete column. In the other modes op is plain data and
    // is written like any column, which is why their expected rows have three fields and the
    // upsert's have two.
    if (c.mode == "upsert") sink += R"(, "conflictColumns": ["id"], "deleteColumn": "op")";
    ProcResult r = run("src.mysql", query, "snk.mysql", props(sink));
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    // Without the ORDER BY the server may return rows in any order, and the text comparison would
    // depend on it.
    EXPECT_EQ(mariadb("SELECT * FROM people_out ORDER BY id"), c.expected);
  }
  // No new, old or staging table is left behind.
  EXPECT_EQ(mariadb("SELECT count(*) FROM information_schema.tables WHERE table_schema = 'shop' AND "
                    "table_name LIKE 'sorbel%'"),
            "0\n");
}

// Runs failing pipelines and checks the exit code, the parts the message must show, and that a
// password does not leak. "In (src)" and "Out (out)" are a node's label and id, so they tell which
// end failed.
TEST_F(MysqlLayerRun, BadInputFailsWithTheNodeNamedAndLeavesTheTableAsItWas) {
  sql("DROP TABLE IF EXISTS shapes, narrow, wide; CREATE TABLE shapes (id int, spot point); "
      "INSERT INTO shapes VALUES (1, POINT(1, 2)); CREATE TABLE narrow (id int, code varchar(3)); "
      "INSERT INTO narrow VALUES (7, 'old'); CREATE TABLE wide (id int, code text); "
      "INSERT INTO wide VALUES (1, 'abc'), (2, 'abcd');");
  // The user is dropped first so that its password is the known one even when an earlier run left
  // the account on the server.
  sql("DROP USER IF EXISTS 'guarded'@'%'; CREATE USER 'guarded'@'%' IDENTIFIED BY 'right-secret'; "
      "GRANT ALL ON shop.* TO 'guarded'@'%'");
  // Each entry of `shown` must occur somewhere in the combined output. `hidden` is text that must
  // not occur there or in the log; empty means there is nothing to look for.
  struct Case {
    std::string name;
    std::string source_props;
    std::string sink;
    std::string sink_props;
    std::vector<std::string> shown;
    std::string hidden;
  };
  // The unreachable case depends on nothing listening on this port when the runner connects.
  const int closed = testing_peers::free_loopback_port();
  const std::string to_csv = R"({"path": "out.csv"})";
  // In the last case 'abc' fits varchar(3) and 'abcd' does not, so the failure comes at row 2,
  // after the truncate and a good first row. That makes the check on narrow after the loop a test
  // of the rollback.
  const std::vector<Case> cases = {
      {"unreachable", "{" + connection(closed) + R"(, "tableName": "shapes"})", "snk.csv", to_csv,
       {"In (src)", "127.0.0.1"}, ""},
      {"wrong password",
       "{" + connection(port(), "guarded", "wrong-secret-value") + R"(, "tableName": "shapes"})", "snk.csv",
       to_csv, {"In (src)", "Access denied for user 'guarded'"}, "wrong-secret-value"},
      {"unmapped type", props(R"("tableName": "shapes")"), "snk.csv", to_csv, {"In (src)", "column spot has type geometry"},
       ""},
      {"server error", props(R"("mode": "sql", "sql": "SELECT id FROM no_such_table")"), "snk.csv", to_csv,
       {"In (src)", "Table 'shop.no_such_table' doesn't exist"}, ""},
      {"value too long", props(R"("tableName": "wide")"), "snk.mysql", props(R"("tableName": "narrow", "mode": "truncate")"),
       {"Out (out)", "Data too long for column 'code'", "row 2 of the rows written"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcResult r = run("src.mysql", c.source_props, c.sink, c.sink_props);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    const std::string shown = r.out + r.err;
    for (const std::string& part : c.shown) EXPECT_NE(shown.find(part), std::string::npos) << part << "\n" << shown;
    // An empty text is found at position 0 of every string, so without this guard a case with
    // nothing to hide would fail.
    if (!c.hidden.empty()) {
      EXPECT_EQ(shown.find(c.hidden), std::string::npos) << shown;
      EXPECT_EQ(read_text(dir_.path() / "logs" / "p" / "runtime.log").find(c.hidden), std::string::npos);
    }
  }
  // The truncate that failed rolled back: the old row is still there.
  EXPECT_EQ(mariadb("SELECT * FROM narrow"), "7\told\n");
}

// A stopped run ends the read at once, and the server stops the query still sleeping there.
TEST_F(MysqlLayerRun, AStoppedRunEndsTheReadAtOnce) {
  // The counting query contains the sleeping query's text and would match itself in the process
  // list; the NOT LIKE on processlist leaves it out.
  const std::string sleeping =
      "SELECT count(*) FROM information_schema.processlist WHERE info LIKE 'SELECT%SLEEP(120)%' AND info NOT LIKE "
      "'%processlist%'";
  // The stop waits until the server lists exactly one such query. A stop before that could end the
  // run without a read in progress, and the test would prove nothing.
  auto ended = run_stopped_when(
      testing_util::source_to_sink_pipeline("src.mysql", props(R"("mode": "sql", "sql": "SELECT SLEEP(120) AS s")"),
                                            "snk.csv", R"({"path": "out.csv"})"),
      [&] { return mariadb_server().rows(sleeping) == std::vector<std::string>{"1"}; });
  // `ended` is dereferenced below, so an empty result has to end the test here.
  ASSERT_TRUE(ended);
  EXPECT_NE(ended->code, 0);
  EXPECT_NE(ended->out.find("the run was cancelled"), std::string::npos) << ended->out << ended->err;
  // The server would notice the closed connection itself only seconds later.
  EXPECT_TRUE(wait_until([&] { return mariadb_server().rows(sleeping) == std::vector<std::string>{"0"}; },
                         std::chrono::seconds(3)));
}

}  // namespace
}  // namespace sorbel::e2e

namespace sorbel::e2e {
namespace {

// src.mysql (a table) -> xf.incremental on `column` -> out.csv.
std::string mysql_incremental_pipeline(const std::string& source_props, const std::string& column) {
  // Both arguments are pasted in without escaping: source_props must be a complete JSON object
  // with its braces, and column a name that needs no escapes inside a JSON string.
  return R"({"nodes":[
    {"id":"src","type":"source","position":{"x":0,"y":0},"data":{"label":"In","componentId":"src.mysql",
     "properties":)" + source_props + R"(}},
    {"id":"fresh","type":"transform","position":{"x":1,"y":0},"data":{"label":"Fresh","componentId":"xf.incremental",
     "properties":{"column":")" + column + R"("}}},
    {"id":"out","type":"sink","position":{"x":2,"y":0},"data":{"label":"Out","componentId":"snk.csv",
     "properties":{"path":"out.csv"}}}],
    "edges":[{"id":"e1","source":"src","target":"fresh"},{"id":"e2","source":"fresh","target":"out"}]})";
}

// For each column: a first run reads the whole table, two rows are added, and a second run of the
// same pipeline must read only those past the mark. The count is taken from the source's own
// "read" message, so filtering after a full read would not pass.
TEST_F(MysqlLayerRun, ASecondIncrementalRunAsksTheServerOnlyForNewRowsForEveryKindOfMark) {
  // Two rows past every mark each round but the text mark's: "B" sorts before "c" in bytes.
  sql("DROP TABLE IF EXISTS events; CREATE TABLE events (id int, amount decimal(10,2), day date, at datetime(6), "
      "code varchar(10));"
      "INSERT INTO events VALUES (1, 1.10, '2024-01-01', '2024-01-01 10:00:00.5', 'a'),"
      "(2, 2.20, '2024-01-02', '2024-01-02 10:00:00', 'b'), (3, 3.30, '2024-01-03', '2024-01-03 10:00:00', 'c');");
  // The table is not reset between columns; it grows by two rows a round, and the counts and new
  // values below are derived from this number.
  int round = 0;
  for (const std::string column : {"id", "amount", "day", "at", "code"}) {
    SCOPED_TRACE(column);
    // Each column gets its own pipeline file, since the first run of a round has to start without
    // a mark from an earlier column.
    const std::string file = "p_" + column + ".json";
    write_text(dir_.path() / file, mysql_incremental_pipeline(props(R"("tableName": "events")"), column));
    ProcResult first = run_runner({"--pipeline", file}, dir_.path(), env_);
    ASSERT_EQ(first.code, 0) << first.out << first.err;
    // Three rows in round 0, five in round 1, up to eleven in round 4.
    EXPECT_NE(first.out.find("mysql: read " + std::to_string(3 + 2 * round) + " rows"), std::string::npos) << first.out;
    // Ids carry on from the last one: 4 and 5 in round 0, 12 and 13 in round 4.
    const int a = 4 + 2 * round, b = 5 + 2 * round;
    // Every value but 'B' lies past all earlier ones. Round 0 adds (4, 40.00, 2030-01-01, 'B') and
    // (5, 50.00, 2031-01-01, 'd1'); round 1 goes on with 60.00, 70.00, 2032, 2033 and 'd2'.
    sql(fmt::format("INSERT INTO events VALUES ({0}, {0}0.00, '{3}-01-01', '{3}-01-01 00:00:00', 'B'), "
                    "({2}, {2}0.00, '{4}-01-01', '{4}-01-01 00:00:00', 'd{1}')",
                    a, round + 1, b, 2030 + 2 * round, 2031 + 2 * round));
    ProcResult second = run_runner({"--pipeline", file}, dir_.path(), env_);
    ASSERT_EQ(second.code, 0) << second.out << second.err;
    // code comes last, when round 3 has left 'd4' as the highest text: 'd5' is past it and 'B' is
    // not, so one row is read instead of two.
    const int expected = column == "code" ? 1 : 2;
    EXPECT_NE(second.out.find(fmt::format("mysql: read {} row{}", expected, expected == 1 ? "" : "s")),
              std::string::npos)
        << second.out;
    // The extra line is the CSV header. The file holds the second run's rows alone, not those of
    // the first run as well.
    EXPECT_EQ(lines_of(read_text(dir_.path() / "out.csv")).size(), static_cast<std::size_t>(expected + 1))
        << read_text(dir_.path() / "out.csv");
    ++round;
  }
}

}  // namespace
}  // namespace sorbel::e2e
