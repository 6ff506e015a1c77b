// src.postgres and snk.postgres through the real runner where DuckDB's postgres extension cannot
// be loaded, so the engine's own layer over libpq runs them, against a private PostgreSQL server
// (tests/support/layer_run_fixture.h).

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/e2e/e2e_support.h"
#include "tests/support/layer_run_fixture.h"

namespace sorbel::e2e {
namespace {

// Every type the layer carries, with the edge values that show a wrong text form: a quote and a
// comma in text, an empty text beside a NULL, a negative interval part, a time zone other than
// UTC, an integer past a double's exact range, an array with a NULL and a quoted element.
constexpr const char* kTypesTable = R"(
CREATE TABLE kinds (
  id integer PRIMARY KEY, small smallint, big bigint, amount numeric(12,3), loose numeric, real4 real,
  dbl double precision, name text, code varchar(8), flag boolean, day date, at_time time,
  at timestamp, at_tz timestamptz, span interval, uid uuid, doc json, docb jsonb, raw bytea,
  tags text[], nums integer[]);
INSERT INTO kinds VALUES
  (1, -32768, 9007199254740993, 123456789.125, 1.5, 1.25, -0.1, 'a,b "q"', 'x', true, '2024-02-29',
   '23:59:59.999999', '2024-01-01 01:02:03.456789', '2024-06-01 12:00:00+02', '1 year 2 mons -3 days 04:05:06.5',
   'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', '{"k": [1, 2]}', '{"b": null}', '\x00ff10', '{x,"y z",NULL}', '{1,NULL,3}'),
  (2, NULL, NULL, NULL, NULL, NULL, NULL, '', NULL, false, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
   '{}', NULL),
  (3, 7, -1, -0.001, NULL, NULL, NULL, 'line one
line two', 'ab', NULL, '1999-12-31', '00:00:00', '1970-01-01 00:00:00', '1969-12-31 23:59:59+00', '-1 days',
   NULL, '[]', '"s"', '\x', '{"a\\b"}', '{}');
)";

class PostgresLayerRun : public testing_layer::LayerRunTest<testing_layer::LayerPeer::Postgres> {};

TEST_F(PostgresLayerRun, ReadsEveryTypeWithTheExtensionsNamesAndTypesAndWritesItBackUnchanged) {
  sql("DROP TABLE IF EXISTS kinds, kinds_copy; " + std::string(kTypesTable));
  // A DuckDB file holds what Parquet cannot (negative intervals).
  ProcResult r = run("src.postgres", props(R"("mode": "table", "tableName": "kinds")"), "snk.duckdb",
                     R"({"database": "out.duckdb", "tableName": "kinds", "mode": "overwrite"})");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(duck("SELECT string_agg(column_name || ' ' || column_type, ', ') AS c FROM (DESCRIBE o.kinds)"),
            "[{\"c\":\"id INTEGER, small SMALLINT, big BIGINT, amount DECIMAL(12,3), loose DECIMAL(2,1), real4 FLOAT, "
            "dbl DOUBLE, name VARCHAR, code VARCHAR, flag BOOLEAN, day DATE, at_time TIME, at TIMESTAMP, "
            "at_tz TIMESTAMP WITH TIME ZONE, span INTERVAL, uid UUID, doc JSON, docb JSON, raw BLOB, "
            "tags VARCHAR[], nums INTEGER[]\"}]\n");
  // The values DuckDB holds, where a text form could have gone wrong.
  EXPECT_EQ(duck("SELECT big, amount::VARCHAR AS amount, name, span::VARCHAR AS span, epoch(at_tz) AS tz, "
                 "hex(raw) AS raw, tags, nums FROM o.kinds WHERE id = 1"),
            "[{\"big\":9007199254740993,\"amount\":\"123456789.125\",\"name\":\"a,b \\\"q\\\"\","
            "\"span\":\"1 year 2 months -3 days 04:05:06.5\",\"tz\":1717236000.0,\"raw\":\"00FF10\","
            "\"tags\":[\"x\",\"y z\",null],\"nums\":[1,null,3]}]\n");
  EXPECT_EQ(duck("SELECT name = '' AS empty, code IS NULL AS null_code, tags FROM o.kinds WHERE id = 2"),
            "[{\"empty\":true,\"null_code\":true,\"tags\":[]}]\n");
  EXPECT_EQ(duck("SELECT name, raw = ''::BLOB AS no_bytes, tags FROM o.kinds WHERE id = 3"),
            "[{\"name\":\"line one\\nline two\",\"no_bytes\":true,\"tags\":[\"a\\\\b\"]}]\n");

  // Back to the server: the copy reads, in psql, as the original does (json and jsonb both land
  // as json, whose text keeps the original's spacing).
  r = run("src.postgres", props(R"("mode": "table", "tableName": "kinds")"), "snk.postgres",
          props(R"("tableName": "kinds_copy", "mode": "overwrite")"));
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const std::string columns =
      "id, small, big, amount, loose, real4, dbl, name, code, flag, day, at_time, at, at_tz, span, uid, doc::text, "
      "docb::text, raw, tags, nums";
  const std::string original = psql("SELECT " + columns + " FROM kinds ORDER BY id");
  EXPECT_EQ(psql("SELECT " + columns + " FROM kinds_copy ORDER BY id"), original);
  EXPECT_NE(original.find("line two"), std::string::npos);
  EXPECT_EQ(psql("SELECT format_type(atttypid, atttypmod) FROM pg_attribute WHERE attrelid = 'kinds_copy'::regclass "
                 "AND attnum IN (4, 15, 20) ORDER BY attnum"),
            "numeric(12,3)\ninterval\ntext[]\n");
}

// snk.execsource runs its statements on the server over libpq where the extension cannot be
// loaded: the destination is replaced by default, only created with mode create.
TEST_F(PostgresLayerRun, ExecuteInSourceRunsItsStatementsOnTheServer) {
  sql("DROP TABLE IF EXISTS exec_src, exec_dst; CREATE TABLE exec_src (id int, name text); "
      "INSERT INTO exec_src VALUES (1, 'ann'), (2, 'bob'); CREATE TABLE exec_dst (x int)");
  auto pipeline = [&](const std::string& extra) {
    return fmt::format(R"({{"nodes": [{{"id": "x", "type": "sink", "position": {{"x": 0, "y": 0}},
      "data": {{"label": "Exec", "componentId": "snk.execsource", "properties": {{{},
        "sql": "SELECT id, upper(name) AS name FROM exec_src WHERE id > 0;", "destTable": "exec_dst"{}}}}}}}],
      "edges": []}})",
                       connection(port()), extra);
  };
  write_text(dir_.path() / "p.json", pipeline(""));
  ProcResult r = run_runner({"--pipeline", "p.json"}, dir_.path(), env_);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("executed 2 statement(s) on the source server"), std::string::npos) << r.out;
  EXPECT_EQ(psql("SELECT * FROM exec_dst ORDER BY id"), "1|ANN\n2|BOB\n");
  // With mode create the table must not exist: the server's own refusal fails the run.
  write_text(dir_.path() / "p.json", pipeline(R"(, "mode": "create")"));
  ProcResult again = run_runner({"--pipeline", "p.json"}, dir_.path(), env_);
  EXPECT_NE(again.code, 0);
  EXPECT_NE((again.out + again.err).find("already exists"), std::string::npos) << again.out << again.err;
  EXPECT_EQ(psql("SELECT count(*) FROM exec_dst"), "2\n");
}

