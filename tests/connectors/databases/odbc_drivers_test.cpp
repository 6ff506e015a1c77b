// The ODBC stages on real drivers: psqlODBC against a private PostgreSQL server, and the SQLite
// ODBC driver, which takes the DB2 and Teradata type names (no DB2, Teradata or Access driver
// exists on this platform). The Access sink's transaction runs on the SQLite driver through the
// stages' connection-string seam.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/connectors/databases/odbc/access/writer.h"
#include "engine/connectors/databases/odbc/reader.h"
#include "engine/connectors/databases/odbc/stages.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/engine_context.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/private_postgres.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;
using e2e::TempDir;

constexpr const char* kSqliteDriver = "/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so";
constexpr const char* kPostgresDriver = "/usr/lib/x86_64-linux-gnu/odbc/psqlodbcw.so";

std::string sqlite_connection(const fs::path& file) {
  return std::string("Driver=") + kSqliteDriver + ";Database=" + file.string() + ";";
}

// A run database and the handle an executor receives.
struct StageRun {
  TempDir dir;
  EngineContext ctx = new_run_handle(e2e::duckdb_bin());
  std::string db = (dir.path() / "run.duckdb").string();
  PlanStage stage;

  Result<std::string> call(NativeExecutor run, const Json& settings, std::string_view relation = "n") {
    JsonValue boxed(settings);
    NativeCall c{ctx, db, {}, stage, boxed, relation, nullptr, nullptr, nullptr};
    return run(c);
  }
  std::vector<Json> rows(const std::string& sql) {
    auto r = duckdb_query_json_rows(ctx, db, sql);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    std::vector<Json> out;
    if (r)
      for (const JsonValue& v : *r) out.push_back(v.get());
    return out;
  }
  void sql(const std::string& text) { ASSERT_TRUE(duckdb_query_json_rows(ctx, db, text).has_value()) << text; }
};

// Runs statements on an ODBC connection.
void odbc_exec(const std::string& connection, const std::vector<std::string>& statements) {
  auto session = odbc_connect("test", connection);
  ASSERT_TRUE(session.has_value()) << session.error().message();
  for (const std::string& s : statements) {
    auto err = (*session)->execute(s);
    ASSERT_FALSE(err.has_value()) << s << ": " << *err;
  }
}

Json source_settings(const std::string& connection, const std::string& query, std::uint64_t batch = 5000,
                     const std::string& relation = "n") {
  return {{"node_id", relation}, {"connection_string", connection}, {"query", query}, {"batch_size", batch}};
}

