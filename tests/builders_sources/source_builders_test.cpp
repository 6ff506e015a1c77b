// The SQL-read sources as the node SQL builder dispatches them: exact texts per component, the
// object-store URL and format rules, artifacts, model cards and DuckLake diffs, real runs of
// what our duckdb can read, and the manifests offering the keys the builders read.

#include "engine/builders/source_builders.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/builders/node_sql.h"
#include "engine/readers/csv_options.h"
#include "tests/readers/reader_run_util.h"
#include "tests/support/columns.h"
#include "tests/support/json_literal.h"
#include "tests/support/manifest_keys.h"

namespace sorbel {
namespace {

using Outcome = std::expected<std::string, std::string>;
using testing_util::query_rows;
using testing_util::TempDir;

using testing_util::J;
// Both helpers return the same std::expected type, so one case table can mix successes and
// failures. EXPECT_EQ on two such values compares the state first and then the text, so an error
// never equals a success with the same wording.
Outcome ok(std::string s) { return s; }
// The value and the error are both strings, so std::unexpected is what marks this one as the
// error. Returning the bare string would make it a success.
Outcome err(std::string s) { return std::unexpected(std::move(s)); }

// Runs the dispatcher with empty node inputs, and by default with no declared columns and the
// reject output not in use. Tests that need typed reads pass the last two arguments.
Outcome node_sql(std::string_view id, const Json& props, const std::vector<Column>& declared = {},
                 bool reject = false) {
  return build_node_sql(id, props, NodeInputs{}, declared, reject);
}

using testing_util::col;

// One row of a table-driven test. The name becomes part of the gtest test name, so it may hold
// only letters, digits and underscores and must be unique within its instantiation. The properties
// stay as JSON text until the test body parses them.
struct DispatchCase {
  const char* name;
  const char* id;
  const char* props;
  // The whole expected result, either the exact SQL or the exact error text.
  Outcome sql;
};

// One fixture type serves the three instantiations below. Their prefixes (Readers, ObjectStores,
// ModelsAndDiffs) keep the generated test names apart.
class SourceDispatch : public testing::TestWithParam<DispatchCase> {};

// The comparison covers the full text, so a change in spacing, quoting or argument order in a
// builder fails here even when DuckDB would read the statement the same way.
TEST_P(SourceDispatch, Builds) { EXPECT_EQ(node_sql(GetParam().id, J(GetParam().props)), GetParam().sql); }

// The arguments that follow the quoted path in a JSON read, closing parenthesis included. The size
// limit is 100 * 1024 * 1024 bytes, and a sample size of -1 makes DuckDB look at the whole input
// when it detects types.
const std::string kJsonTail = ", maximum_object_size=104857600, sample_size=-1)";

// These cases check text alone, as the test creates none of the files they name. They pin the
// defaults: Postgres and CockroachDB fall back to schema public and DuckLake to main, while DuckDB
// and MariaDB get no schema part. A query given as sql comes back in parentheses. For pgvector the
// incremental refusal is what gets reported although the table name is missing as well. Inline
// columns without a row count give one row, through range(1).
INSTANTIATE_TEST_SUITE_P(
    Readers, SourceDispatch,
    testing::Values(
        DispatchCase{"parquet", "src.parquet", R"({"path":"a.parquet"})", ok("SELECT * FROM read_parquet('a.parquet')")},
        DispatchCase{"json", "src.json", R"({"path":"/no/a.json"})", ok("SELECT * FROM read_json_auto('/no/a.json'" + kJsonTail)},
        DispatchCase{"jsonl_same_as_json", "src.jsonl", R"({"path":"/no/a.json"})",
                     ok("SELECT * FROM read_json_auto('/no/a.json'" + kJsonTail)},
        DispatchCase{"sqlite", "src.sqlite", R"({"database":"a.db","tableName":"t"})",
                     ok("SELECT * FROM sqlite_scan('a.db', 't')")},
        DispatchCase{"sqlite_error", "src.sqlite", "{}",
                     err("SQLite source: set a table name, or a SQL query to run against the database")},
        DispatchCase{"duckdb", "src.duckdb", R"({"tableName":"t"})", ok("SELECT * FROM sorbel_src.\"t\"")},
        DispatchCase{"postgres", "src.postgres", R"({"tableName":"orders"})",
                     ok("SELECT * FROM sorbel_src.\"public\".\"orders\"")},
        DispatchCase{"cockroach", "src.cockroach", R"({"tableName":"o"})", ok("SELECT * FROM sorbel_src.\"public\".\"o\"")},
        DispatchCase{"mariadb", "src.mariadb", R"({"tableName":"o"})", ok("SELECT * FROM sorbel_src.\"o\"")},
        DispatchCase{"ducklake", "src.ducklake", R"({"tableName":"o"})", ok("SELECT * FROM sorbel_src.\"main\".\"o\"")},
        DispatchCase{"pgvector", "src.pgvector", R"({"mode":"incremental"})",
                     err("src.pgvector: incremental read mode isn't implemented yet")},
        DispatchCase{"bigquery", "src.bigquery", R"({})", err("src.bigquery: table name is required")},
        DispatchCase{"quack", "src.quack", R"({"sql":"SELECT 1"})", ok("(SELECT 1)")},
        DispatchCase{"avro", "src.avro", R"({"path":"a.avro"})", ok("SELECT * FROM read_avro('a.avro')")},
        DispatchCase{"excel", "src.excel", R"({"path":"/no/a.xlsx"})", ok("SELECT * FROM read_xlsx('/no/a.xlsx')")},
        DispatchCase{"inline", "src.inline", R"({"columns":{"a":"1"}})", ok("SELECT '1' AS \"a\" FROM range(1)")},
        DispatchCase{"filelist_error", "src.filelist", "{}", err("File list: set a folder to list, or a single file path")},
        DispatchCase{"iceberg", "src.iceberg", R"({"path":"t"})", ok("SELECT * FROM iceberg_scan('t')")},
        DispatchCase{"delta", "src.delta", R"({"path":"t"})", ok("SELECT * FROM delta_scan('t')")},
        DispatchCase{"spatial", "src.spatial", R"({"path":"a.geojson"})", ok("SELECT * FROM ST_Read('a.geojson')")},
        DispatchCase{"gdb", "src.gdb", R"({"path":"a.gdb"})", ok("SELECT * FROM ST_Read('a.gdb')")},
        DispatchCase{"huggingface", "src.huggingface", R"({"repo":"o/s","path":"x.parquet"})",
                     ok("SELECT * FROM 'hf://datasets/o/s/x.parquet'")}),
    [](const auto& i) { return std::string(i.param.name); });

INSTANTIATE_TEST_SUITE_P(
    ObjectStores, SourceDispatch,
    testing::Values(
        DispatchCase{"s3_bucket_key_parquet", "src.s3", R"({"bucket":"sales","key":"/2024/jan.parquet"})",
                     ok("SELECT * FROM read_parquet('s3://sales/2024/jan.parquet')")},
        DispatchCase{"r2_is_s3", "src.r2", R"({"bucket":"b","key":"k.pq"})", ok("SELECT * FROM read_parquet('s3://b/k.pq')")},
        DispatchCase{"minio_is_s3", "src.minio", R"({"bucket":"b","key":"k.parquet"})",
                     ok("SELECT * FROM read_parquet('s3://b/k.parquet')")},
        DispatchCase{"b2_is_s3", "src.b2", R"({"bucket":"b","key":"k.parquet"})",
                     ok("SELECT * FROM read_parquet('s3://b/k.parquet')")},
        DispatchCase{"http_csv", "src.http", R"({"bucket":"files","key":"data.csv"})",
                     ok("SELECT * FROM read_csv_auto('https://files/data.csv', header=true)")},
        DispatchCase{"gcs_jsonl_case", "src.gcs", R"({"path":"gs://b/x.JSONL"})",
                     ok("SELECT * FROM read_json_auto('gs://b/x.JSONL'" + kJsonTail)},
        DispatchCase{"azure_prefix", "src.azureblob", R"({"bucket":"c","key":"a.tsv"})",
                     ok("SELECT * FROM read_csv_auto('az://c/a.tsv', header=true, delim='\t')")},
        DispatchCase{"url_when_path_absent", "src.s3", R"({"url":"s3://u/x.parquet"})",
                     ok("SELECT * FROM read_parquet('s3://u/x.parquet')")},
        DispatchCase{"empty_path_no_url_fallback", "src.s3",
                     R"({"path":"","url":"s3://u/x.parquet","bucket":"b","key":"k.csv"})",
                     ok("SELECT * FROM read_csv_auto('s3://b/k.csv', header=true)")},
        DispatchCase{"ndjson_word_passes_on", "src.s3", R"({"path":"s3://b/x.txt","format":"NDJSON"})",
                     ok("SELECT * FROM read_json_auto('s3://b/x.txt', maximum_object_size=104857600, "
                        "format='newline_delimited', sample_size=-1)")},
        DispatchCase{"xlsx_unrecognised", "src.s3", R"({"path":"s3://b/x.xlsx","format":"xlsx"})",
                     err("unsupported: Cloud source format 'xlsx' is not recognised. Use parquet, json, csv or tsv for "
                         "the container, or a JSON shape (array, jsonl, object) which selects JSON.")},
        DispatchCase{"avro_unsupported", "src.gcs", R"({"path":"gs://b/x","format":"Avro"})",
                     err("unsupported: Cloud source format 'avro' is not supported (use Parquet, JSON, CSV, or TSV; "
                         "for Avro use a local src.avro source)")},
        DispatchCase{"orc_unsupported", "src.s3", R"({"path":"s3://b/x","format":"orc"})",
                     err("unsupported: Cloud source format 'orc' is not supported (use Parquet, JSON, CSV, or TSV; "
                         "for Avro use a local src.avro source)")}),
    [](const auto& i) { return std::string(i.param.name); });

// A model is name@version, and no version means latest. In the name and version, slashes and
// spaces become underscores while dots stay, so "../x y@../../etc" gives .._x_y/.._.._etc.json,
// one folder and one file below the root. An @ with nothing after it is kept as part of the name
// and turns into an underscore. In the folder path, backslashes become slashes and the trailing
// one goes. The diff versions may be strings or numbers and default to 0, and a quote inside a
// schema name is doubled.
INSTANTIATE_TEST_SUITE_P(
    ModelsAndDiffs, SourceDispatch,
    testing::Values(
        DispatchCase{"model_version", "src.model", R"({"model":"churn@v2"})",
                     ok("SELECT * FROM read_json_auto('models/churn/v2.json')")},
        DispatchCase{"model_latest", "src.model", R"({"model":" churn ","path":" reg\\cards\\ "})",
                     ok("SELECT * FROM read_json_auto('reg/cards/churn/latest.json')")},
        DispatchCase{"model_trailing_at", "src.model", R"({"model":"churn@"})",
                     ok("SELECT * FROM read_json_auto('models/churn_/latest.json')")},
        DispatchCase{"model_cannot_leave_folder", "src.model", R"({"model":"../x y@../../etc"})",
                     ok("SELECT * FROM read_json_auto('models/.._x_y/.._.._etc.json')")},
        DispatchCase{"model_missing", "src.model", R"({"model":"  "})",
                     err("Model needs a model to read, as name or name@version (name@latest reads the current one)")},
        DispatchCase{"ducklake_diff_defaults", "src.ducklake.diff", "{}",
                     ok("SELECT * FROM ducklake_table_changes('sorbel_src', 'main', '', 0, 0)")},
        DispatchCase{"ducklake_diff_versions", "src.ducklake.diff",
                     R"({"schema":"s'","table":"t","fromVersion":"3","toVersion":9})",
                     ok("SELECT * FROM ducklake_table_changes('sorbel_src', 's''', 't', 3, 9)")}),
    [](const auto& i) { return std::string(i.param.name); });

// The same refusal is checked twice: as text through the dispatcher, then as a typed error
// straight from the cloud builder.
TEST(CloudSource, Big5RefusalIsUnsupported) {
  auto r = node_sql("src.azureblob", J(R"({"path":"az://c/a.csv","encoding":" big5 "})"));
  // The assertion has to come first, because reading error() from a result that holds a value is
  // undefined.
  ASSERT_FALSE(r);
  // The expected wording comes from the CSV reader's own refusal, so a rewording there needs no
  // change here. The node's value has spaces around it and the reference one has none, which also
  // shows that the name is trimmed.
  EXPECT_EQ(r.error(), "unsupported: " + *csv_encoding_refusal(J(R"({"encoding":"big5"})")));
  // Through the dispatcher the error arrives as a plain string. The direct call keeps the error
  // object, so its kind can be checked as well.
  auto direct = build_cloud_source_sql("azureblob", J(R"({"path":"az://c/a.csv","encoding":"big5"})"), {});
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().kind(), ErrorKind::Unsupported);
}

TEST(ArtifactSource, PatternsAndColumns) {
  TempDir dir;
  // The single path in this test that names a real file. It is created for the case further down
  // where the path is a file and not a folder.
  std::ofstream(dir.file("report.pdf")) << "%PDF";
  // The extension is put in lower case before the lookup, so TXT and txt match the same branch. A
  // name without an extension matches none and falls to the generic octet-stream type.
  const std::string media =
      "CASE lower(regexp_extract(filename, '\\.([A-Za-z0-9]+)$', 1)) WHEN 'pdf' THEN 'application/pdf' WHEN 'png' "
      "THEN 'image/png' WHEN 'jpg' THEN 'image/jpeg' WHEN 'jpeg' THEN 'image/jpeg' WHEN 'tif' THEN 'image/tiff' WHEN "
      "'tiff' THEN 'image/tiff' WHEN 'zip' THEN 'application/zip' WHEN 'json' THEN 'application/json' WHEN 'xml' "
      "THEN 'application/xml' WHEN 'csv' THEN 'text/csv' WHEN 'txt' THEN 'text/plain' WHEN 'html' THEN 'text/html' "
      "WHEN 'htm' THEN 'text/html' WHEN 'parquet' THEN 'application/vnd.apache.parquet' ELSE "
      "'application/octet-stream' END";
  // Builds the full expected statement around the two parts that vary. The pattern is pasted in as
  // it stands, so a caller has to pass it with its single quotes already doubled.
  auto expect = [&](const std::string& hash, const std::string& pattern) {
    return "SELECT filename AS uri, parse_filename(filename) AS name, " + media + " AS media_type, size AS size_bytes, " +
           hash + ", last_modified AS modified_at FROM read_blob('" + pattern + "')";
  };
  // With hashing off, the sha256 column is still there as a typed null, so the source has the same
  // columns in the same order either way.
  const std::string no_hash = "CAST(NULL AS VARCHAR) AS sha256";
  EXPECT_EQ(build_artifact_sql(J(R"({"path":"data/","glob":" *.pdf "})")), expect(no_hash, "data/*.pdf"));
  EXPECT_EQ(build_artifact_sql(J(R"({"path":"data\\","glob":"*.pdf","recursive":true,"hash":true})")),
            expect("sha256(content) AS sha256", "data/**/*.pdf"));
  // A blank glob counts as * and, with no folder set, the pattern gets no slash in front. A
  // leading slash would list the root of the file system.
  EXPECT_EQ(build_artifact_sql(J(R"({"glob":"  "})")), expect(no_hash, "*"));
  // The path of the existing file is the whole pattern, so the *.png glob does not take part even
  // though it would not match a PDF.
  EXPECT_EQ(build_artifact_sql(Json{{"path", dir.file("report.pdf")}, {"glob", "*.png"}}),
            expect(no_hash, dir.file("report.pdf")));
  // This one goes through the dispatcher and sets no glob. It shows the default * and the doubled
  // quote that keeps the path inside its SQL literal.
  EXPECT_EQ(node_sql("src.artifact", J(R"({"path":"it's"})")), ok(expect(no_hash, "it''s/*")));
}

// Base for the tests that run the built SQL in a real DuckDB and compare the rows it returns.
class SourceRun : public testing::Test {
 protected:
  // The skip sits in SetUp because gtest does not run a test body whose SetUp was skipped, so the
  // tests need no check of their own.
  void SetUp() override { SKIP_WITHOUT_DUCKDB(); }
  // gtest builds a new fixture object for each test, so files written by one test are not seen by
  // the next.
  TempDir dir_;
};

TEST_F(SourceRun, ArtifactListsFilesWithMediaTypesAndHashes) {
  std::filesystem::create_directories(dir_.path() / "art" / "sub");
  // The upper-case extension proves that the media type lookup ignores case. The temporary stream
  // closes at the end of the statement, so the bytes are on disk before DuckDB reads them.
  std::ofstream(dir_.file("art/notes.TXT")) << "abc";
  // A file without an extension, one folder down: it is found only with the recursive flag and
  // must get the fallback media type.
  std::ofstream(dir_.file("art/sub/blob")) << "x";
  auto sql = node_sql("src.artifact", Json{{"path", dir_.file("art")}, {"recursive", true}, {"hash", true}});
  ASSERT_TRUE(sql) << sql.error();
  // The outer select leaves out uri and modified_at, whose values differ from run to run, and
  // sorts by name because file order is not part of the result. The hashes are the SHA-256 of "x"
  // and "abc", with sizes of 1 and 3 bytes.
  EXPECT_EQ(query_rows(dir_, "SELECT name, media_type, size_bytes, sha256 FROM (" + *sql + ") ORDER BY name;"),
            J(R"([{"name":"blob","media_type":"application/octet-stream","size_bytes":1,
                   "sha256":"2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881"},
                  {"name":"notes.TXT","media_type":"text/plain","size_bytes":3,
                   "sha256":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}])"));
}

TEST_F(SourceRun, ModelCardIsRead) {
  // The folders follow the layout the builder expects: root, then model name, then one JSON file
  // per version. So churn@v2 under this root resolves to models/churn/v2.json.
  std::filesystem::create_directories(dir_.path() / "models" / "churn");
  std::ofstream(dir_.file("models/churn/v2.json")) << R"({"name":"churn","version":"v2","auc":0.91})";
  auto sql = node_sql("src.model", Json{{"path", dir_.file("models")}, {"model", "churn@v2"}});
  ASSERT_TRUE(sql) << sql.error();
  EXPECT_EQ(query_rows(dir_, *sql + ";"), J(R"([{"name":"churn","version":"v2","auc":0.91}])"));
}

// A typed TSV read with the reject output in use keeps exactly the rows the reject statement
// leaves out, whatever delimiter the node names.
TEST_F(SourceRun, TypedTsvReadAndRejectRowsSplitTheFile) {
  // One row per outcome: row 1 is valid, row 2 has text in an integer column, and row 3 has an
  // empty quantity.
  std::ofstream(dir_.file("in.tsv")) << "id\tqty\n1\t5\n2\tmany\n3\t\n";
  // The file is separated by tabs although the node names a semicolon. If either statement
  // followed the property, the lines would not split into id and qty and the expected rows would
  // not come back.
  Json props{{"path", dir_.file("in.tsv")}, {"delimiter", ";"}};
  std::vector<Column> cols{col("id", ColumnType::Int32), col("qty", ColumnType::Int32)};
  // The last argument says that the reject output is in use, so the typed read has to leave bad
  // rows out and not fail on them.
  auto typed = node_sql("src.tsv", props, cols, true);
  ASSERT_TRUE(typed) << typed.error();
  auto reject = build_csv_reject_sql(props, cols, true);
  ASSERT_TRUE(reject);
  // Row 3 stays here with a null, as an empty field is a missing value and not a bad one. Row 2 is
  // the one left out.
  EXPECT_EQ(query_rows(dir_, "SELECT * FROM (" + *typed + ") ORDER BY id;"), J(R"([{"id":1,"qty":5},{"id":3,"qty":null}])"));
  // The rejected row comes back with all its values as strings, the good id included, so the text
  // that failed to convert can still be seen.
  EXPECT_EQ(query_rows(dir_, *reject + ";"), J(R"([{"id":"2","qty":"many"}])"));
}

TEST_F(SourceRun, CsvAndLocalCloudStyleReads) {
  std::ofstream(dir_.file("a.csv")) << "id,name\n1,x\n2,y\n";
  // Only id is declared. The name column still comes through with the type DuckDB finds, so a
  // partial declaration does not cut the file down to the declared columns.
  auto csv = node_sql("src.csv", Json{{"path", dir_.file("a.csv")}}, {col("id", ColumnType::Int64)});
  ASSERT_TRUE(csv) << csv.error();
  // The ORDER BY is appended straight to the built text, which works as long as the statement ends
  // in its FROM clause.
  EXPECT_EQ(query_rows(dir_, *csv + " ORDER BY id;"), J(R"([{"id":1,"name":"x"},{"id":2,"name":"y"}])"));
  // The object-store builder hands its URL to the same readers; a local path shows the read.
  auto cloud = build_cloud_source_sql("http", Json{{"path", dir_.file("a.csv")}}, {});
  ASSERT_TRUE(cloud);
  EXPECT_EQ(query_rows(dir_, "SELECT count(*) AS n FROM (" + *cloud + ");"), J(R"([{"n":2}])"));
}

// Every property the source builders and setup SQL read is offered by the component's manifest.
TEST(SourceManifests, OfferTheKeysTheBuildersRead) {
  // The offered property keys, grouped by component id, against which the table below is compared.
  const auto keys = testing_util::manifest_keys_by_component();

  // The keys shared by the server databases. Each entry that uses them adds its own extras.
  const std::vector<std::string> db{"host", "port", "database", "password", "mode", "tableName", "schemaName", "sql"};
  // Extras for the Postgres family. The MySQL pair lists a shorter set of its own in the table,
  // without the TLS files, timeout and options.
  const std::vector<std::string> pg_extra{"sslmode", "sslrootcert", "sslcert", "sslkey", "connectTimeout", "options",
                                          "connParams", "readOnly", "pushdown", "connString"};
  const std::vector<std::string> object{"path", "bucket", "key", "format"};
  // Pairs a component with the keys its builder or setup SQL reads.
  struct Reads {
    std::string id;
    std::vector<std::string> keys;
  };
  // The first list is taken by value, so each call extends its own copy and the shared list stays
  // as it is for the next entry.
  auto plus = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Kept by hand: nothing here derives the keys from the builder code, so a property newly read by
  // a builder has to be added to its row. The spelling matters, since DuckDB and the DuckLake diff
  // read schema where the other databases read schemaName.
  const std::vector<Reads> reads{
      {"src.parquet", {"path", "columns"}},
      {"src.json", {"path", "format", "ignoreErrors", "sampleSize", "recordsPath", "flatten", "keepParentNames"}},
      {"src.jsonl", {"path", "format", "ignoreErrors", "sampleSize", "recordsPath", "flatten", "keepParentNames"}},
      {"src.avro", {"path"}},
      {"src.spatial", {"path"}},
      {"src.gdb", {"path", "layer"}},
      {"src.huggingface", {"repo", "path", "revision", "token"}},
      {"src.inline", {"columns", "rowCount"}},
      {"src.filelist", {"path", "directory", "pattern", "recursive"}},
      {"src.artifact", {"path", "glob", "recursive", "hash"}},
      {"src.model", {"path", "model"}},
      {"src.ducklake.diff", {"path", "schema", "table", "fromVersion", "toVersion"}},
      {"src.excel", {"path", "sheet", "allSheets", "sheetColumn", "hasHeader", "range"}},
      {"src.sqlite", {"database", "tableName", "sql"}},
      {"src.duckdb", {"database", "tableName", "schema", "sql"}},
      {"src.iceberg", {"path", "catalog", "catalogUri", "warehouse", "namespace", "table", "authType", "clientId",
                       "clientSecret", "oauth2ServerUri", "oauth2Scope", "token"}},
      {"src.delta", {"path"}},
      {"src.postgres", plus(db, pg_extra)},
      {"src.cockroach", plus(db, pg_extra)},
      {"src.pgvector", plus(db, pg_extra)},
      {"src.redshift", plus(db, pg_extra)},
      {"src.mysql", plus(db, {"connParams", "readOnly", "pushdown", "connString"})},
      {"src.mariadb", plus(db, {"connParams", "readOnly", "pushdown", "connString"})},
      {"src.motherduck", {"database", "token", "mode", "tableName", "schemaName", "sql"}},
      {"src.quack", {"host", "port", "token", "mode", "tableName", "schemaName", "sql"}},
      {"src.bigquery", {"project", "dataset", "mode", "tableName", "schemaName", "sql"}},
      {"src.ducklake", {"path", "mode", "tableName", "schemaName", "sql", "asOfVersion", "asOfTimestamp"}},
      {"src.s3", object},
      {"src.gcs", object},
      {"src.azureblob", object},
      {"src.http", object},
      {"src.minio", object},
      {"src.r2", object},
      {"src.b2", object},
  };
  for (const Reads& r : reads) testing_util::expect_manifest_offers(keys, r.id, r.keys);
}

}  // namespace
}  // namespace sorbel