TEST_F(PostgresLayerRun, AQueryRunsOnTheServerAndEveryWriteModeKeepsItsMeaning) {
  sql("DROP TABLE IF EXISTS people, people_out; CREATE TABLE people (id int, name text, op text); "
      "INSERT INTO people VALUES (1, 'ann', 'upsert'), (2, 'bob', 'delete'), (3, 'cy', 'upsert');");
  // The query is PostgreSQL's own SQL (a cast and a function DuckDB does not have).
  const std::string query = props(R"("mode": "sql", "sql": "SELECT id, initcap(name) AS name, op FROM people;")");
  struct Case {
    std::string mode;
    std::string before;  // statements run first
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"overwrite", "CREATE TABLE people_out (x int); INSERT INTO people_out VALUES (9)",
       "1|Ann|upsert\n2|Bob|delete\n3|Cy|upsert\n"},
      {"append", "CREATE TABLE people_out (id int, name text, op text); INSERT INTO people_out VALUES (0, 'z', 'k')",
       "0|z|k\n1|Ann|upsert\n2|Bob|delete\n3|Cy|upsert\n"},
      {"truncate", "CREATE TABLE people_out (id int, name text, op text); INSERT INTO people_out VALUES (0, 'z', 'k')",
       "1|Ann|upsert\n2|Bob|delete\n3|Cy|upsert\n"},
      // Row 2 is deleted by its op, row 1 updated, row 3 added; the op column is not written.
      {"upsert", "CREATE TABLE people_out (id int PRIMARY KEY, name text); INSERT INTO people_out VALUES (1, 'old'), "
                 "(2, 'gone'), (4, 'kept')",
       "1|Ann\n3|Cy\n4|kept\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    sql("DROP TABLE IF EXISTS people_out; " + c.before);
    std::string sink = fmt::format(R"("tableName": "people_out", "mode": "{}")", c.mode);
    if (c.mode == "upsert") sink += R"(, "conflictColumns": ["id"], "deleteColumn": "op")";
    ProcResult r = run("src.postgres", query, "snk.postgres", props(sink));
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    // The server's notices on the existing table ("already exists, skipping") are not echoed.
    EXPECT_EQ(r.err.find("NOTICE"), std::string::npos) << r.err;
    EXPECT_EQ(psql("SELECT * FROM people_out ORDER BY id"), c.expected);
  }
  // No staging table is left behind.
  EXPECT_EQ(psql("SELECT count(*) FROM pg_tables WHERE tablename LIKE 'sorbel_upsert_staging%'"), "0\n");
}

TEST_F(PostgresLayerRun, BadInputFailsWithTheNodeNamedAndLeavesTheTableAsItWas) {
  sql("DROP TABLE IF EXISTS shapes, narrow, wide; CREATE TABLE shapes (id int, spot point); "
      "INSERT INTO shapes VALUES (1, '(1,2)'); CREATE TABLE narrow (id int, code varchar(3)); "
      "INSERT INTO narrow VALUES (7, 'old'); CREATE TABLE wide (id int, code text); "
      "INSERT INTO wide VALUES (1, 'abc'), (2, 'abcd');");
  // A role with a password, asked for it over TCP.
  sql("DROP ROLE IF EXISTS guarded; CREATE ROLE guarded LOGIN PASSWORD 'right-secret'");
  const std::string hba = postgres().scalar("SHOW hba_file");
  {
    std::ifstream in(hba);
    std::string old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream out(hba, std::ios::trunc);
    out << "host all guarded 127.0.0.1/32 scram-sha-256\n" << old;
  }
  sql("SELECT pg_reload_conf()");

  struct Case {
    std::string name;
    std::string source_props;
    std::string sink;
    std::string sink_props;
    std::vector<std::string> shown;
    std::string hidden;  // must not appear in anything the runner prints
  };
  const int closed = testing_peers::free_loopback_port();
  const std::string to_csv = R"({"path": "out.csv"})";
  const std::vector<Case> cases = {
      {"unreachable", "{" + connection(closed) + R"(, "tableName": "shapes"})", "snk.csv", to_csv,
       {"In (src)", "127.0.0.1"}, ""},
      {"wrong password",
       fmt::format(R"({{"host": "127.0.0.1", "port": {}, "database": "postgres", "username": "guarded", )"
                   R"("password": "wrong-secret-value", "tableName": "shapes"}})",
                   port()),
       "snk.csv", to_csv, {"In (src)", "password authentication failed"}, "wrong-secret-value"},
      {"unmapped type", props(R"("tableName": "shapes")"), "snk.csv", to_csv,
       {"In (src)", "column spot has type point"}, ""},
      {"server error", props(R"("mode": "sql", "sql": "SELECT id FROM no_such_table")"), "snk.csv", to_csv,
       {"In (src)", "relation \"no_such_table\" does not exist"}, ""},
      {"value too long", props(R"("tableName": "wide")"), "snk.postgres",
       props(R"("tableName": "narrow", "mode": "truncate")"),
       {"Out (out)", "value too long for type character varying(3)", "line 2", "column code"}, ""},
      // Past the longest row a read takes: DuckDB is not asked for buffers to hold it.
      {"row too long", props(R"("mode": "sql", "sql": "SELECT repeat('x', 270000000) AS big")"), "snk.csv", to_csv,
       {"In (src)", "a copied row is 270000001 bytes long, longer than the 256 MiB a row may be"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcResult r = run("src.postgres", c.source_props, c.sink, c.sink_props);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    const std::string shown = r.out + r.err;
    for (const std::string& part : c.shown) EXPECT_NE(shown.find(part), std::string::npos) << part << "\n" << shown;
    if (!c.hidden.empty()) {
      EXPECT_EQ(shown.find(c.hidden), std::string::npos) << shown;
      EXPECT_EQ(read_text(dir_.path() / "logs" / "p" / "runtime.log").find(c.hidden), std::string::npos);
    }
  }
  // The truncate that failed rolled back: the old row is still there.
  EXPECT_EQ(psql("SELECT * FROM narrow"), "7|old\n");
}

}  // namespace
}  // namespace sorbel::e2e