TEST(OdbcReader, PostgresRowsLandTypedWithUniqueKeysAndLongValuesWhole) {
  testing_pg::PrivatePostgres pg;
  std::string why = pg.start();
  if (why == "skip") GTEST_SKIP() << "PostgreSQL server binaries are not installed";
  ASSERT_EQ(why, "");
  const std::string long_note(20000, 'x');
  ASSERT_EQ(pg.try_sql("CREATE TABLE t (id int, big bigint, amount numeric(10,2), day date, at timestamp, "
                       "flag boolean, name varchar(20), note text);"
                       "INSERT INTO t VALUES (1, 9000000000, 12.50, '2024-02-29', '2024-02-29 13:45:10', true, '', "
                       "'" + long_note + "'), (2, NULL, NULL, NULL, NULL, false, 'Zoë', 'short')"),
            "");
  const std::string connection = std::string("Driver=") + kPostgresDriver +
                                 ";Servername=127.0.0.1;Port=" + std::to_string(pg.port()) +
                                 ";Database=postgres;UID=postgres;PWD=not-shown-pw;BoolsAsChar=0;";
  StageRun run;
  auto summary = run.call(run_db2_source, source_settings(connection,
      "SELECT id AS \"ID\", big AS \"ID\", amount, day, at AS stamp, flag, name, note FROM t ORDER BY id", 1));
  ASSERT_TRUE(summary.has_value()) << summary.error().message();
  EXPECT_EQ(*summary, "db2: materialized 2 rows into n");

  std::map<std::string, std::string> types;
  for (const Json& r : run.rows("DESCRIBE n")) types[r["column_name"]] = r["column_type"];
  EXPECT_EQ(types, (std::map<std::string, std::string>{{"ID", "INTEGER"}, {"ID_1", "BIGINT"},
                                                       {"amount", "DECIMAL(10,2)"}, {"day", "DATE"},
                                                       {"stamp", "TIMESTAMP"}, {"flag", "BOOLEAN"},
                                                       {"name", "VARCHAR"}, {"note", "VARCHAR"}}));
  auto rows = run.rows("SELECT \"ID_1\"::VARCHAR AS big, amount::VARCHAR AS amount, day::VARCHAR AS day, "
                       "stamp::VARCHAR AS stamp, flag, name, length(note) AS note FROM n ORDER BY \"ID\"");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (Json{{"big", "9000000000"}, {"amount", "12.50"}, {"day", "2024-02-29"},
                           {"stamp", "2024-02-29 13:45:10"}, {"flag", true}, {"name", ""}, {"note", 20000}}));
  EXPECT_EQ(rows[1], (Json{{"big", nullptr}, {"amount", nullptr}, {"day", nullptr}, {"stamp", nullptr},
                           {"flag", false}, {"name", "Zoë"}, {"note", 5}}));

  // A failure shows the driver's record, never the password of the connection string.
  auto failed = run.call(run_db2_source, source_settings(connection, "SELECT * FROM missing_table"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message().starts_with("db2: query failed: ODBC emitted an error calling 'SQLExecDirect':\nState: "))
      << failed.error().message();
  EXPECT_NE(failed.error().message().find("missing_table"), std::string::npos);
  auto refused = run.call(run_db2_source, source_settings(std::string("Driver=") + kPostgresDriver +
      ";Servername=127.0.0.1;Port=1;Database=postgres;UID=postgres;PWD=not-shown-pw;", "SELECT 1"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message().starts_with("db2: connect failed: ODBC emitted an error calling 'SQLDriverConnect'"))
      << refused.error().message();
  for (const std::string& e : {failed.error().message(), refused.error().message()})
    EXPECT_EQ(e.find("not-shown-pw"), std::string::npos) << e;
}

TEST(OdbcReader, SqliteEmptyTextsInTypedColumnsBecomeNullAndBatchesCoverEveryRow) {
  StageRun run;
  const std::string connection = sqlite_connection(run.dir.path() / "src.db");
  odbc_exec(connection, {"CREATE TABLE n (i INTEGER, s VARCHAR(10))",
                         "INSERT INTO n VALUES ('', ''), (5, 'x'), (NULL, NULL)"});
  auto summary = run.call(run_teradata_source, source_settings(connection, "SELECT i, s FROM n ORDER BY rowid", 0));
  ASSERT_TRUE(summary.has_value()) << summary.error().message();
  EXPECT_EQ(*summary, "teradata: materialized 3 rows into n");
  EXPECT_EQ(run.rows("SELECT i, s FROM n"),
            (std::vector<Json>{{{"i", nullptr}, {"s", ""}}, {{"i", 5}, {"s", "x"}}, {{"i", nullptr}, {"s", nullptr}}}));

  // An empty result still creates every column with its type.
  ASSERT_TRUE(run.call(run_teradata_source, source_settings(connection, "SELECT i, s FROM n WHERE 0")).has_value());
  EXPECT_EQ(run.rows("SELECT count(*) AS c FROM n"), (std::vector<Json>{{{"c", 0}}}));
  EXPECT_EQ(run.rows("SELECT column_type AS t FROM (DESCRIBE n)"),
            (std::vector<Json>{{{"t", "INTEGER"}}, {{"t", "VARCHAR"}}}));
}

TEST(OdbcReader, FailuresEndTheReadWithoutARelation) {
  StageRun run;
  const std::string connection = sqlite_connection(run.dir.path() / "src.db");
  odbc_exec(connection, {"CREATE TABLE c (v VARCHAR(5))", "INSERT INTO c VALUES ('abcdefghijklmnopqrstuvwxyz')"});

  auto cut = run.call(run_db2_source, source_settings(connection, "SELECT v AS wide FROM c", 10, "cut"));
  // A value beyond the size the driver announced is never landed cut: the read fails naming
  // the column, and no relation is created.
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().message(),
            "db2: column 1 (wide) holds a value longer than the 10 characters its driver announced for it; "
            "the value was not landed cut");
  EXPECT_TRUE(run.rows("SELECT count(*) AS c FROM information_schema.tables WHERE table_name = 'cut'")[0]["c"] == 0);

  auto no_rows = run.call(run_db2_source, source_settings(connection, "UPDATE c SET v = 'a'", 10, "upd"));
  ASSERT_FALSE(no_rows.has_value());
  EXPECT_EQ(no_rows.error().message(), "db2: the query returned no result set");

  *run.ctx.cancel = true;
  auto cancelled = run.call(run_db2_source, source_settings(connection, "SELECT v FROM c", 10, "stopped"));
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().kind(), ErrorKind::Cancelled);
  *run.ctx.cancel = false;
  EXPECT_TRUE(run.rows("SELECT count(*) AS c FROM information_schema.tables WHERE table_name IN ('upd', 'stopped')")[0]["c"] == 0);
}

Json sink_settings(const std::string& connection, const std::string& table, const std::string& mode) {
  return {{"relation", "up"}, {"connection_string", connection}, {"table", table}, {"write_mode", mode},
          {"mode", mode}, {"database", "main"}, {"schema", nullptr}};
}

