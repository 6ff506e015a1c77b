/*
 * Checks how the columns and a few sample rows of a source are found. The SchemaDetect cases probe
 * through an engine context, mostly with a real DuckDB program; their files live in a scratch
 * folder made for each test, and TMPDIR points at an empty subfolder so that leftovers can be
 * seen. The other cases take no context and compare exact results: the row-limited query for each
 * kind of database, SQL Server's catalog rows turned into columns and a sample query, and the
 * two-node pipeline that copies a source into a Parquet file.
 */
#include "engine/sqltools/schema_detect.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/connectors/lakehouse/lakehouse_connectors.h"
#include "engine/doc/doc_reader.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/engine_context.h"
#include "engine/plan/layers/extension_route.h"
#include "tests/support/pipeline_fixtures.h"
#include "tests/support/scoped_env.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;

using testing_util::kDuckdb;
using testing_util::ScopedEnv;

// A scratch folder holding the test's files, and an empty folder that TMPDIR points at, so
// that whatever a probe leaves in the temporary folder is seen.
class SchemaDetect : public testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // temp_directory_path reads TMPDIR, so the root is worked out before the variable is changed.
    // The process id and a random number keep test programs that run side by side out of each
    // other's folders.
    root_ = fs::temp_directory_path() / ("sorbel_schema_detect_" + std::to_string(::getpid()) + "_" +
                                         std::to_string(rd()));
    fs::create_directories(root_ / "tmp");
    // The subfolder already exists at this point, which matters because temp_directory_path
    // reports an error when TMPDIR does not name a folder.
    tmpdir_.emplace("TMPDIR", (root_ / "tmp").string());
  }
  void TearDown() override {
    // The override ends before the folder it names is deleted.
    tmpdir_.reset();
    std::error_code ec;
    // With an error code passed in, a failed removal does not throw, so cleaning up cannot turn a
    // passed test into a failed one.
    fs::remove_all(root_, ec);
  }
  // Binary mode writes the line ends exactly as given. The stream is a temporary that closes at
  // the end of its statement, so the file is complete when the path is returned.
  fs::path write(const std::string& name, const std::string& text) {
    fs::path p = root_ / name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  // Looks only at the tmp subfolder: files made with write() lie beside it and do not count as
  // leftovers.
  bool temp_folder_empty() const { return fs::is_empty(root_ / "tmp"); }

  fs::path root_;
  std::optional<ScopedEnv> tmpdir_;
  // googletest builds a new fixture object for each test, so each one calls new_run_handle again.
  // This happens before SetUp changes TMPDIR.
  EngineContext ctx_ = new_run_handle(kDuckdb);
};

// Ten rows, two more than a probe returns, so that the cut to eight shows. The rows run from
// "1,n1" to "10,n10".
std::string ten_row_csv() {
  std::string text = "id,name\n";
  for (int i = 1; i <= 10; ++i) text += std::to_string(i) + ",n" + std::to_string(i) + "\n";
  return text;
}

TEST_F(SchemaDetect, CsvSourceIsDescribedWithAtMostEightRows) {
  fs::path csv = write("t.csv", ten_row_csv());
  auto probe = autodetect_source_schema(ctx_, "csv", Json{{"path", csv.string()}});
  ASSERT_TRUE(probe.has_value()) << probe.error().display();
  ASSERT_EQ(probe->columns.size(), 2u);
  EXPECT_EQ(probe->columns[0].name, "id");
  EXPECT_EQ(probe->columns[0].type, ColumnType::Int64);
  EXPECT_EQ(probe->columns[1].type, ColumnType::String);
  ASSERT_EQ(probe->rows.size(), 8u);
  // The id has to be the number 1, not the text "1": sample values keep the type of their column.
  EXPECT_EQ(probe->rows[0].get(), (Json{{"id", 1}, {"name", "n1"}}));
}