namespace sorbel::e2e {
namespace {

// src.postgres (a table) -> xf.incremental on `column` -> out.csv.
std::string incremental_pipeline(const std::string& source_props, const std::string& column) {
  return R"({"nodes":[
    {"id":"src","type":"source","position":{"x":0,"y":0},"data":{"label":"In","componentId":"src.postgres",
     "properties":)" + source_props + R"(}},
    {"id":"fresh","type":"transform","position":{"x":1,"y":0},"data":{"label":"Fresh","componentId":"xf.incremental",
     "properties":{"column":")" + column + R"("}}},
    {"id":"out","type":"sink","position":{"x":2,"y":0},"data":{"label":"Out","componentId":"snk.csv",
     "properties":{"path":"out.csv"}}}],
    "edges":[{"id":"e1","source":"src","target":"fresh"},{"id":"e2","source":"fresh","target":"out"}]})";
}

TEST_F(PostgresLayerRun, ASecondIncrementalRunAsksTheServerOnlyForNewRowsForEveryKindOfMark) {
  sql("DROP TABLE IF EXISTS events; CREATE TABLE events (id int, amount numeric(10,2), day date, at timestamp, "
      "at_tz timestamptz, code text);"
      "INSERT INTO events VALUES (1, 1.10, '2024-01-01', '2024-01-01 10:00:00.5', '2024-01-01 10:00:00+02', 'a'),"
      "(2, 2.20, '2024-01-02', '2024-01-02 10:00:00', '2024-01-02 10:00:00+02', 'b'),"
      "(3, 3.30, '2024-01-03', '2024-01-03 10:00:00', '2024-01-03 10:00:00+02', 'c');");
  int round = 0;
  for (const std::string column : {"id", "amount", "day", "at", "at_tz", "code"}) {
    SCOPED_TRACE(column);
    const std::string file = "p_" + column + ".json";
    write_text(dir_.path() / file, incremental_pipeline(props(R"("tableName": "events")"), column));
    ProcResult first = run_runner({"--pipeline", file}, dir_.path(), env_);
    ASSERT_EQ(first.code, 0) << first.out << first.err;
    EXPECT_NE(first.out.find("postgres: read " + std::to_string(3 + 2 * round) + " rows"), std::string::npos)
        << first.out;
    // Two rows past every mark: a larger value of each column ("B" sorts before "a" in bytes, so
    // only "d" and "e" are past "c" in DuckDB's order, whatever the server's collation says).
    const int a = 4 + 2 * round, b = 5 + 2 * round;
    sql(fmt::format("INSERT INTO events VALUES ({0}, {0}0.00, '{3}-01-01', '{3}-01-01 00:00:00', "
                    "'{3}-01-01 00:00:00+00', 'B'), ({2}, {2}0.00, '{4}-01-01', '{4}-01-01 00:00:00', "
                    "'{4}-01-01 00:00:00+00', 'd{1}')",
                    a, round + 1, b, 2030 + 2 * round, 2031 + 2 * round));
    ProcResult second = run_runner({"--pipeline", file}, dir_.path(), env_);
    ASSERT_EQ(second.code, 0) << second.out << second.err;
    // The text column only has one row past its mark; the others two.
    const int expected = column == "code" ? 1 : 2;
    EXPECT_NE(second.out.find(fmt::format("postgres: read {} row{}", expected, expected == 1 ? "" : "s")),
              std::string::npos)
        << second.out;
    const std::vector<std::string> lines = lines_of(read_text(dir_.path() / "out.csv"));
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(expected + 1)) << read_text(dir_.path() / "out.csv");
    ++round;
  }
}

}  // namespace
}  // namespace sorbel::e2e