TEST(OdbcInsertSinks, TeradataSinkRunTwiceAppendsThenOverwrites) {
  StageRun run;
  const fs::path file = run.dir.path() / "dst.db";
  const std::string connection = sqlite_connection(file);
  run.sql("CREATE TABLE up AS SELECT * FROM (VALUES (1, 'O''Brien', true, 12.5::DECIMAL(4,1), 1::HUGEINT), "
          "(2, NULL, false, NULL, NULL)) v(id, name, flag, amount, huge)");
  auto first = run.call(run_teradata_sink, sink_settings(connection, "people", "append"));
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(*first, "teradata: inserted 2 rows into people");
  auto second = run.call(run_teradata_sink, sink_settings(connection, "people", "append"));
  ASSERT_TRUE(second.has_value()) << second.error().message();

  auto read_back = [&] {
    auto r = run.call(run_db2_source, source_settings(connection,
        "SELECT id, name, flag, amount, huge, typeof(amount) AS t FROM people ORDER BY rowid", 10, "back"));
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return run.rows("SELECT id::INTEGER AS id, name, flag::INTEGER AS flag, amount::VARCHAR AS amount FROM back");
  };
  auto rows = read_back();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], (Json{{"id", 1}, {"name", "O'Brien"}, {"flag", 1}, {"amount", "12.5"}}));
  EXPECT_EQ(rows[3], (Json{{"id", 2}, {"name", nullptr}, {"flag", 0}, {"amount", nullptr}}));

  auto over = run.call(run_teradata_sink, sink_settings(connection, "people", "overwrite"));
  ASSERT_TRUE(over.has_value()) << over.error().message();
  EXPECT_EQ(*over, "teradata: overwrote with 2 rows into people");
  EXPECT_EQ(read_back().size(), 2u);

  // A failing insert names its step and row; nothing of the write lands.
  run.sql("CREATE OR REPLACE TABLE up AS SELECT * FROM (VALUES (1), (2)) v(x)");
  auto failed = run.call(run_teradata_sink, sink_settings(connection, "people", "append"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message().starts_with("teradata: insert row 1: ODBC emitted an error"))
      << failed.error().message();
  EXPECT_EQ(read_back().size(), 2u);
}

TEST(OdbcInsertSinks, Db2SinkWritesIntoASchemaAndSkipsAnEmptyUpstream) {
  StageRun run;
  const std::string connection = sqlite_connection(run.dir.path() / "dst.db");
  run.sql("CREATE TABLE up AS SELECT 1 AS id, 'a' AS name");
  Json settings = sink_settings(connection, "t", "append");
  settings["schema"] = "main";
  auto done = run.call(run_db2_sink, settings);
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_EQ(*done, "db2: inserted 1 rows into t");

  run.sql("CREATE OR REPLACE TABLE up AS SELECT 1 AS id WHERE false");
  settings["connection_string"] = "Driver=/nonexistent/driver.so;";
  auto empty = run.call(run_db2_sink, settings);
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  EXPECT_EQ(*empty, "db2: 0 rows to insert into t");
}

// The Access stages connect to the SQLite driver instead of the Access driver.
struct SqliteForAccess {
  SqliteForAccess() {
    set_access_connection_seam([](std::string_view path, const std::optional<std::string>&, bool) {
      return sqlite_connection(fs::path(std::string(path)));
    });
  }
  ~SqliteForAccess() { set_access_connection_seam(nullptr); }
};

Json access_sink_settings(const fs::path& file, const std::string& mode) {
  return {{"relation", "up"}, {"path", file.string()}, {"table", "people"}, {"mode", mode}, {"password", nullptr}};
}

