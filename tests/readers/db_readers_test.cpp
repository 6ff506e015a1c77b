/*
 * Checks the SQL that database and lakehouse source nodes read with. A table of cases feeds
 * properties to the builder chosen by the node's id and compares either the statement or the error
 * text. Most statements read through the alias sorbel_src, which the setup SQL must attach first,
 * while the sqlite, delta and path-based iceberg readers scan their source directly. The final
 * test joins setup and read for a real DuckDB file, in the order a session needs them.
 */
#include "engine/readers/db_readers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/readers/setup_sql.h"
#include "tests/readers/reader_run_util.h"

namespace sorbel {
namespace {

using Outcome = std::expected<std::string, std::string>;

Outcome ok(const char* s) { return std::string(s); }
// The unexpected wrapper matters: success and failure both carry a string, and without it the text
// would count as a successful result.
Outcome err(const char* s) { return std::unexpected(std::string(s)); }

// sql holds either the expected statement or the expected error, so one table covers both
// outcomes.
struct DbCase {
  const char* name;
  const char* id;
  const char* props;
  Outcome sql;
};

class DbSourceSql : public testing::TestWithParam<DbCase> {};

TEST_P(DbSourceSql, Builds) {
  const DbCase& c = GetParam();
  Json p = Json::parse(c.props);
  std::string_view id = c.id;
  // Ids with a reader of their own are picked out first, and the rest share build_db_source_sql,
  // which needs the id to choose schema, pushdown function and error prefix. The delta result is
  // wrapped so that the branches have a common type.
  Outcome got = id == "src.sqlite"    ? build_sqlite_source_sql(p)
                : id == "src.duckdb"  ? build_duckdb_source_sql(p)
                : id == "src.iceberg" ? build_iceberg_read_sql(p)
                : id == "src.delta"   ? Outcome(build_delta_read_sql(p))
                                      : build_db_source_sql(id, p);
  // Comparing the whole outcome also fails when an error appears where a statement was expected,
  // or the reverse.
  EXPECT_EQ(got, c.sql);
}

// A query comes back in parentheses so it can stand after FROM. A "sql" key hides "query" even
// when blank, and the table is used then. Pushdown puts the query inside a literal, so closing
// semicolons are cut and quotes doubled; without it the text stays as written. Where table and
// query are both set, sqlite takes the query and duckdb the table. For ducklake a numeric
// asOfVersion, also as text, comes before asOfTimestamp; "abc" is no number, so the timestamp
// applies. Other sources ignore both.
INSTANTIATE_TEST_SUITE_P(
    Databases, DbSourceSql,
    testing::Values(
        DbCase{"pg_default_schema", "src.postgres", R"({"mode":"table","tableName":"orders"})",
               ok("SELECT * FROM sorbel_src.\"public\".\"orders\"")},
        DbCase{"mysql_no_schema", "src.mysql", R"({"mode":"table","tableName":"orders"})",
               ok("SELECT * FROM sorbel_src.\"orders\"")},
        DbCase{"motherduck_schema", "src.motherduck", R"({"tableName":"t","schemaName":"analytics"})",
               ok("SELECT * FROM sorbel_src.\"analytics\".\"t\"")},
        DbCase{"motherduck_main", "src.motherduck", R"({"tableName":"t","schemaName":""})",
               ok("SELECT * FROM sorbel_src.\"main\".\"t\"")},
        DbCase{"quoted_table", "src.bigquery", R"({"tableName":"a\"b"})", ok("SELECT * FROM sorbel_src.\"a\"\"b\"")},
        DbCase{"sql_mode_blank", "src.postgres", R"({"mode":"sql","sql":"   "})", err("src.postgres: SQL query is empty")},
        DbCase{"table_mode_with_sql", "src.cockroach", R"({"mode":"table","sql":"SELECT 1 ","tableName":"t"})",
               ok("(SELECT 1 )")},
        DbCase{"query_alt_key", "src.quack", R"({"query":"SELECT 2"})", ok("(SELECT 2)")},
        DbCase{"sql_present_blank_hides_query", "src.quack", R"({"sql":"","query":"SELECT 2","tableName":"t"})",
               ok("SELECT * FROM sorbel_src.\"t\"")},
        DbCase{"incremental", "src.mariadb", R"({"mode":"incremental","tableName":"t"})",
               err("src.mariadb: incremental read mode isn't implemented yet")},
        DbCase{"no_table", "src.redshift", R"({"tableName":""})", err("src.redshift: table name is required")},
        DbCase{"pushdown_pg", "src.redshift", R"({"sql":" SELECT 'a' ; ; ","pushdown":true})",
               ok("SELECT * FROM postgres_query('sorbel_src', 'SELECT ''a''')")},
        DbCase{"pushdown_mysql_yes", "src.mysql", R"({"sql":"SELECT 1;","pushdown":"YES"})",
               ok("SELECT * FROM mysql_query('sorbel_src', 'SELECT 1')")},
        DbCase{"pushdown_ignored", "src.motherduck", R"({"sql":"SELECT 1;","pushdown":true})", ok("(SELECT 1;)")},
        DbCase{"ducklake_version", "src.ducklake", R"({"tableName":"t","asOfVersion":7})",
               ok("SELECT * FROM sorbel_src.\"main\".\"t\" AT (VERSION => 7)")},
        DbCase{"ducklake_version_text", "src.ducklake", R"({"tableName":"t","asOfVersion":" 7 "})",
               ok("SELECT * FROM sorbel_src.\"main\".\"t\" AT (VERSION => 7)")},
        DbCase{"ducklake_timestamp", "src.ducklake",
               R"({"tableName":"t","asOfVersion":"abc","asOfTimestamp":" 2024-01-01' "})",
               ok("SELECT * FROM sorbel_src.\"main\".\"t\" AT (TIMESTAMP => '2024-01-01''')")},
        DbCase{"postgres_no_time_travel", "src.postgres", R"({"tableName":"t","asOfVersion":7})",
               ok("SELECT * FROM sorbel_src.\"public\".\"t\"")},
        DbCase{"sqlite_table", "src.sqlite", R"({"database":"a'.db","tableName":" t' "})",
               ok("SELECT * FROM sqlite_scan('a''.db', 't''')")},
        DbCase{"sqlite_query_wins", "src.sqlite", R"({"database":"a.db","tableName":"t","sql":"SELECT * FROM sorbel_src.x"})",
               ok("(SELECT * FROM sorbel_src.x)")},
        DbCase{"sqlite_neither", "src.sqlite", R"({"database":"a.db"})",
               err("SQLite source: set a table name, or a SQL query to run against the database")},
        DbCase{"duckdb_table_wins", "src.duckdb", R"({"tableName":"t","sql":"SELECT 1"})",
               ok("SELECT * FROM sorbel_src.\"t\"")},
        DbCase{"duckdb_schema", "src.duckdb", R"({"tableName":" t ","schema":" s "})",
               ok("SELECT * FROM sorbel_src.\"s\".\"t\"")},
        DbCase{"duckdb_query", "src.duckdb", R"({"tableName":"  ","sql":"SELECT 1"})", ok("(SELECT 1)")},
        DbCase{"duckdb_neither", "src.duckdb", "{}",
               err("DuckDB source: set a table name, or a SQL query to run against the database")}),
    [](const auto& i) { return std::string(i.param.name); });