namespace sorbel::e2e {
namespace {

// A text mark holding NUL (saved while the node read another source) is not pushed into the
// server's query, whose text would end at the NUL: PostgreSQL text holds no NUL, so the
// incremental node alone compares it, and the run keeps the rows past it.
TEST_F(PostgresLayerRun, ATextMarkHoldingNulIsLeftToTheIncrementalNode) {
  duckdb_source("SELECT * FROM (VALUES (1, 'a'), (2, 'b' || chr(0) || 'z')) v(id, code)");
  auto pipeline = [](const std::string& source, const std::string& source_props) {
    return R"({"nodes":[
      {"id":"src","type":"source","position":{"x":0,"y":0},"data":{"label":"In","componentId":")" + source +
           R"(","properties":)" + source_props + R"(}},
      {"id":"fresh","type":"transform","position":{"x":1,"y":0},"data":{"label":"Fresh","componentId":"xf.incremental",
       "properties":{"column":"code"}}},
      {"id":"out","type":"sink","position":{"x":2,"y":0},"data":{"label":"Out","componentId":"snk.csv",
       "properties":{"path":"out.csv"}}}],
      "edges":[{"id":"e1","source":"src","target":"fresh"},{"id":"e2","source":"fresh","target":"out"}]})";
  };
  ProcResult first = run_pipeline(pipeline("src.duckdb", kDuckdbSourceTable), "nul_mark.json");
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  sql("DROP TABLE IF EXISTS nul_marks; CREATE TABLE nul_marks (id int, code text);"
      "INSERT INTO nul_marks VALUES (3, 'a'), (4, 'b'), (5, 'c');");
  ProcResult second = run_pipeline(pipeline("src.postgres", props(R"("tableName": "nul_marks")")), "nul_mark.json");
  ASSERT_EQ(second.code, 0) << second.out << second.err;
  EXPECT_NE(second.out.find("postgres: read 3 rows"), std::string::npos) << second.out;
  EXPECT_EQ(read_text(dir_.path() / "out.csv"), "id,code\n5,c\n");
}

// A stopped run cancels the statement on the server: the copy of a query still sleeping there
// ends, the runner ends "cancelled" at once, and the server runs nothing of it any more.
TEST_F(PostgresLayerRun, AStoppedRunCancelsTheCopyOnTheServer) {
  const std::string sleeping =
      "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE 'COPY (SELECT%pg_sleep(120)%'";
  auto ended = run_stopped_when(
      testing_util::source_to_sink_pipeline(
          "src.postgres", props(R"x("mode": "sql", "sql": "SELECT 1 AS s FROM pg_sleep(120)")x"), "snk.csv",
          R"({"path": "out.csv"})"),
      [&] { return postgres().scalar(sleeping) == "1"; });
  ASSERT_TRUE(ended);
  EXPECT_NE(ended->code, 0);
  EXPECT_NE(ended->out.find("the run was cancelled"), std::string::npos) << ended->out << ended->err;
  EXPECT_TRUE(wait_until([&] { return postgres().scalar(sleeping) == "0"; }, std::chrono::seconds(10)));
}

}  // namespace
}  // namespace sorbel::e2e

namespace sorbel::e2e {
namespace {

// COPY's CSV ends its data at a line holding only \. unless that value is quoted, and a trigger
// may drop rows the server was sent: the sink counts what the server says it took.
TEST_F(PostgresLayerRun, EveryRowSentIsWrittenOrTheWriteFailsNamingBothCounts) {
  const std::string values = R"x("mode": "sql", "sql": "SELECT v FROM (VALUES ('a'), ('\\.'), ('b'), ('c')) AS t(v)")x";
  sql("DROP TABLE IF EXISTS dots");
  ProcResult r = run("src.postgres", props(values), "snk.postgres", props(R"("tableName": "dots", "mode": "overwrite")"));
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("postgres: wrote 4 rows to public.dots"), std::string::npos) << r.out;
  EXPECT_EQ(psql("SELECT v FROM dots ORDER BY v"), "\\.\na\nb\nc\n");

  // The server takes 3 of the 4 rows: the write fails naming both counts and is undone.
  sql("DROP TABLE IF EXISTS picky; CREATE TABLE picky (v text); INSERT INTO picky VALUES ('old');"
      "CREATE OR REPLACE FUNCTION skip_b() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN IF NEW.v = 'b' THEN RETURN NULL; END IF; RETURN NEW; END $$;"
      "CREATE TRIGGER picky_skip BEFORE INSERT ON picky FOR EACH ROW EXECUTE FUNCTION skip_b();");
  r = run("src.postgres", props(values), "snk.postgres", props(R"("tableName": "picky", "mode": "append")"));
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  const std::string shown = r.out + r.err;
  EXPECT_NE(shown.find("Out (out)"), std::string::npos) << shown;
  EXPECT_NE(shown.find("postgres: 4 rows sent to public.picky, but the database took 3; nothing was written"),
            std::string::npos)
      << shown;
  EXPECT_EQ(psql("SELECT v FROM picky"), "old\n");
}

// A stop while the COPY is under way (a trigger sleeps on the third row) rolls the write back: the
// table keeps its rows and the node's record says that nothing was written.
TEST_F(PostgresLayerRun, AStopBeforeTheCommitLeavesTheTableAndSaysNothingWasWritten) {
  sql("DROP TABLE IF EXISTS slow; CREATE TABLE slow (v text); INSERT INTO slow VALUES ('old');"
      "CREATE OR REPLACE FUNCTION sleep_on_c() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN IF NEW.v = 'c' THEN PERFORM pg_sleep(120); END IF; RETURN NEW; END $$;"
      "CREATE TRIGGER slow_sleep BEFORE INSERT ON slow FOR EACH ROW EXECUTE FUNCTION sleep_on_c();");
  const std::string sleeping =
      "SELECT count(*) FROM pg_stat_activity WHERE query LIKE 'COPY %slow%' AND wait_event = 'PgSleep'";
  auto ended = run_stopped_when(
      testing_util::source_to_sink_pipeline(
          "src.postgres", props(R"x("mode": "sql", "sql": "SELECT v FROM (VALUES ('a'), ('b'), ('c')) AS t(v)")x"),
          "snk.postgres", props(R"("tableName": "slow", "mode": "append")")),
      [&] { return postgres().scalar(sleeping) == "1"; });
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 1) << ended->out << ended->err;
  EXPECT_NE(ended->out.find("stopped: the run was cancelled while it ran; nothing was written to public.slow\n"),
            std::string::npos)
      << ended->out << ended->err;
  EXPECT_EQ(psql("SELECT v FROM slow"), "old\n");
}