TEST_F(SchemaDetect, WorkbookIsDescribedWithTheTypesOfItsFirstDataRow) {
  // A workbook written by our duckdb program's own writer, which needs no extension.
  const fs::path book = root_ / "t.xlsx";
  // Selecting r, the alias of the subquery, gives a single struct column that holds the whole row.
  // The book must still come out with the three columns id, name and day.
  ASSERT_TRUE(duckdb_query_json_rows(ctx_, std::nullopt,
                                     "COPY (SELECT r FROM (SELECT 1 AS id, 'a' AS name, DATE '2024-01-02' AS day) AS r) TO '" +
                                         book.string() + "' (FORMAT 'sorbel_xlsx', HEADER true)"));
  auto probe = autodetect_source_schema(ctx_, "excel", Json{{"path", book.string()}});
  ASSERT_TRUE(probe.has_value()) << probe.error().display();
  ASSERT_EQ(probe->columns.size(), 3u);
  // The integer 1 comes back as Float64, because a workbook cell stores a plain number without
  // saying that it is whole.
  EXPECT_EQ(probe->columns[0].type, ColumnType::Float64);
  EXPECT_EQ(probe->columns[1].type, ColumnType::String);
  EXPECT_EQ(probe->columns[2].type, ColumnType::Date);
  // The header line gives the names and is not counted as data.
  ASSERT_EQ(probe->rows.size(), 1u);
}

// Where DuckDB cannot load its iceberg extension, a table is probed by running its node on the
// engine's own Iceberg layer.
TEST_F(SchemaDetect, IcebergTableIsDescribedThroughTheLayer) {
  const fs::path table = "/work/shared/fixtures/lakehouse/iceberg/data/persistent/partition_integer";
  if (!fs::exists(table)) GTEST_SKIP() << "no lakehouse fixtures at " << table;
  // The route depends on the machine. Where the extension can be used, the layer would not be what
  // answers, so the case is skipped instead of passing for the wrong reason.
  if (node_extension_route("src.iceberg", Json{{"path", table.string()}}).route != ExtensionRoute::Layer)
    GTEST_SKIP() << "DuckDB's iceberg extension is installed here";
  register_lakehouse_connectors();  // as the programs do at start
  auto probe = autodetect_source_schema(ctx_, "iceberg", Json{{"path", table.string()}});
  ASSERT_TRUE(probe.has_value()) << probe.error().display();
  ASSERT_EQ(probe->columns.size(), 3u);
  EXPECT_EQ(probe->columns[0].name, "partition_col");
  EXPECT_EQ(probe->columns[1].type, ColumnType::Int64);
  EXPECT_EQ(probe->rows.size(), 2u);
  // The probe runs a node on this route, so it must leave nothing behind in the temporary folder.
  EXPECT_TRUE(temp_folder_empty());
}

TEST_F(SchemaDetect, EnvironmentReferenceInPropertiesIsExpanded) {
  write("t.csv", ten_row_csv());
  ScopedEnv dir("SORBEL_TEST_SCHEMA_DIR", root_.string());
  // The file can only be found if the reference is replaced by root_; taken literally, the path
  // names no file and the probe would fail.
  auto probe = autodetect_source_schema(ctx_, "csv", Json{{"path", "${ENV:SORBEL_TEST_SCHEMA_DIR}/t.csv"}});
  ASSERT_TRUE(probe.has_value()) << probe.error().display();
  EXPECT_EQ(probe->columns.size(), 2u);
}

TEST_F(SchemaDetect, FailingSampleStillGivesColumns) {
  // Binding succeeds; only reading a row raises the error.
  auto probe = autodetect_source_schema(ctx_, "csv", Json{{"sqlOverride", "SELECT error('boom')::INTEGER AS a"}});
  ASSERT_TRUE(probe.has_value()) << probe.error().display();
  ASSERT_EQ(probe->columns.size(), 1u);
  EXPECT_EQ(probe->columns[0].type, ColumnType::Int32);
  // The failed sample is not reported: the columns are a useful answer by themselves, and the rows
  // are just left empty.
  EXPECT_TRUE(probe->rows.empty());
}

TEST_F(SchemaDetect, ReaderFailureIsAQueryError) {
  // DuckDB has to open a CSV file to learn its columns, so a missing one already fails while
  // describing. There is nothing to return then, unlike with a sample that fails.
  auto probe = autodetect_source_schema(ctx_, "csv", Json{{"path", (root_ / "missing.csv").string()}});
  ASSERT_FALSE(probe.has_value());
  EXPECT_EQ(probe.error().kind(), ErrorKind::Query);
}

TEST_F(SchemaDetect, DucklakeMaintainIsRefusedWithoutStartingAnything) {
  // The context names a program that does not exist, so the refusal must be decided from the kind
  // alone, before any program is needed.
  auto probe = autodetect_source_schema(new_run_handle("/nonexistent/duckdb"), "ducklake.maintain", Json::object());
  ASSERT_FALSE(probe.has_value());
  EXPECT_EQ(probe.error().kind(), ErrorKind::Unsupported);
  EXPECT_EQ(probe.error().message(),
            "src.ducklake.maintain cannot be autodetected: finding out what it returns would mean "
            "performing the maintenance operation. It emits what it did, so run it to see the "
            "columns.");
}