TEST(AccessSink, WritesTypedRowsInOneTransactionAndAFailingRowRollsAllBack) {
  SqliteForAccess seam;
  StageRun run;
  const fs::path file = run.dir.path() / "people.accdb";
  e2e::write_text(file, "");
  run.sql("CREATE TABLE up AS SELECT * FROM (VALUES "
          "(1, 'Ann', true, 2.5::DOUBLE, DATE '2024-02-29', TIMESTAMPTZ '2024-02-29 13:45:10+00', repeat('x', 300)), "
          "(2, NULL, false, NULL, NULL, NULL, 'short')) v(id, name, flag, score, day, stamp, note)");
  auto done = run.call(run_access_sink, access_sink_settings(file, "append"));
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_EQ(*done, "access: inserted 2 rows into people");

  Json source = {{"node_id", "back"}, {"path", file.string()}, {"table_name", "people"}, {"query", nullptr},
                 {"password", nullptr}, {"batch_size", 10}};
  auto back = run.call(run_access_source, source, "back");
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, "access: materialized 2 rows into back");
  auto rows = run.rows("SELECT id::INTEGER AS id, name, flag::INTEGER AS flag, score::DOUBLE AS score, "
                       "length(note) AS note FROM back ORDER BY 1");
  EXPECT_EQ(rows, (std::vector<Json>{{{"id", 1}, {"name", "Ann"}, {"flag", 1}, {"score", 2.5}, {"note", 300}},
                                     {{"id", 2}, {"name", nullptr}, {"flag", 0}, {"score", nullptr}, {"note", 5}}}));

  // Overwrite with a third row that breaks a constraint: nothing of the run stays, the old rows do.
  odbc_exec(sqlite_connection(file), {"CREATE UNIQUE INDEX people_id ON people (id)"});
  run.sql("CREATE OR REPLACE TABLE up AS SELECT * FROM (VALUES (7, 'a'), (8, 'b'), (8, 'c')) v(id, name)");
  auto failed = run.call(run_access_sink, access_sink_settings(file, "overwrite"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message().starts_with("access: insert row 3: ODBC emitted an error")) << failed.error().message();
  ASSERT_TRUE(run.call(run_access_source, source, "back").has_value());
  EXPECT_EQ(run.rows("SELECT list(id::INTEGER ORDER BY id::INTEGER) AS ids FROM back"),
            (std::vector<Json>{{{"ids", {1, 2}}}}));

  // Without a failing row, overwrite replaces the table's rows.
  run.sql("CREATE OR REPLACE TABLE up AS SELECT 9 AS id, 'x' AS name UNION ALL SELECT 10, 'y'");
  ASSERT_TRUE(run.call(run_access_sink, access_sink_settings(file, "overwrite")).has_value());
  ASSERT_TRUE(run.call(run_access_source, source, "back").has_value());
  EXPECT_EQ(run.rows("SELECT count(*) AS c FROM back"), (std::vector<Json>{{{"c", 2}}}));
}

TEST(AccessStages, MissingFilesFailWithTheirReason) {
  StageRun run;
  run.sql("CREATE TABLE up AS SELECT 1 AS id");
  // No Access driver is installed here, so the ODBC installer refuses to create the file.
  auto created = run.call(run_access_sink, access_sink_settings(run.dir.path() / "new" / "db.mdb", "append"));
  ASSERT_FALSE(created.has_value());
  EXPECT_TRUE(created.error().message().starts_with("access: could not create " +
                                                    (run.dir.path() / "new" / "db.mdb").string() + ": "))
      << created.error().message();
  EXPECT_TRUE(fs::is_directory(run.dir.path() / "new"));

  Json source = {{"node_id", "n"}, {"path", run.dir.path().string()}, {"table_name", "t"}, {"query", nullptr},
                 {"password", nullptr}, {"batch_size", 10}};
  auto folder = run.call(run_access_source, source);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().message(), "access: " + run.dir.path().string() + " is not a file");
  EXPECT_EQ(folder.error().kind(), ErrorKind::Config);
}

}  // namespace
}  // namespace sorbel

namespace sorbel {
namespace {

// The driver manager's own trace (switched on in a private odbcinst.ini) shows what a connect
// asks of the driver: a 30 s login time-out. The driver manager reads its settings once per
// process, so the connect runs in a fresh copy of this program.
TEST(OdbcConnect, AsksForA30SecondLoginTimeout) {
  if (const char* folder = std::getenv("SORBEL_TEST_ODBC_TRACE_CHILD")) {
    auto session = odbc_connect("test", sqlite_connection(fs::path(folder) / "t.db"));
    ASSERT_TRUE(session.has_value()) << session.error().message();
    return;
  }
  TempDir dir;
  const fs::path trace = dir.path() / "odbc.trace";
  e2e::write_text(dir.path() / "odbcinst.ini", "[ODBC]\nTrace=Yes\nTraceFile=" + trace.string() + "\n");
  auto child = e2e::run_program(fs::read_symlink("/proc/self/exe"),
                                {"--gtest_filter=OdbcConnect.AsksForA30SecondLoginTimeout"}, dir.path(),
                                {{"ODBCSYSINI", dir.path().string()},
                                 {"SORBEL_TEST_ODBC_TRACE_CHILD", dir.path().string()},
                                 // Under a sharded run the copy would otherwise skip the test.
                                 {"GTEST_TOTAL_SHARDS", "1"},
                                 {"GTEST_SHARD_INDEX", "0"}});
  ASSERT_EQ(child.code, 0) << child.out << child.err;
  const std::string text = e2e::read_text(trace);
  const auto at = text.find("SQL_ATTR_LOGIN_TIMEOUT");
  ASSERT_NE(at, std::string::npos) << text.substr(0, 2000);
  // The trace writes the value in hexadecimal: 0x1e is 30.
  EXPECT_NE(text.substr(at, 200).find("Value = 0x1e"), std::string::npos) << text.substr(at, 200);
}

}  // namespace
}  // namespace sorbel