// A value DuckDB's type cannot hold (a timestamp past DuckDB's last one) fails the node that read
// it, naming the column rather than the file's internal column names; nothing reaches the sink.
TEST_F(PostgresLayerRun, AValueTheTypedReadCannotHoldFailsTheReadingNodeNamingTheColumn) {
  sql("DROP TABLE IF EXISTS far; CREATE TABLE far (id int, at timestamp);"
      "INSERT INTO far VALUES (1, '2024-01-01'), (2, '294270-01-01 00:00:00')");
  ProcResult r = run("src.postgres", props(R"("tableName": "far")"), "snk.csv", R"({"path": "out.csv"})");
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  const std::string shown = r.out + r.err;
  EXPECT_NE(shown.find("error    : In (src): "), std::string::npos) << shown;
  EXPECT_NE(shown.find("column at: the value '294270-01-01 00:00:00' does not fit DuckDB's TIMESTAMP"), std::string::npos)
      << shown;
  EXPECT_EQ(shown.find("c1"), std::string::npos) << shown;
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "out.csv"));
}

// PostgreSQL 15 grants no CREATE on schema public: a role that owns only its own schema upserts
// into a table there, staging its rows beside the target.
TEST_F(PostgresLayerRun, UpsertWorksForARoleThatOwnsOnlyItsOwnSchema) {
  sql("DROP SCHEMA IF EXISTS loader CASCADE; DROP ROLE IF EXISTS loader; CREATE ROLE loader LOGIN;"
      "CREATE SCHEMA AUTHORIZATION loader; DROP TABLE IF EXISTS people; CREATE TABLE people (id int, name text);"
      "INSERT INTO people VALUES (1, 'ann'), (2, 'bob'); GRANT SELECT ON people TO loader;");
  ASSERT_EQ(postgres().scalar("SELECT has_schema_privilege('loader', 'public', 'CREATE')"), "f");
  sql("SET ROLE loader; CREATE TABLE loader.accounts (id int PRIMARY KEY, name text); "
      "INSERT INTO loader.accounts VALUES (1, 'old'), (3, 'kept')");
  const std::string as_loader = "{" + connection(port(), "loader") + ", ";
  ProcResult r = run("src.postgres", as_loader + R"("tableName": "people"})", "snk.postgres",
                     as_loader + R"("schemaName": "loader", "tableName": "accounts", "mode": "upsert", )"
                                 R"("conflictColumns": ["id"]})");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(psql("SELECT * FROM loader.accounts ORDER BY id"), "1|ann\n2|bob\n3|kept\n");
  EXPECT_EQ(psql("SELECT count(*) FROM pg_tables WHERE tablename LIKE 'sorbel_upsert_staging%'"), "0\n");
}

}  // namespace
}  // namespace sorbel::e2e

namespace sorbel::e2e {
namespace {

// The rows pass between the server and DuckDB through a pipe of 1 MiB while both work: these
// tables hold far more than it does, so that each side waits on the other mid-way.
constexpr int kManyRows = 200000;

// The DuckDB programs working in `folder` (the runner's children run where it does).
std::vector<pid_t> duckdb_pids_in(const std::filesystem::path& folder) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(entry.path() / "cwd", link_ec) != folder || link_ec) continue;
    if (read_text(entry.path() / "comm").starts_with("duckdb"))
      found.push_back(static_cast<pid_t>(std::atoi(entry.path().filename().c_str())));
  }
  return found;
}
int duckdb_processes_in(const std::filesystem::path& folder) { return static_cast<int>(duckdb_pids_in(folder).size()); }

// Many rows stream through the pipe; a row too long for a pipe's read makes the copy again into a
// file, and no rows at all are read from an empty one. Each lands whole in a DuckDB file.
TEST_F(PostgresLayerRun, RowsStreamThroughThePipeOrFallBackToAFile) {
  struct Case {
    std::string name;
    std::string query;
    std::string read;     // the summary's words
    std::string landed;   // duck() over o.t
  };
  const std::vector<Case> cases = {
      {"streamed", fmt::format("SELECT i AS id, repeat('x', 40) || i AS pad FROM generate_series(1, {}) i", kManyRows),
       fmt::format("postgres: read {} rows", kManyRows),
       R"([{"n":200000,"ids":20000100000,"last":"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx200000"}])"},
      {"a long row", "SELECT i AS id, CASE WHEN i = 3 THEN repeat('y', 5000000) ELSE 'short' END AS pad "
                     "FROM generate_series(1, 20000) i",
       "postgres: read 20000 rows", R"([{"n":20000,"ids":200010000,"last":"short","longest":5000000}])"},
      {"no rows", "SELECT 1 AS id, 'x' AS pad WHERE false", "postgres: read 0 rows", R"([{"n":0,"ids":null,"last":null}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_.path() / "out.duckdb");
    ProcResult r = run("src.postgres", props(fmt::format(R"("mode": "sql", "sql": "{}")", c.query)), "snk.duckdb",
                       R"({"database": "out.duckdb", "tableName": "t", "mode": "overwrite"})");
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(c.read), std::string::npos) << r.out;
    const std::string longest = c.name == "a long row" ? ", max(length(pad)) AS longest" : "";
    EXPECT_EQ(duck("SELECT count(*) AS n, sum(id) AS ids, arg_max(pad, id) AS last" + longest + " FROM o.t"),
              c.landed + "\n");
  }
}