TEST_F(SchemaDetect, DuckdbFileSourceIsAttachedReadOnly) {
  fs::path db = root_ / "src.duckdb";
  ASSERT_TRUE(run_duckdb_sql(kDuckdb, db, "CREATE TABLE t AS SELECT 1 AS a, 'x' AS b;").has_value());
  // The file is attached under the name sorbel_src, and an override has to use that name to reach
  // its tables. Changing it would break such queries.
  auto probe = autodetect_source_schema(ctx_, "duckdb", Json{{"database", db.string()}, {"sqlOverride", "SELECT * FROM sorbel_src.t"}});
  ASSERT_TRUE(probe.has_value()) << probe.error().display();
  ASSERT_EQ(probe->columns.size(), 2u);
  EXPECT_EQ(probe->rows.size(), 1u);
}

// A source kind DuckDB does not read itself runs once, for real, into a Parquet file that is
// then described; the private folder of that file is gone afterwards.
TEST_F(SchemaDetect, GeneralProbeRunsTheSourceIntoParquetAndCleansUp) {
  // The override takes the place of a read from Trino, so no server is needed. 300 rows go in and
  // 8 come back in the sample.
  Json props = {{"sqlOverride", "SELECT range AS n, 'v' || range AS label FROM range(300)"}};
  auto probe = autodetect_source_schema(ctx_, "trino", props);
  ASSERT_TRUE(probe.has_value()) << probe.error().display();
  ASSERT_EQ(probe->columns.size(), 2u);
  EXPECT_EQ(probe->columns[0].name, "n");
  EXPECT_EQ(probe->columns[1].name, "label");
  EXPECT_EQ(probe->rows.size(), 8u);
  EXPECT_TRUE(temp_folder_empty());
}

TEST_F(SchemaDetect, FailedProbeRunIsReportedAndCleansUp) {
  // A topic with no broker cannot be read, so the run itself fails. The text of the error is left
  // open; it only has to be there, and the private folder has to go on this path too.
  auto probe = autodetect_source_schema(ctx_, "kafka", Json{{"topic", "t"}});
  ASSERT_FALSE(probe.has_value());
  EXPECT_EQ(probe.error().kind(), ErrorKind::Query);
  EXPECT_FALSE(probe.error().message().empty());
  EXPECT_TRUE(temp_folder_empty());
}

TEST_F(SchemaDetect, SqlServerProbeFailureIsReportedAndCleansUp) {
  // A table is named but no server, so no columns can be fetched.
  auto probe = autodetect_source_schema(ctx_, "sqlserver", Json{{"tableName", "orders"}});
  ASSERT_FALSE(probe.has_value());
  EXPECT_EQ(probe.error().kind(), ErrorKind::Query);
  EXPECT_TRUE(temp_folder_empty());
}

TEST_F(SchemaDetect, CancelledContextCancelsTheProbe) {
  // The flag is set before the probe starts. The error must then be Cancelled and not Query, so
  // that a caller can tell a stopped probe from a broken source.
  ctx_.cancel->store(true);
  auto probe = autodetect_source_schema(ctx_, "trino", Json{{"sqlOverride", "SELECT 1 AS a"}});
  ASSERT_FALSE(probe.has_value());
  EXPECT_EQ(probe.error().kind(), ErrorKind::Cancelled);
  EXPECT_TRUE(temp_folder_empty());
}

// ---- Describing a query ----

TEST_F(SchemaDetect, DescribeQuerySampleDropsTrailingSemicolons) {
  // Blanks and semicolons are mixed at the end, so both have to be trimmed. A semicolon left in
  // place would end the statement too early once the query is wrapped in another. The limit of 3
  // cuts the five rows of range(5).
  auto probe = describe_query_sample(ctx_, "  SELECT * FROM range(5) t(x);; ", 3);
  ASSERT_TRUE(probe.has_value()) << probe.error().display();
  ASSERT_EQ(probe->columns.size(), 1u);
  EXPECT_EQ(probe->columns[0].name, "x");
  EXPECT_EQ(probe->rows.size(), 3u);
}