// Without a catalog the path is scanned directly. The catalog name is matched without regard to
// case, and a rest catalog must have its fields checked in the order catalogUri, warehouse,
// namespace, table, so each case adds one field and meets the next error.
INSTANTIATE_TEST_SUITE_P(
    Lakehouse, DbSourceSql,
    testing::Values(
        DbCase{"iceberg_path", "src.iceberg", R"({"path":"s3://b/t'"})", ok("SELECT * FROM iceberg_scan('s3://b/t''')")},
        DbCase{"iceberg_rest_no_uri", "src.iceberg", R"({"catalog":"Rest"})", err("Iceberg REST catalog: catalogUri required")},
        DbCase{"iceberg_rest_no_warehouse", "src.iceberg", R"({"catalog":"rest","catalogUri":"u"})",
               err("Iceberg REST catalog: warehouse required")},
        DbCase{"iceberg_rest_no_namespace", "src.iceberg", R"({"catalog":"rest","catalogUri":"u","warehouse":"w"})",
               err("Iceberg REST catalog: namespace required")},
        DbCase{"iceberg_rest_no_table", "src.iceberg",
               R"({"catalog":"rest","catalogUri":"u","warehouse":"w","namespace":"n"})",
               err("Iceberg REST catalog: table required")},
        DbCase{"iceberg_rest", "src.iceberg",
               R"({"catalog":"rest","catalogUri":"u","warehouse":"w","namespace":" n ","table":"t"})",
               ok("SELECT * FROM sorbel_src.\"n\".\"t\"")},
        DbCase{"delta", "src.delta", R"({"path":"d'"})", ok("SELECT * FROM delta_scan('d''')")}),
    [](const auto& i) { return std::string(i.param.name); });

// The setup attaches the DuckDB file read-only as sorbel_src and the reader reads through it.
TEST(DuckDbFileSourceRun, ReadsTableSchemaAndQuery) {
  // The run needs the DuckDB command line; where it is absent the test is skipped, not failed.
  SKIP_WITHOUT_DUCKDB();
  testing_util::TempDir dir;
  std::string db = dir.file("src.duckdb");
  // The file is built in a run of its own under another alias. That run has ended before the setup
  // attaches the file, so no writer still holds it open.
  auto made = testing_util::run_duckdb_script(
      dir, "ATTACH '" + db + "' AS f; CREATE TABLE f.t AS SELECT * FROM (VALUES (1, 'a'), (2, 'b')) v(id, name); "
           "CREATE SCHEMA f.s; CREATE TABLE f.s.u AS SELECT 42 AS x;");
  // Stops here on failure, since every query below needs these tables.
  ASSERT_EQ(made.exit_code, 0) << made.err;
  Json props{{"database", db}, {"tableName", "t"}};
  // Built once and reused for all three sets of properties, because they name the same database
  // file.
  std::string setup = build_setup_sql("src.duckdb", props);
  // The table form is a complete SELECT, so ORDER BY can simply be appended; it fixes the row
  // order for the comparison.
  EXPECT_EQ(testing_util::query_rows(dir, setup + *build_duckdb_source_sql(props) + " ORDER BY id;"),
            Json::parse(R"([{"id":1,"name":"a"},{"id":2,"name":"b"}])"));
  // The table u exists only in schema s, so the row 42 proves that the schema property reaches the
  // statement.
  Json schema_props{{"database", db}, {"tableName", "u"}, {"schema", "s"}};
  EXPECT_EQ(testing_util::query_rows(dir, setup + *build_duckdb_source_sql(schema_props) + ";"),
            Json::parse(R"([{"x":42}])"));
  // A user's query has to name the table through sorbel_src, the alias under which the setup
  // attaches the file.
  Json query_props{{"database", db}, {"sql", "SELECT count(*) AS n FROM sorbel_src.t"}};
  // The query form is only a parenthesised subquery, so it is wrapped in a SELECT and given the
  // alias q here, unlike the table form above.
  EXPECT_EQ(testing_util::query_rows(dir, setup + "SELECT * FROM " + *build_duckdb_source_sql(query_props) + " q;"),
            Json::parse(R"([{"n":2}])"));
  // Read-only: the source file cannot be changed through the node's session.
  auto write = testing_util::run_duckdb_script(dir, setup + "INSERT INTO sorbel_src.t VALUES (3, 'c');");
  // Only a non-zero exit is required, so the test doesn't depend on DuckDB's wording of the error.
  EXPECT_NE(write.exit_code, 0);
}

}  // namespace
}  // namespace sorbel