// A query's ORDER BY is the order its rows land in: the table the pipe fills keeps the order the
// server sent them in, and the sink writes them in that order (each had moved rows before).
TEST_F(PostgresLayerRun, RowsLandInTheOrderTheQueryGivesThem) {
  const std::string query =
      fmt::format("SELECT i AS id, 'row ' || i AS name FROM generate_series(1, {}) i ORDER BY i DESC", kManyRows);
  ProcResult r = run("src.postgres", props(fmt::format(R"("mode": "sql", "sql": "{}")", query)), "snk.csv",
                     R"({"path": "out.csv"})");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const std::vector<std::string> lines = lines_of(read_text(dir_.path() / "out.csv"));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kManyRows) + 1);
  int moved = 0;
  for (int i = 1; i <= kManyRows; ++i)
    moved += lines[static_cast<std::size_t>(i)] != fmt::format("{0},row {0}", kManyRows + 1 - i);
  EXPECT_EQ(moved, 0);
}

// A failure on either side mid-pipe ends both: the run fails at once on the node whose work
// failed, with that side's own message, and no DuckDB is left running.
TEST_F(PostgresLayerRun, AFailureOnEitherSideMidPipeEndsBothAndNamesTheNode) {
  sql(fmt::format("DROP TABLE IF EXISTS checked; CREATE TABLE checked (id int CHECK (id <> {0}), pad text);"
                  "INSERT INTO checked VALUES (1, 'old')",
                  kManyRows - 1000));
  duckdb_source(fmt::format("SELECT i AS id, 'row ' || i AS pad FROM range(1, {}) t(i)", kManyRows + 1));
  struct Case {
    std::string name;
    std::string source, source_props, sink_props;
    std::vector<std::string> shown;
  };
  const std::string to_checked = props(R"("tableName": "checked", "mode": "append")");
  const std::vector<Case> cases = {
      {"the server fails the read", "src.postgres",
       props(fmt::format(R"("mode": "sql", "sql": "SELECT i AS id, 10 / ({} - i) AS q FROM generate_series(1, {}) i")",
                         kManyRows - 1000, kManyRows)),
       "", {"In (src)", "division by zero"}},
      {"DuckDB fails the read", "src.postgres",
       props(fmt::format(R"("mode": "sql", "sql": "SELECT i AS id, CASE WHEN i = {} THEN timestamp '294270-01-01' )"
                         R"(ELSE timestamp '2024-01-01' END AS at FROM generate_series(1, {}) i")",
                         kManyRows - 1000, kManyRows)),
       "", {"In (src)", "column at: the value '294270-01-01 00:00:00' does not fit DuckDB's TIMESTAMP"}},
      {"the server fails the write", "src.duckdb", kDuckdbSourceTable, to_checked,
       {"Out (out)", "violates check constraint"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sink = c.sink_props.empty() ? "snk.csv" : "snk.postgres";
    const std::string sink_props = c.sink_props.empty() ? R"({"path": "out.csv"})" : c.sink_props;
    ProcResult r = run(c.source, c.source_props, sink, sink_props);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    const std::string shown = r.out + r.err;
    for (const std::string& part : c.shown) EXPECT_NE(shown.find(part), std::string::npos) << part << "\n" << shown;
    EXPECT_EQ(duckdb_processes_in(dir_.path()), 0);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "out.csv"));
  EXPECT_EQ(psql("SELECT * FROM checked"), "1|old\n");

  // DuckDB dies while it writes the rows the server takes slowly (a trigger waits on each): the
  // write fails on the sink with DuckDB's end, and the server's copy is undone.
  sql("DROP TABLE IF EXISTS slowed; CREATE TABLE slowed (id bigint, pad text); INSERT INTO slowed VALUES (0, 'old');"
      "CREATE OR REPLACE FUNCTION slow_row() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN PERFORM pg_sleep(0.001); RETURN NEW; END $$;"
      "CREATE TRIGGER slowed_sleep BEFORE INSERT ON slowed FOR EACH ROW EXECUTE FUNCTION slow_row();");
  duckdb_source("SELECT i AS id, repeat('w', 2000) || i AS pad FROM range(1, 20001) t(i)");
  write_text(dir_.path() / "p.json", testing_util::source_to_sink_pipeline(
                                         "src.duckdb", kDuckdbSourceTable, "snk.postgres",
                                         props(R"("tableName": "slowed", "mode": "append")")));
  BackgroundProgram run(runner_bin(), {"--pipeline", "p.json"}, dir_.path(), env_, dir_.path() / "run.out",
                        dir_.path() / "run.err");
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(wait_until(
      [&] {
        return postgres().scalar("SELECT count(*) FROM pg_stat_activity WHERE query LIKE 'COPY %slowed%'") == "1" &&
               !duckdb_pids_in(dir_.path()).empty();
      },
      std::chrono::seconds(60)));
  for (pid_t pid : duckdb_pids_in(dir_.path())) ::kill(pid, SIGKILL);
  auto ended = run.wait_for(std::chrono::seconds(60));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 1) << ended->out << ended->err;
  EXPECT_NE(ended->out.find("Out (out)"), std::string::npos) << ended->out;
  EXPECT_NE(ended->out.find("killed by signal 9"), std::string::npos) << ended->out;
  EXPECT_EQ(psql("SELECT * FROM slowed"), "0|old\n");
}

// src.duckdb -> a filter on `predicate` (a view, "mid") -> snk.postgres of `sink_props`.
std::string filtered_into_postgres(const std::string& predicate, const std::string& sink_props) {
  return testing_util::source_transform_sink_pipeline(
      {"src.duckdb", R"({"database": "in.duckdb", "tableName": "t"})"}, "mid", "Kept",
      {"xf.filter", R"({"predicate":")" + predicate + R"("})"}, {"snk.postgres", sink_props});
}