TEST_F(SchemaDetect, DescribeQueryInDatabaseReadsTheFile) {
  fs::path db = root_ / "w.duckdb";
  ASSERT_TRUE(run_duckdb_sql(kDuckdb, db, "CREATE TABLE w AS SELECT * FROM range(4) t(k);").has_value());
  // The unqualified name w resolves because the query runs with that file as its database.
  auto probe = describe_query_in_database(ctx_, db.string(), "SELECT k FROM w");
  ASSERT_TRUE(probe.has_value()) << probe.error().display();
  EXPECT_EQ(probe->rows.size(), 4u);
}

TEST_F(SchemaDetect, NonFiniteNumbersAreRead) {
  auto probe = describe_query_sample(ctx_, "SELECT 'nan'::DOUBLE AS x", 1);
  ASSERT_TRUE(probe.has_value()) << probe.error().display();
  ASSERT_EQ(probe->rows.size(), 1u);
  // JSON has no way to write NaN. The point is that such a value does not make the whole answer
  // unreadable; when dumped, it shows as null.
  EXPECT_EQ(probe->rows[0]->dump(), R"({"x":null})");
}

TEST_F(SchemaDetect, DuckdbFailureIsReturned) {
  // The table does not exist, so the query cannot even be described and the error is returned.
  auto probe = describe_query_sample(ctx_, "SELECT nope FROM nowhere", 1);
  ASSERT_FALSE(probe.has_value());
  EXPECT_EQ(probe.error().kind(), ErrorKind::Query);
}

// ---- Probe queries ----

struct LimitCase {
  std::string name;
  std::string kind;
  Json props;
  std::optional<std::string> want;
};

class LimitedProbeQuery : public testing::TestWithParam<LimitCase> {};

TEST_P(LimitedProbeQuery, Wraps) {
  EXPECT_EQ(limited_probe_query(GetParam().kind, GetParam().props, 100), GetParam().want);
}

// Oracle limits with ROWNUM, Teradata and SQL Server with TOP and the alias q, the other kinds
// here with LIMIT. A blank "query" falls through to "sql". A table name is quoted and its closing
// quote doubled, so t"; DROP TABLE x; -- stays one identifier and cannot end the statement; for
// SQL Server the same holds for ], and a]b becomes [a]]b].
INSTANTIATE_TEST_SUITE_P(
    Cases, LimitedProbeQuery,
    testing::Values(
        LimitCase{"oracle_rownum", "oracle", {{"query", " SELECT * FROM t;; "}},
                  "SELECT * FROM (SELECT * FROM t) WHERE ROWNUM <= 100"},
        LimitCase{"teradata_top", "teradata", {{"sql", "SELECT 1"}}, "SELECT TOP 100 * FROM (SELECT 1) q"},
        LimitCase{"mongodb_limit", "mongodb", {{"query", "{}"}}, "SELECT * FROM ({}) LIMIT 100"},
        LimitCase{"query_before_sql", "x", {{"query", "  "}, {"sql", "B"}}, "SELECT * FROM (B) LIMIT 100"},
        LimitCase{"table_quoted", "snowflake", {{"tableName", "Orders"}},
                  "SELECT * FROM (SELECT * FROM \"Orders\") LIMIT 100"},
        LimitCase{"schema_and_table_quoted", "db2", {{"schema", "s"}, {"tableName", "t\"; DROP TABLE x; --"}},
                  "SELECT * FROM (SELECT * FROM \"s\".\"t\"\"; DROP TABLE x; --\") LIMIT 100"},
        LimitCase{"oracle_table", "oracle", {{"schema", "HR"}, {"tableName", "EMP"}},
                  "SELECT * FROM (SELECT * FROM \"HR\".\"EMP\") WHERE ROWNUM <= 100"},
        LimitCase{"sqlserver_table", "sqlserver", {{"tableName", "a]b"}},
                  "SELECT TOP 100 * FROM (SELECT * FROM [dbo].[a]]b]) q"},
        LimitCase{"nothing", "kafka", {{"topic", "t"}}, std::nullopt},
        LimitCase{"not_an_object", "kafka", Json::array(), std::nullopt}),
    [](const auto& i) { return i.param.name; });