// A view only the sink reads crosses once, in the sink's own copy: it is neither copied into a
// table nor counted before, and the rows the sink read are the view's count and the sink's. When
// the view fails as the sink streams it, the view is the node blamed and the table is left as it
// was.
TEST_F(PostgresLayerRun, AViewOnlyTheSinkReadsIsStreamedOnceAndCountedByTheSink) {
  duckdb_source("SELECT i AS id, CASE WHEN i = 900 THEN 'x' ELSE i::VARCHAR END AS code FROM range(1, 1001) t(i)");
  sql("DROP TABLE IF EXISTS kept; CREATE TABLE kept (id bigint, code text); INSERT INTO kept VALUES (0, 'old')");
  // Our duckdb program, each script it is given kept in scripts.log.
  const std::filesystem::path logging = dir_.path() / "logging-duckdb";
  write_text(logging, "#!/bin/sh\ntee -a '" + (dir_.path() / "scripts.log").string() + "' | '" +
                          duckdb_bin().string() + "' \"$@\"\n");
  std::filesystem::permissions(logging, std::filesystem::perms::owner_all);
  EnvChanges env = env_;
  env["SORBEL_DUCKDB_BIN"] = logging.string();
  const std::string to_kept = props(R"("tableName": "kept", "mode": "append")");

  write_text(dir_.path() / "p.json", filtered_into_postgres("id % 3 <> 0", to_kept));
  ProcResult r = run_runner({"--pipeline", "p.json"}, dir_.path(), env);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("  mid                  ok (667 rows)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  out                  ok (667 rows) - postgres: wrote 667 rows to public.kept\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(psql("SELECT count(*), sum(id) FROM kept"), "668|333667\n");
  const std::string scripts = read_text(dir_.path() / "scripts.log");
  ASSERT_NE(scripts.find(R"(FROM "mid") TO ')"), std::string::npos) << scripts;
  EXPECT_EQ(scripts.find("_sorbel_rows_mid"), std::string::npos) << scripts;
  EXPECT_EQ(scripts.find(R"(COUNT(*) AS _sorbel_r FROM "mid")"), std::string::npos) << scripts;

  // The cast fails on row 900, after the copy to the server has begun.
  write_text(dir_.path() / "p.json", filtered_into_postgres("CAST(code AS INTEGER) > 0", to_kept));
  r = run_runner({"--pipeline", "p.json"}, dir_.path(), env);
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("error    : Kept (mid): "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Could not convert string 'x' to INT32"), std::string::npos) << r.out;
  EXPECT_EQ(psql("SELECT count(*), sum(id) FROM kept"), "668|333667\n");
  EXPECT_EQ(duckdb_processes_in(dir_.path()), 0);
}

// The sink asks the server for nothing until DuckDB has given its first rows or ended: a truncate
// fed no rows runs no DELETE (a statement trigger counts DELETEs on a sequence, which a rollback
// does not undo), and a view slow to give its first row (a cross join counted in a subquery)
// spends none of queryTimeout.
TEST_F(PostgresLayerRun, TheServerIsAskedNothingBeforeDuckdbGivesItsFirstRows) {
  sql("DROP TABLE IF EXISTS kept; DROP SEQUENCE IF EXISTS deletes_seen; CREATE SEQUENCE deletes_seen;"
      "CREATE TABLE kept (id bigint, code text); INSERT INTO kept VALUES (0, 'old');"
      "CREATE OR REPLACE FUNCTION count_delete() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN PERFORM nextval('deletes_seen'); RETURN NULL; END $$;"
      "CREATE TRIGGER kept_deletes BEFORE DELETE ON kept FOR EACH STATEMENT EXECUTE FUNCTION count_delete();");
  duckdb_source("SELECT i AS id, i::VARCHAR AS code FROM range(1, 1001) t(i)");
  const std::string truncate = props(R"("tableName": "kept", "mode": "truncate")");
  write_text(dir_.path() / "p.json", filtered_into_postgres("id < 0", truncate));
  ProcResult r = run_runner({"--pipeline", "p.json"}, dir_.path(), env_);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("postgres: wrote 0 rows to public.kept"), std::string::npos) << r.out;
  EXPECT_EQ(psql("SELECT is_called FROM deletes_seen"), "f\n");
  EXPECT_EQ(psql("SELECT * FROM kept"), "0|old\n");
  // With rows, the truncate deletes once (the trigger counts).
  write_text(dir_.path() / "p.json", filtered_into_postgres("id <= 2", truncate));
  r = run_runner({"--pipeline", "p.json"}, dir_.path(), env_);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(psql("SELECT last_value, is_called FROM deletes_seen"), "1|t\n");
  EXPECT_EQ(psql("SELECT * FROM kept ORDER BY id"), "1|1\n2|2\n");

  // About 2-3 s before the view's first row, against a limit of 1 s.
  const std::string slow =
      "id > (SELECT count(*) FROM range(20000) a, range(20000) b WHERE a.range + b.range >= 0) - 400000000";
  write_text(dir_.path() / "p.json",
             filtered_into_postgres(slow, props(R"("tableName": "kept", "mode": "append", "queryTimeout": 1)")));
  r = run_runner({"--pipeline", "p.json"}, dir_.path(), env_);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("postgres: wrote 1000 rows to public.kept"), std::string::npos) << r.out;
  EXPECT_EQ(psql("SELECT count(*) FROM kept"), "1002\n");
}

// Statements making table `name` (id bigint, pad text), whose inserts sleep 120 s on row `held`.
std::string held_back_table(const std::string& name, int held) {
  return fmt::format("DROP TABLE IF EXISTS {0}; CREATE TABLE {0} (id bigint, pad text);"
                     "CREATE OR REPLACE FUNCTION hold_{0}() RETURNS trigger LANGUAGE plpgsql AS "
                     "$$ BEGIN IF NEW.id = {1} THEN PERFORM pg_sleep(120); END IF; RETURN NEW; END $$;"
                     "CREATE TRIGGER {0}_sleep BEFORE INSERT ON {0} FOR EACH ROW EXECUTE FUNCTION hold_{0}();",
                     name, held);
}