TEST(SqlServerSource, QueryOrBracketedTable) {
  // Only the closing bracket is doubled: s] becomes [s]]] and we]ird becomes [we]]ird].
  EXPECT_EQ(sqlserver_source_query(Json{{"tableName", "we]ird"}, {"schema", "s]"}}),
            "SELECT * FROM [s]]].[we]]ird]");
  // "table" is accepted as well as "tableName", and without a schema dbo is used.
  EXPECT_EQ(sqlserver_source_query(Json{{"table", "t"}}), "SELECT * FROM [dbo].[t]");
  // A blank query does not count, so sql is next; it is trimmed and wins over the table name.
  EXPECT_EQ(sqlserver_source_query(Json{{"query", " "}, {"sql", " SELECT 1 "}, {"tableName", "t"}}), "SELECT 1");
  // A schema alone does not say what to read, so there is no query.
  EXPECT_FALSE(sqlserver_source_query(Json{{"schema", "s"}}));
}

TEST(SqlServerCatalog, RowsBecomeColumns) {
  // Six rows give five columns, since the last has no name and is dropped. The third leaves out
  // is_nullable and the fourth writes its type in capitals with a precision.
  std::vector<JsonValue> rows{
      Json{{"name", "id"}, {"system_type_name", "bigint"}, {"is_nullable", 0}},
      Json{{"name", "v"}, {"system_type_name", "sql_variant"}, {"is_nullable", 1}},
      Json{{"name", "g"}, {"system_type_name", "geography"}},
      Json{{"name", "amount"}, {"system_type_name", "DECIMAL(18, 2)"}, {"is_nullable", false}},
      Json{{"name", "h"}, {"system_type_name", "hierarchyid"}},
      Json{{"system_type_name", "int"}}};
  auto cols = sqlserver_catalog_columns(rows, "q");
  ASSERT_TRUE(cols.has_value());
  ASSERT_EQ(cols->size(), 5u);
  EXPECT_EQ((*cols)[0].type, ColumnType::Int64);
  EXPECT_FALSE((*cols)[0].nullable);
  EXPECT_EQ((*cols)[1].type, ColumnType::String);
  EXPECT_TRUE((*cols)[1].nullable);
  EXPECT_EQ((*cols)[2].type, ColumnType::Geometry);
  EXPECT_TRUE((*cols)[2].nullable);
  EXPECT_EQ((*cols)[3].type, ColumnType::Decimal);
  EXPECT_FALSE((*cols)[3].nullable);

  // Types without a plain value are turned into text: sql_variant by a cast, geography by STAsText
  // and hierarchyid by ToString, each under its old name. The row without a name is left out here
  // too, so the sample's columns match those described.
  EXPECT_EQ(sqlserver_sample_query(rows, "SELECT * FROM [dbo].[t]", 8),
            "SELECT TOP 8 [id], CAST([v] AS nvarchar(4000)) AS [v], [g].STAsText() AS [g], [amount], "
            "[h].ToString() AS [h] FROM (SELECT * FROM [dbo].[t]) q");
}

TEST(SqlServerCatalog, NoRowsOrNoNames) {
  // No rows at all gets a message that quotes the query, since a wrong table name or query is the
  // likely cause.
  auto none = sqlserver_catalog_columns({}, "SELECT * FROM [dbo].[x]");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind(), ErrorKind::Query);
  EXPECT_EQ(none.error().message(),
            "autodetect: SQL Server returned no columns for the source. Check the table name / "
            "query. Query: SELECT * FROM [dbo].[x]");
  // Here there is a row, but its name is a number. It is skipped like a missing name, and with no
  // column left the call fails instead of returning an empty list.
  auto nameless = sqlserver_catalog_columns({Json{{"name", 3}}}, "q");
  ASSERT_FALSE(nameless.has_value());
  EXPECT_EQ(nameless.error().message(), "autodetect: SQL Server described 0 usable columns");
}

struct MssqlTypeCase {
  std::string type;
  ColumnType want;
};

// SQL Server's timestamp is a row version and not a point in time, hence Binary like rowversion.
// Types with no closer match, such as uniqueidentifier, become String.
TEST(SqlServerTypes, Map) {
  for (const auto& [type, want] : std::vector<MssqlTypeCase>{
           {"int", ColumnType::Int32}, {"tinyint", ColumnType::Int32}, {"bit", ColumnType::Bool},
           {"money", ColumnType::Decimal}, {"float", ColumnType::Float64}, {"real", ColumnType::Float32},
           {"date", ColumnType::Date}, {"datetime2(7)", ColumnType::Timestamp},
           {"datetimeoffset", ColumnType::Timestamp}, {"time(3)", ColumnType::Time},
           {"varbinary(max)", ColumnType::Binary}, {"timestamp", ColumnType::Binary},
           {"rowversion", ColumnType::Binary}, {"geometry", ColumnType::Geometry},
           {"nvarchar(50)", ColumnType::String}, {"uniqueidentifier", ColumnType::String},
           // The base type ends at the first "(" or blank, and letter case does not count.
           {"INT", ColumnType::Int32}, {"decimal (18, 2)", ColumnType::Decimal},
           {"bigint identity", ColumnType::Int64},
           // A text that opens with a blank has an empty base type: nothing we can map.
           {" int", ColumnType::String}, {"", ColumnType::String}})
    EXPECT_EQ(sqlserver_type_to_column_type(type), want) << type;
}

// Only 0 and false say NOT NULL: a fractional zero, a text or null says nothing, and a column we
// know nothing about is taken as nullable.
TEST(SqlServerCatalog, NullableFromIsNullable) {
  struct NullCase {
    const char* name;
    // Empty means that the row has no is_nullable key at all, which is a different input from a
    // JSON null.
    std::optional<Json> is_nullable;
    bool want;
  };
  // The largest unsigned value does not fit a signed 64-bit integer; it still has to count as not
  // zero.
  for (const NullCase& c : std::vector<NullCase>{
           {"zero", Json(0), false},
           {"false", Json(false), false},
           {"one", Json(1), true},
           {"two", Json(2), true},
           {"negative", Json(-1), true},
           {"true", Json(true), true},
           {"missing", std::nullopt, true},
           {"null", Json(nullptr), true},
           {"text_zero", Json("0"), true},
           {"fractional_zero", Json(0.0), true},
           {"huge_unsigned", Json(std::numeric_limits<std::uint64_t>::max()), true}}) {
    Json row = {{"name", "c"}, {"system_type_name", "int"}};
    if (c.is_nullable) row["is_nullable"] = *c.is_nullable;
    auto cols = sqlserver_catalog_columns({JsonValue(row)}, "q");
    ASSERT_TRUE(cols.has_value()) << c.name;
    EXPECT_EQ(cols->at(0).nullable, c.want) << c.name;
  }
}

TEST(ProbePipeline, ReadsAsADocumentWithTheFixedShape) {
  Json props = {{"topic", "t"}};
  // The first argument is the prefix of the three ids: _src, _out and _edge are added to it.
  Json j = probe_pipeline_json("sorbel_inspect", "src.kafka", props, "/tmp/x/f.parquet");
  auto doc = pipeline_doc_from_value(j);
  ASSERT_TRUE(doc.has_value()) << doc.error();
  ASSERT_EQ(doc->nodes.size(), 2u);
  EXPECT_EQ(doc->nodes[0].id, "sorbel_inspect_src");
  // The label is the prefix without its leading "sorbel_", so "sorbel_inspect" gives "inspect",
  // while "probe" further down stays whole.
  EXPECT_EQ(doc->nodes[0].data.label, "inspect");
  // The source's properties are passed on unchanged, so the probe reads what the user's node would
  // read.
  EXPECT_EQ(doc->nodes[0].data.properties->get(), props);
  EXPECT_EQ(doc->nodes[1].id, "sorbel_inspect_out");
  EXPECT_EQ(doc->nodes[1].position.x, 220);
  EXPECT_EQ(doc->nodes[1].data.componentId, "snk.parquet");
  // The sink gets only the path of the file that the source is copied into.
  EXPECT_EQ(doc->nodes[1].data.properties->get(), (Json{{"path", "/tmp/x/f.parquet"}}));
  ASSERT_EQ(doc->edges.size(), 1u);
  EXPECT_EQ(doc->edges[0].id, "sorbel_inspect_edge");
  EXPECT_FALSE(doc->nodes[0].type);

  // The same shape for another prefix and kind, read straight from the JSON.
  Json mssql = probe_pipeline_json("probe", "src.sqlserver", props, "/tmp/y.parquet");
  EXPECT_EQ(mssql["nodes"][0]["id"], "probe_src");
  EXPECT_EQ(mssql["nodes"][0]["data"]["label"], "probe");
  EXPECT_EQ(mssql["nodes"][1]["data"]["label"], "out");
  EXPECT_EQ(mssql["edges"][0]["id"], "probe_edge");
}

}  // namespace
}  // namespace sorbel