// A stop mid-pipe, while the server holds back the rest of a read or of a write, ends the run as
// cancelled within moments: DuckDB is killed and reaped, the server's statement ends, and the
// write leaves the table as it was.
TEST_F(PostgresLayerRun, AStopMidPipeEndsTheRunTheServerStatementAndDuckdb) {
  // The read is held late, so that DuckDB reading the rows has long started. The write is held
  // early: DuckDB hands its rows over in no set order, but a row of the first chunk comes well
  // before the last ones, and the rows after it (about 40 MB) are far more than the pipe and the
  // socket hold, so DuckDB is still writing when the server holds the copy back.
  const int held = kManyRows - 1000;
  const int write_held = 1000;
  sql(held_back_table("held", write_held) + "INSERT INTO held VALUES (0, 'old');");
  // Rows wide enough that DuckDB is still writing when the server holds the copy back.
  duckdb_source(fmt::format("SELECT i AS id, repeat('w', 200) || i AS pad FROM range(1, {}) t(i)", kManyRows + 1));
  const std::string sleeping = "SELECT count(*) FROM pg_stat_activity WHERE query LIKE 'COPY %' AND wait_event = 'PgSleep'";
  struct Case {
    std::string name;
    std::string pipeline;
  };
  const std::vector<Case> cases = {
      {"read", testing_util::source_to_sink_pipeline(
                   "src.postgres",
                   props(fmt::format(R"x("mode": "sql", "sql": "SELECT i AS id FROM generate_series(1, {}) i )x"
                                     R"x(WHERE i < {} OR (i = {} AND (SELECT true FROM pg_sleep(120)))")x",
                                     kManyRows, held, held)),
                   "snk.csv", R"({"path": "out.csv"})")},
      {"write", testing_util::source_to_sink_pipeline("src.duckdb", kDuckdbSourceTable, "snk.postgres",
                                                      props(R"("tableName": "held", "mode": "append")"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool duckdb_was_running = false;
    auto ended = run_stopped_when(c.pipeline, [&] {
      if (postgres().scalar(sleeping) != "1") return false;
      duckdb_was_running = duckdb_processes_in(dir_.path()) > 0;
      return true;
    });
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->code, 1) << ended->out << ended->err;
    EXPECT_NE(ended->out.find("the run was cancelled"), std::string::npos) << ended->out << ended->err;
    EXPECT_TRUE(duckdb_was_running);
    EXPECT_EQ(duckdb_processes_in(dir_.path()), 0);
    EXPECT_TRUE(wait_until([&] { return postgres().scalar(sleeping) == "0"; }, std::chrono::seconds(10)));
  }
  EXPECT_NE(read_text(dir_.path() / "run.out").find("nothing was written to public.held"), std::string::npos)
      << read_text(dir_.path() / "run.out");
  EXPECT_EQ(psql("SELECT * FROM held"), "0|old\n");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "out.csv"));
}

// A relay in front of the server (a fake: no real server stops answering at will) that, once the
// file "freeze" exists, forwards nothing more and leaves every new connection, the cancel
// request's among them, unanswered.
constexpr const char* kFreezingRelay = R"(import os, socket, sys, threading, time
listen = socket.socket()
listen.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listen.bind(("127.0.0.1", int(sys.argv[1])))
listen.listen(16)
frozen = lambda: os.path.exists("freeze")
def pump(a, b):
    while True:
        data = a.recv(65536)
        while frozen():
            time.sleep(3600)
        if not data:
            break
        b.sendall(data)
    b.close()
held = []
while True:
    c, _ = listen.accept()
    if frozen():
        held.append(c)
        continue
    s = socket.create_connection(("127.0.0.1", int(sys.argv[2])))
    threading.Thread(target=pump, args=(c, s), daemon=True).start()
    threading.Thread(target=pump, args=(s, c), daemon=True).start()
)";

// A stop while the sink writes to a server that has stopped answering ends the run: giving the
// copy up waits on the server neither for the cancel nor for results.
TEST_F(PostgresLayerRun, AStopEndsAWriteToAServerThatStoppedAnswering) {
  const int held = kManyRows - 1000;
  sql(held_back_table("frozen", held));
  // Rows wide enough that DuckDB is still writing when the server holds the copy back.
  duckdb_source(fmt::format("SELECT i AS id, repeat('w', 200) || i AS pad FROM range(1, {}) t(i)", kManyRows + 1));
  write_text(dir_.path() / "relay.py", kFreezingRelay);
  const int relay_port = testing_peers::free_loopback_port();
  BackgroundProgram relay("/usr/bin/python3", {"relay.py", std::to_string(relay_port), std::to_string(port())},
                          dir_.path(), env_, dir_.path() / "relay.out", dir_.path() / "relay.err");
  ASSERT_TRUE(relay.started());
  ASSERT_TRUE(wait_until(
      [&] {
        return run_program(postgres().psql_bin(), {"-h", "127.0.0.1", "-p", std::to_string(relay_port), "-U", "postgres",
                                             "-d", "postgres", "-X", "-c", "SELECT 1"},
                           dir_.path(), env_)
                   .code == 0;
      },
      std::chrono::seconds(10)));
  const std::string sleeping =
      "SELECT count(*) FROM pg_stat_activity WHERE query LIKE 'COPY %frozen%' AND wait_event = 'PgSleep'";
  auto ended = run_stopped_when(
      testing_util::source_to_sink_pipeline("src.duckdb", kDuckdbSourceTable, "snk.postgres",
                                            "{" + connection(relay_port) + R"(, "tableName": "frozen", "mode": "append"})"),
      [&] {
        if (postgres().scalar(sleeping) != "1") return false;
        write_text(dir_.path() / "freeze", "");
        return true;
      });
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 1) << ended->out << ended->err;
  EXPECT_NE(ended->out.find("the run was cancelled"), std::string::npos) << ended->out << ended->err;
  EXPECT_EQ(duckdb_processes_in(dir_.path()), 0);
  relay.signal(SIGKILL);
  (void)relay.wait_for(std::chrono::seconds(10));
  // The relay gone, the server ends the session and rolls the write back.
  sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE query LIKE 'COPY %frozen%'");
  EXPECT_EQ(psql("SELECT count(*) FROM frozen"), "0\n");
}

}  // namespace
}  // namespace sorbel::e2e
