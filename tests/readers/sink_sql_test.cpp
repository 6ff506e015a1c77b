#include "engine/readers/sink_sql.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/base/sql/json_lines.h"
#include "engine/base/sql/kept_parquet.h"
#include "engine/exec/duckdb/sink_partials.h"
#include "engine/readers/column_writes.h"
#include "engine/readers/csv_options.h"
#include "engine/readers/upsert_keys.h"
#include "tests/readers/duckdb_cli_util.h"

namespace sorbel {
namespace {

Result<std::string> sink(const char* id, const char* props, const char* relation = "up") {
  return build_sink_sql(id, Json::parse(props), relation, {}, {});
}

// A Parquet write as build_parquet_copy_sql makes it from "COPY (<source>) TO <target> (<options>)":
// the one COPY, its query marked for the form that keeps every value.
std::string exact_parquet(const std::string& plain) {
  const std::string head = "COPY (";
  const std::size_t to = plain.find(") TO '");
  if (!plain.starts_with(head) || to == std::string::npos) return plain;
  const std::string source = plain.substr(head.size(), to - head.size());
  return head + parquet_exact_query(source) + plain.substr(to);
}

// A JSON write as build_json_copy_sql makes it from "COPY (SELECT * FROM "up") TO <target>
// (FORMAT JSON, ARRAY <b>, <options>)": the statements making each row's line, then the lines
// written as they are.
std::string exact_json(const std::string& plain) {
  const std::string head = "COPY (SELECT * FROM \"up\") TO '";
  const std::size_t options = plain.find(" (FORMAT JSON, ARRAY ");
  if (!plain.starts_with(head) || options == std::string::npos) return plain;
  const bool array = plain.compare(options + 21, 4, "true") == 0;
  const std::string rest = plain.substr(plain.find(", ", options + 21) + 2);
  return json_lines_sql("up") +
         "COPY (SELECT * FROM query('SELECT ' || getvariable('sorbel_json_row') || ' FROM (SELECT ' || "
         "getvariable('sorbel_json_line') || ' FROM \"up\")')) TO '" +
         plain.substr(head.size(), options - head.size()) + " (FORMAT CSV, HEADER false, QUOTE '', ESCAPE '', " +
         (array ? "PREFIX E'[\\n\\t', SUFFIX E'\\n]\\n', NEW_LINE E',\\n\\t', " : "") + rest + ";\n" +
         json_lines_failure_detail_sql("up");
}

// What a case's plain statement becomes.
std::string exact_copy(const std::string& plain) {
  if (plain.find("FORMAT PARQUET") != std::string::npos) return exact_parquet(plain);
  return exact_json(plain);
}

struct SinkCase {
  const char* name;
  const char* id;
  const char* props;
  const char* sql;
};

class FileSinkSql : public testing::TestWithParam<SinkCase> {};

TEST_P(FileSinkSql, Builds) {
  auto r = sink(GetParam().id, GetParam().props);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, exact_copy(GetParam().sql));
}

const char* kGuard =
    "SELECT * FROM \"up\" WHERE CASE WHEN (SELECT approx_count_distinct(\"day\") FROM \"up\") > {} THEN "
    "error('Partition guard: partitioning by (day) would create more than {} files (one per distinct value "
    "combination), which is almost always unintended and very slow. Remove the Partition by columns to "
    "write a single file, partition by a lower-cardinality column, or set Max partitions to 0 to allow "
    "it.') ELSE TRUE END";

// The check of one partition column's texts, as partition_guard_sql adds it: in the write's own
// read, the row counted only by the failure's detail.
std::string partition_value_check(const std::string& quoted) {
  return "CASE WHEN upper(CAST(" + quoted + " AS VARCHAR)) = 'NULL' OR CAST(" + quoted +
         " AS VARCHAR) = '__HIVE_DEFAULT_PARTITION__' THEN error('Partition column " + quoted +
         " holds the text ''' || CAST(" + quoted + " AS VARCHAR) || ''', which a partitioned folder cannot keep: a "
         "reader takes its folder name for NULL (a NULL key is written under __HIVE_DEFAULT_PARTITION__). Write the "
         "rows without partitioning, or change the value upstream.') ELSE TRUE END";
}

std::string guard(int limit) {
  std::string g = kGuard;
  for (int i = 0; i < 2; ++i) g.replace(g.find("{}"), 2, std::to_string(limit));
  return g + " AND " + partition_value_check("\"day\"");
}

// The guard of a local folder, whose partitions the run counts after the write: only its first
// rows, ten times the limit, are looked at before it.
std::string sampled_guard(int limit) {
  std::string g = guard(limit);
  const std::string approx = "(SELECT approx_count_distinct(\"day\") FROM \"up\")";
  return g.replace(g.find(approx), approx.size(),
                   "(SELECT count(DISTINCT k) FROM (SELECT \"day\" AS k FROM \"up\" LIMIT " + std::to_string(limit * 10) +
                       "))");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FileSinkSql,
    testing::Values(
        SinkCase{"csv_defaults", "snk.csv", R"({"path":"/o/it's.csv"})",
                 "COPY (SELECT * FROM \"up\") TO '/o/it''s.csv' (FORMAT CSV, HEADER true, DELIM ',', "
                 "USE_TMP_FILE false)"},
        SinkCase{"csv_header_null", "snk.csv",
                 R"({"path":"o.csv","hasHeader":true,"writeHeader":false,"delimiter":"|","nullValue":"\\N","mode":" Overwrite "})",
                 "COPY (SELECT * FROM \"up\") TO 'o.csv' (FORMAT CSV, HEADER false, DELIM '|', NULLSTR "
                 "'\\N', USE_TMP_FILE false)"},
        SinkCase{"csv_date_formats", "snk.csv", R"({"path":"o.csv","dateFormat":"%d-%m-%Y","timestampFormat":"it's %H"})",
                 "COPY (SELECT * FROM \"up\") TO 'o.csv' (FORMAT CSV, HEADER true, DELIM ',', DATEFORMAT '%d-%m-%Y', "
                 "TIMESTAMPFORMAT 'it''s %H', USE_TMP_FILE false)"},
        SinkCase{"csv_without_quoting", "snk.csv", R"({"path":"o.csv","quoteChar":""})",
                 "COPY (SELECT * FROM \"up\") TO 'o.csv' (FORMAT CSV, HEADER true, DELIM ',', QUOTE '', "
                 "USE_TMP_FILE false)"},
        SinkCase{"csv_quote_escaped", "snk.csv", R"({"path":"o.csv","quoteChar":"'"})",
                 "COPY (SELECT * FROM \"up\") TO 'o.csv' (FORMAT CSV, HEADER true, DELIM ',', QUOTE '''', "
                 "USE_TMP_FILE false)"},
        SinkCase{"csv_header_not_boolean", "snk.csv", R"({"path":"o.csv","writeHeader":"no"})",
                 "COPY (SELECT * FROM \"up\") TO 'o.csv' (FORMAT CSV, HEADER true, DELIM ',', USE_TMP_FILE false)"},
        SinkCase{"tsv_forces_tab", "snk.tsv", R"({"path":"o.tsv","delimiter":";"})",
                 "COPY (SELECT * FROM \"up\") TO 'o.tsv' (FORMAT CSV, HEADER true, DELIM '\t', USE_TMP_FILE false)"},
        SinkCase{"parquet_defaults", "snk.parquet", R"({"path":"o.parquet"})",
                 "COPY (SELECT * FROM \"up\") TO 'o.parquet' (FORMAT PARQUET, COMPRESSION 'ZSTD', USE_TMP_FILE false)"},
        SinkCase{"parquet_options", "snk.parquet",
                 R"({"path":"o.parquet","compression":" zstd ","compressionLevel":" 9 ","parquetVersion":"V2","rowGroupSize":"5000"})",
                 "COPY (SELECT * FROM \"up\") TO 'o.parquet' (FORMAT PARQUET, COMPRESSION 'zstd', "
                 "COMPRESSION_LEVEL 9, PARQUET_VERSION V2, ROW_GROUP_SIZE 5000, USE_TMP_FILE false)"},
        SinkCase{"parquet_none_and_level_ignored", "snk.parquet",
                 R"({"path":"o.parquet","compression":"None","compressionLevel":3,"rowGroupSize":0,"parquetVersion":"1"})",
                 "COPY (SELECT * FROM \"up\") TO 'o.parquet' (FORMAT PARQUET, COMPRESSION 'UNCOMPRESSED', USE_TMP_FILE false)"},
        SinkCase{"parquet_snappy_as_written", "snk.parquet", R"({"path":"o.parquet","compression":"snappy"})",
                 "COPY (SELECT * FROM \"up\") TO 'o.parquet' (FORMAT PARQUET, COMPRESSION 'snappy', USE_TMP_FILE false)"},
        SinkCase{"json_lines", "snk.json", R"({"path":"o.json"})",
                 "COPY (SELECT * FROM \"up\") TO 'o.json' (FORMAT JSON, ARRAY false, USE_TMP_FILE false)"},
        SinkCase{"json_array", "snk.jsonl", R"({"path":"o.json","format":"ARRAY"})",
                 "COPY (SELECT * FROM \"up\") TO 'o.json' (FORMAT JSON, ARRAY true, USE_TMP_FILE false)"},
        SinkCase{"remote_partial_target", "snk.parquet", R"({"path":"s3://b/o.parquet"})",
                 "COPY (SELECT * FROM \"up\") TO 's3://b/o.parquet.sorbel-partial' (FORMAT PARQUET, "
                 "COMPRESSION 'ZSTD', USE_TMP_FILE true)"},
        SinkCase{"remote_wildcard_direct", "snk.json", R"({"path":"s3://b/o*.json"})",
                 "COPY (SELECT * FROM \"up\") TO 's3://b/o*.json' (FORMAT JSON, ARRAY false, USE_TMP_FILE true)"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(FileSinkSqlPartitions, GuardAndOptions) {
  auto one = sink("snk.csv", R"({"path":"o","partitionBy":["day"]})");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->substr(0, one->find(";\n")), "COPY (" + sampled_guard(10000) +
                      ") TO 'o' (FORMAT CSV, HEADER true, DELIM ',', PARTITION_BY (\"day\"), OVERWRITE_OR_IGNORE)");
  EXPECT_NE(sink("snk.parquet", R"({"path":"o","partitionBy":["day"],"maxPartitions":" 50 "})")->find(sampled_guard(50)),
            std::string::npos);
  // A remote folder is written in place: the whole relation is counted before the write.
  EXPECT_EQ(partition_guard_sql(Json::parse(R"({"path":"s3://b/p","maxPartitions":50})"), "up", {"day"}), guard(50));
  // A limit past what a sample can show is judged by the write's partitions alone.
  EXPECT_EQ(partition_guard_sql(Json::parse(R"({"path":"p","maxPartitions":200000})"), "up", {"day"}),
            "SELECT * FROM \"up\" WHERE " + partition_value_check("\"day\""));
  struct Case { const char* max; int limit; };
  for (const auto& c : std::vector<Case>{{"\"abc\"", 10000}, {"-5", 10000}, {"12", 12}, {"true", 10000}}) {
    std::string props = std::string(R"({"partitionBy":["day"],"maxPartitions":)") + c.max + "}";
    EXPECT_EQ(partition_guard_sql(Json::parse(props), "up", {"day"}), guard(c.limit)) << c.max;
  }
  EXPECT_EQ(partition_guard_sql(Json::parse(R"({"maxPartitions":"0"})"), "up", {"day"}),
            "SELECT * FROM \"up\" WHERE " + partition_value_check("\"day\""));
  EXPECT_EQ(partition_guard_sql(Json::parse(R"({"maxPartitions":"0"})"), "up", {}), "SELECT * FROM \"up\"");
  EXPECT_EQ(partition_guard_sql(Json::parse(R"({"maxPartitions":3})"), "up", {"a", "b\""}),
            "SELECT * FROM \"up\" WHERE CASE WHEN (SELECT approx_count_distinct(concat_ws(chr(31), "
            "\"a\"::VARCHAR, \"b\"\"\"::VARCHAR)) FROM \"up\") > 3 THEN error('Partition guard: partitioning "
            "by (a, b\") would create more than 3 files (one per distinct value combination), which is "
            "almost always unintended and very slow. Remove the Partition by columns to write a single file, "
            "partition by a lower-cardinality column, or set Max partitions to 0 to allow it.') ELSE TRUE END AND " +
                partition_value_check("\"a\"") + " AND " + partition_value_check("\"b\"\"\""));
}

// A Hilbert order sorts the rows the exact columns are chosen for, in the query that writes them.
TEST(FileSinkSqlHilbert, OrdersTheWrittenRows) {
  const std::string source = "SELECT * FROM \"up\"";
  const std::string order = "ORDER BY ST_Hilbert(\"g\", (SELECT ST_Extent(ST_Extent_Agg(\"g\")) FROM \"up\"))";
  EXPECT_EQ(sink("snk.parquet", R"({"path":"o.parquet","hilbertColumn":" g "})").value(),
            "LOAD spatial; " + parquet_exact_columns_sql(source) + "COPY (" + parquet_exact_select_sql(source, order) +
                ") TO 'o.parquet' (FORMAT PARQUET, COMPRESSION 'ZSTD', USE_TMP_FILE false)");
  EXPECT_EQ(sink("snk.spatial", R"({"path":"o.parquet","driver":"parquet","hilbertColumn":"g"})").value(),
            "LOAD spatial; " + parquet_exact_columns_sql(source) + "COPY (" + parquet_exact_select_sql(source, order) +
                ") TO 'o.parquet' (FORMAT PARQUET)");
}

TEST(FileSinkTarget, PartialOnlyForPlainRemoteOverwrites) {
  struct Case { const char* id; const char* props; std::optional<std::string> target; };
  for (const auto& c : std::vector<Case>{
           {"snk.parquet", R"({"path":"S3://b/k.parquet"})", "S3://b/k.parquet.sorbel-partial"},
           {"snk.csv", R"({"path":"https://h/x.csv","mode":"OVERWRITE"})", "https://h/x.csv.sorbel-partial"},
           {"snk.csv", R"({"path":"/local/x.csv"})", std::nullopt},
           {"snk.csv", R"({"path":"s3://b/x.csv","partitionBy":["a"]})", std::nullopt},
           {"snk.csv", R"({"path":"s3://b/x.csv","partitionBy":[]})", "s3://b/x.csv.sorbel-partial"},
           {"snk.csv", R"({"path":"s3://b/{x}.csv"})", std::nullopt},
           {"snk.csv", R"({"path":"s3://b/x.csv","mode":"append"})", std::nullopt},
           {"snk.csv", R"({"path":"   "})", std::nullopt},
           {"snk.s3", R"({"path":"s3://b/x.csv"})", std::nullopt}})
    EXPECT_EQ(sink_target_path(c.id, Json::parse(c.props)), c.target) << c.id << " " << c.props;
}

// The file the run writes through a partial file of its own, and the COPY that goes with it:
// DuckDB must write the named file as given (USE_TMP_FILE false), or it would write
// "tmp_<name>" beside an existing file; every other target keeps its own form.
TEST(FileSinkLocalTarget, NamedExactlyAsTheCopyWritesIt) {
  struct Case { const char* id; const char* props; std::optional<std::string> local; };
  for (const auto& c : std::vector<Case>{
           {"snk.csv", R"({"path":"/local/it's.csv"})", "/local/it's.csv"},
           {"snk.tsv", R"({"path":" o.tsv ","mode":" Overwrite "})", " o.tsv "},
           {"snk.parquet", R"({"path":"o.parquet","partitionBy":[]})", "o.parquet"},
           // A partitioned write's folder goes through a partial folder (sink_local_file_set).
           {"snk.parquet", R"({"path":"o","partitionBy":["a"]})", "o"},
           {"snk.csv", R"({"path":"s3://b/o","partitionBy":["a"]})", std::nullopt},
           {"snk.parquet", R"({"path":"o.parquet","hilbertColumn":"g"})", "o.parquet"},
           // JSON ignores partitioning: always one file.
           {"snk.jsonl", R"({"path":"o.json","partitionBy":["a"]})", "o.json"},
           {"snk.csv", R"({"path":"s3://b/x.csv"})", std::nullopt},
           {"snk.json", R"({"path":"HTTPS://h/x.json"})", std::nullopt},
           {"snk.csv", R"({"path":""})", std::nullopt},
           {"snk.s3", R"({"path":"/l/x.csv"})", "/l/x.csv"},
           {"snk.gcs", R"({"url":"out/x.parquet"})", "out/x.parquet"},
           {"snk.minio", R"({"bucket":"b","key":"o.csv"})", std::nullopt},
           {"snk.excel", R"({"path":"/o/it's.xlsx"})", "/o/it's.xlsx"},
           {"snk.excel", R"({"path":"s3://b/o.xlsx"})", std::nullopt},
           {"snk.duckdb", R"({"database":"/d/x.duckdb"})", std::nullopt}}) {
    const Json props = Json::parse(c.props);
    EXPECT_EQ(sink_local_target(c.id, props), c.local) << c.id << " " << c.props;
    auto sql = build_sink_sql(c.id, props, "up", {}, {});
    ASSERT_TRUE(sql) << sql.error().display();
    if (c.local) {
      std::string literal = "TO '" + *c.local + "'";
      if (auto q = literal.find("it's"); q != std::string::npos) literal.insert(q + 3, "'");
      EXPECT_NE(sql->find(literal), std::string::npos) << *sql;
      const bool partitioned = props.contains("partitionBy") && !props["partitionBy"].empty() &&
                               std::string_view(c.id) != "snk.jsonl";
      EXPECT_EQ(sink_local_file_set(c.id, props).has_value(), partitioned) << c.id << " " << c.props;
      if (!partitioned) { EXPECT_NE(sql->find("USE_TMP_FILE false"), std::string::npos) << *sql; }
    } else if (props.value("path", std::string("-")) != "") {  // "" names no file: DuckDB refuses it
      EXPECT_EQ(sql->find("USE_TMP_FILE false"), std::string::npos) << *sql;
    }
  }
  // Modes the file sinks refuse name no file.
  EXPECT_EQ(sink_local_target("snk.csv", Json::parse(R"({"path":"o.csv","mode":"append"})")), std::nullopt);
  EXPECT_EQ(sink_local_target("snk.excel", Json::parse(R"({"path":"o.xlsx","mode":"append"})")), std::nullopt);
}

// A spatial file GDAL writes goes through a partial folder, shaped by what its driver makes: a
// Shapefile's companions are one set, a FileGDB folder one whole. GeoParquet, remote and GDAL
// virtual paths, and a refused mode name none; the COPY keeps naming the file.
TEST(SpatialSinkLocalTarget, GdalFilesGoThroughAPartialFolderShapedByTheDriver) {
  struct Case {
    const char* props;
    std::optional<std::string> local;
    bool companions, whole;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"path":"o.geojson"})", "o.geojson", false, false},
           {R"({"path":"r.shp","driver":"esri shapefile"})", "r.shp", true, false},
           {R"({"path":"roads","driver":"ESRI Shapefile"})", "roads", true, false},
           {R"({"path":"g.gdb","driver":"OpenFileGDB"})", "g.gdb", false, true},
           {R"({"path":"o.parquet","driver":"GeoParquet"})", std::nullopt, false, false},
           {R"({"path":"s3://b/o.geojson"})", std::nullopt, false, false},
           {R"({"path":"/vsizip/a.zip/o.shp","driver":"ESRI Shapefile"})", std::nullopt, false, false},
           {R"({"path":"o.geojson","mode":"append"})", std::nullopt, false, false}}) {
    SCOPED_TRACE(c.props);
    const Json props = Json::parse(c.props);
    EXPECT_EQ(sink_local_target("snk.spatial", props), c.local);
    const auto shape = sink_local_file_set("snk.spatial", props);
    ASSERT_EQ(shape.has_value(), c.local.has_value());
    if (!shape) continue;
    EXPECT_EQ(shape->whole_folder, c.whole);
    const auto& ext = shape->companions;
    EXPECT_EQ(std::find(ext.begin(), ext.end(), "cpg") != ext.end(), c.companions);
    EXPECT_NE(build_sink_sql("snk.spatial", props, "up", {}, {}).value().find("TO '" + *c.local + "'"), std::string::npos);
  }
  EXPECT_EQ(sink_local_file_set("snk.csv", Json::parse(R"({"path":"o.csv"})")), std::nullopt);
}

TEST(FileSinkMode, RefusesEveryModeButOverwrite) {
  auto append = sink("snk.csv", R"({"path":"o.csv","mode":" Append "})");
  ASSERT_FALSE(append);
  EXPECT_EQ(append.error().kind(), ErrorKind::Unsupported);
  EXPECT_EQ(append.error().message(),
            "snk.csv: write mode 'Append' is not implemented for a file sink - it writes with COPY, which "
            "always replaces the file. Running this would have REPLACED the existing data rather than adding "
            "to it. Remove the mode, or write to a database sink, which does implement it.");
  auto upsert = sink("snk.tsv", R"({"path":"o.tsv","mode":"upsert"})");
  ASSERT_FALSE(upsert);
  EXPECT_EQ(upsert.error().message(),
            "snk.tsv: write mode 'upsert' is not implemented for a file sink - it writes with COPY, which "
            "always replaces the file. Running this would have REPLACED the existing data rather than "
            "refusing. Remove the mode, or write to a database sink, which does implement it.");
  for (const char* id : {"snk.parquet", "snk.json", "snk.jsonl"})
    EXPECT_FALSE(sink(id, R"({"path":"o","mode":"append"})")) << id;
  EXPECT_TRUE(sink("snk.csv", R"({"path":"o","mode":"  "})"));
  EXPECT_TRUE(sink("snk.csv", R"({"path":"o","mode":5})"));
}

TEST(SinkSqlDispatch, UnknownSinkIsUnsupported) {
  auto unknown = sink("snk.nosuch", "{}");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), ErrorKind::Unsupported);
  EXPECT_EQ(unknown.error().message(), "Sink 'snk.nosuch' is not yet implemented");
}

// Each file sink writes a real file that reads back with the rows and types it was given.
TEST(FileSinkRun, EachFormatWritesItsFile) {
  SKIP_WITHOUT_DUCKDB();
  testing_util::TempDir dir;
  const std::string make =
      "CREATE TABLE up AS SELECT * FROM (VALUES (1, 'a''b', DATE '2024-01-02'), (2, NULL, NULL)) t(id, name, day);\n";
  struct Case { const char* id; const char* file; const char* read; const char* extra; };
  for (const auto& c : std::vector<Case>{
           {"snk.csv", "o.csv", "read_csv_auto('{}')", ""},
           {"snk.tsv", "o.tsv", "read_csv_auto('{}', delim='\t')", ""},
           {"snk.parquet", "o.parquet", "read_parquet('{}')", ""},
           {"snk.json", "o.json", "read_json_auto('{}')", ""},
           {"snk.jsonl", "o.jsonl", "read_json_auto('{}')", R"(,"format":"array")"}}) {
    std::string path = dir.file(c.file);
    std::string props = "{\"path\":" + Json(path).dump() + c.extra + "}";
    auto sql = sink(c.id, props.c_str());
    ASSERT_TRUE(sql) << sql.error().display();
    std::string read = c.read;
    read.replace(read.find("{}"), 2, path);
    auto run = testing_util::run_duckdb_script(
        dir, make + *sql + ";\nSELECT id, name, day::VARCHAR AS day FROM " + read + " ORDER BY id;\n");
    ASSERT_EQ(run.exit_code, 0) << c.id << ": " << run.err;
    EXPECT_EQ(run.out, "[{\"id\":1,\"name\":\"a'b\",\"day\":\"2024-01-02\"},\n{\"id\":2,\"name\":null,\"day\":null}]\n")
        << c.id;
  }
  std::string tsv = testing_util::read_text(dir.file("o.tsv"));
  EXPECT_EQ(tsv.substr(0, tsv.find('\n')), "id\tname\tday");
  std::string array = testing_util::read_text(dir.file("o.jsonl"));
  EXPECT_TRUE(array.starts_with("[")) << array;
}

// A failing COPY, as a run hands it to DuckDB (into its own partial file), leaves the file it
// would have replaced untouched, and the partial file goes with the failed stage.
TEST(FileSinkRun, FailedWriteKeepsTheOldFile) {
  SKIP_WITHOUT_DUCKDB();
  testing_util::TempDir dir;
  std::string path = dir.file("o.csv");
  std::ofstream(path) << "old\n1\n";
  const Json props = Json::parse("{\"path\":" + Json(path).dump() + "}");
  auto sql = sink("snk.csv", props.dump().c_str());
  ASSERT_TRUE(sql);
  std::filesystem::path partial;
  {
    auto staged = stage_sink_write("out", sink_local_target("snk.csv", props).value(), *sql);
    ASSERT_TRUE(staged) << staged.error().message();
    partial = staged->partial.path();
    auto run = testing_util::run_duckdb_script(
        dir, "CREATE TABLE base AS SELECT range AS i FROM range(200000);\n"
             "CREATE VIEW up AS SELECT i, CASE WHEN i = 199999 THEN error('boom') ELSE i END AS v FROM base;\n" +
                 staged->sql + ";\n");
    EXPECT_NE(run.exit_code, 0);
    EXPECT_EQ(testing_util::read_text(path), "old\n1\n");
  }
  EXPECT_FALSE(std::filesystem::exists(partial));
}

// A partitioned write whose data has more distinct keys than allowed fails with the guard.
TEST(FileSinkRun, PartitionGuardStopsTheWrite) {
  SKIP_WITHOUT_DUCKDB();
  testing_util::TempDir dir;
  std::string out = dir.file("parts");
  auto sql = sink("snk.parquet", ("{\"path\":" + Json(out).dump() + R"(,"partitionBy":["k"],"maxPartitions":3})").c_str());
  ASSERT_TRUE(sql);
  auto run = testing_util::run_duckdb_script(dir, "CREATE TABLE up AS SELECT range AS k, range AS v FROM range(50);\n" + *sql + ";\n");
  EXPECT_NE(run.exit_code, 0);
  EXPECT_NE(run.err.find("Partition guard: partitioning by (k) would create more than 3 files"), std::string::npos)
      << run.err;
}

// The issue's values, one column each (a column with fewer values is NULL in the later rows),
// and how each reads back from the Parquet file as the value written: HUGEINT and UHUGEINT as
// their text, INTERVAL as its three fields, TIME WITH TIME ZONE (whose offset Parquet drops) as
// its text, those types nested as text, everything else as is.
struct ParquetValueCase {
  const char* column;
  const char* values;   // a DuckDB list of the column's values
  const char* read;     // the read-back column ({}) turned back into the source's type
  const char* type;     // the type the file holds
};

const std::vector<ParquetValueCase>& parquet_value_cases() {
  static const std::vector<ParquetValueCase> cases = {
      {"dec", "[12345678901234567.89::DECIMAL(38,2), -0.01]", "{}", "DECIMAL(38,2)"},
      {"dec10", "['1234567890123456789012345678.0123456789'::DECIMAL(38,10)]", "{}", "DECIMAL(38,10)"},
      {"huge", "['170141183460469231731687303715884105727'::HUGEINT, '-170141183460469231731687303715884105727', "
               "'-170141183460469231731687303715884105728']",
       "{}::HUGEINT", "VARCHAR"},
      {"uhuge", "['340282366920938463463374607431768211455'::UHUGEINT, 0]", "{}::UHUGEINT", "VARCHAR"},
      {"ubig", "[18446744073709551615::UBIGINT]", "{}", "UBIGINT"},
      {"big", "[9007199254740993::BIGINT]", "{}", "BIGINT"},
      {"dbl", "['NaN'::DOUBLE, 'Infinity', '-Infinity', 0.30000000000000004, -0.0]", "{}", "DOUBLE"},
      {"span", "[INTERVAL '1000000 hours', INTERVAL '1 day 2 seconds 3 microseconds', "
               "INTERVAL '-14 months 3 days -5 microseconds', INTERVAL '2147483647 months 2147483647 days "
               "2562047788 hours']",
       "to_months({0}.months) + to_days({0}.days) + to_microseconds({0}.micros)",
       "STRUCT(\"months\" INTEGER, \"days\" INTEGER, micros BIGINT)"},
      {"ts", "[TIMESTAMP '2024-01-02 03:04:05.123456']", "{}", "TIMESTAMP"},
      {"tsns", "['2024-01-02 03:04:05.123456789'::TIMESTAMP_NS]", "{}", "TIMESTAMP_NS"},
      {"day", "[DATE '0001-01-01', DATE '9999-12-31']", "{}", "DATE"},
      {"clock", "[TIME '23:59:59.999999']", "{}", "TIME"},
      {"clocktz", "['23:59:59.999999+05:30'::TIMETZ, '00:00:00-15:59']", "{}::TIMETZ", "VARCHAR"},
      {"tzs", "[['12:00:00+01'::TIMETZ]]", "{}::TIMETZ[]", "VARCHAR[]"},
      {"bytes", "['\\x00\\xFF'::BLOB]", "{}", "BLOB"},
      {"txt", "['a' || chr(0) || chr(1) || chr(31) || chr(127) || 'é€😀']", "{}", "VARCHAR"},
      {"m", "[MAP {'k': 1, 'z': 2}]", "{}", "MAP(VARCHAR, INTEGER)"},
      {"st", "[{'a': 1, 'b': 'x'}]", "{}", "STRUCT(a INTEGER, b VARCHAR)"},
      {"l", "[[1, NULL, 3]]", "{}", "INTEGER[]"},
      {"js", "['{\"n\": 123456789012345678901234567890.5}'::JSON]", "{}", "JSON"},
      // A struct field named like a type and an ENUM holding a type's name keep theirs.
      {"deep", "[{'HUGEINT': 1::HUGEINT, 'interval': [INTERVAL '1 microsecond'], 'm': MAP {1::UHUGEINT: 2}}]",
       "{}::STRUCT(\"HUGEINT\" HUGEINT, \"interval\" INTERVAL[], m MAP(UHUGEINT, INTEGER))",
       "STRUCT(HUGEINT VARCHAR, \"interval\" VARCHAR[], m MAP(VARCHAR, INTEGER))"},
      {"kind", "['HUGEINT'::ENUM('HUGEINT', 'it''s')]", "{}", "VARCHAR"},
  };
  return cases;
}

std::string sql_text(std::string text) {
  for (std::size_t at = text.find('\''); at != std::string::npos; at = text.find('\'', at + 2)) text.insert(at, 1, '\'');
  return text;
}

// Every value of the table is written by snk.parquet, as one file and as a partitioned folder,
// and reads back unchanged through DuckDB's own Parquet reader.
TEST(ParquetSinkRun, EveryValueReadsBackAsWritten) {
  SKIP_WITHOUT_DUCKDB();
  testing_util::TempDir dir;
  std::string make = "CREATE TABLE up AS SELECT row_number() OVER () AS id, * FROM (SELECT 'p' AS part";
  for (const auto& c : parquet_value_cases()) make += std::string(", unnest(") + c.values + ") AS " + c.column;
  make += ");\n";
  for (const bool partitioned : {false, true}) {
    SCOPED_TRACE(partitioned ? "partitioned" : "one file");
    const std::string out = dir.file(partitioned ? "parts" : "o.parquet");
    std::string props = "{\"path\":" + Json(out).dump() + (partitioned ? R"(,"partitionBy":["part"]})" : "}");
    auto sql = sink("snk.parquet", props.c_str());
    ASSERT_TRUE(sql) << sql.error().display();
    const std::string read =
        partitioned ? "read_parquet('" + out + "/*/*.parquet', hive_partitioning = true)" : "read_parquet('" + out + "')";
    std::string check = "SELECT string_agg(bad, ', ') AS bad FROM (";
    bool first = true;
    for (const auto& c : parquet_value_cases()) {
      const std::string recovered = fmt::format(fmt::runtime(c.read), std::string("f.") + c.column);
      check += std::string(first ? "" : " UNION ALL ") + "SELECT '" + c.column + "' AS bad WHERE (SELECT count(*) FROM up JOIN " +
               read + " f USING (id) WHERE (" + recovered + ") IS DISTINCT FROM up." + c.column +
               ") > 0 OR (SELECT typeof(" + c.column + ") FROM " + read + " LIMIT 1) <> '" + sql_text(c.type) + "'";
      first = false;
    }
    check += ");\n";
    auto run = testing_util::run_duckdb_script(dir, make + *sql + ";\n" + check);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "[{\"bad\":null}]\n");
  }
}

// A partition key whose text a partitioned folder reads back as NULL fails the write, naming the
// column, the text and the row; a NULL key and texts near them are written and read back.
TEST(FileSinkRun, APartitionTextReadBackAsNullFailsTheWrite) {
  SKIP_WITHOUT_DUCKDB();
  testing_util::TempDir dir;
  struct Case { const char* value; const char* error; };
  for (const char* id : {"snk.csv", "snk.parquet"}) {
    for (const auto& c : std::vector<Case>{
             {"'__HIVE_DEFAULT_PARTITION__'", "holds the text '__HIVE_DEFAULT_PARTITION__' in row 3"},
             {"'null'", "holds the text 'null' in row 3"},
             {"'NULL'", "holds the text 'NULL' in row 3"},
             {"'__hive_default_partition__'", nullptr},
             {"' NULL'", nullptr},
             {"''", nullptr}}) {
      SCOPED_TRACE(std::string(id) + " " + c.value);
      const std::string out = dir.file(std::string("parts-") + id + std::to_string(std::hash<std::string>{}(c.value)));
      auto sql = sink(id, ("{\"path\":" + Json(out).dump() + R"(,"partitionBy":["k"],"maxPartitions":0})").c_str());
      ASSERT_TRUE(sql);
      const std::string read = std::string(id) == "snk.csv" ? "read_csv('" + out + "/*/*.csv', hive_partitioning = true, all_varchar = true)"
                                                             : "read_parquet('" + out + "/*/*.parquet', hive_partitioning = true)";
      auto run = testing_util::run_duckdb_script(
          dir, std::string("CREATE TABLE up AS SELECT * FROM (VALUES ('a', 1), (NULL, 2), (") + c.value +
                   ", 3)) t(k, v);\n" + *sql + ";\nSELECT list(k IS NULL ORDER BY v) AS nulls, count(*) AS n FROM " + read +
                   ";\n");
      if (c.error) {
        EXPECT_NE(run.exit_code, 0);
        EXPECT_NE(run.err.find(std::string("Partition column \"k\" ") + c.error), std::string::npos) << run.err;
        EXPECT_FALSE(std::filesystem::exists(out + "/k=__HIVE_DEFAULT_PARTITION__"));
      } else {
        ASSERT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.out, "[{\"nulls\":[false,true,false],\"n\":3}]\n");
      }
    }
  }
}

Column column(std::string name, ColumnType type = ColumnType::String) {
  Column c;
  c.name = std::move(name);
  c.type = type;
  return c;
}

Result<std::string> table_sink(const char* id, const char* props, std::vector<std::string> columns = {},
                               std::vector<Column> schema = {}) {
  return build_sink_sql(id, Json::parse(props), "up", columns, schema);
}

struct TableCase {
  const char* name;
  const char* id;
  const char* props;
  const char* sql;
};

class TableSinkSql : public testing::TestWithParam<TableCase> {};

// An expected statement with "{keys MODE TABLE K1,K2} " where the key check of an upsert or merge
// (upsert_keys_test.cpp) comes first.
std::string with_key_check(std::string sql) {
  const std::size_t at = sql.find("{keys ");
  if (at == std::string::npos) return sql;
  const std::size_t end = sql.find("} ", at);
  std::istringstream parts(sql.substr(at + 6, end - at - 6));
  UpsertKeyCheck check;
  std::string keys;
  parts >> check.mode >> check.target >> keys;
  check.relation = "up";
  for (std::size_t from = 0; from <= keys.size();) {
    const std::size_t comma = std::min(keys.find(',', from), keys.size());
    check.keys.push_back(keys.substr(from, comma - from));
    from = comma + 1;
  }
  return sql.substr(0, at) + upsert_key_guard_sql(check) + " " + sql.substr(end + 2);
}

// An expected statement with "{check SINK|TARGET|SHOWN|COLUMNS|EXCLUDED|WHERE} " where the write
// check of the rows against the table's columns (column_writes.h) stands, the lists comma-separated.
std::string with_write_check(std::string sql) {
  const std::size_t at = sql.find("{check ");
  if (at == std::string::npos) return sql;
  const std::size_t end = sql.find("} ", at);
  std::vector<std::string> parts;
  const std::string body = sql.substr(at + 7, end - at - 7);
  for (std::size_t from = 0; from <= body.size();) {
    const std::size_t bar = std::min(body.find('|', from), body.size());
    parts.push_back(body.substr(from, bar - from));
    from = bar + 1;
  }
  auto list = [](const std::string& text) {
    std::vector<std::string> out;
    for (std::size_t from = 0; from < text.size();) {
      const std::size_t comma = std::min(text.find(',', from), text.size());
      out.push_back(text.substr(from, comma - from));
      from = comma + 1;
    }
    return out;
  };
  parts.resize(6);
  return sql.substr(0, at) +
         column_write_check_sql(ColumnWriteCheckSql{"up", parts[1], parts[2], parts[0], list(parts[3]), list(parts[4]), parts[5]}) +
         sql.substr(end + 2);
}

TEST_P(TableSinkSql, Builds) {
  auto r = table_sink(GetParam().id, GetParam().props, {"id", "name", "op"});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, exact_copy(with_write_check(with_key_check(GetParam().sql))));
}

// Object stores, attached files, attached databases, Excel, spatial files and Iceberg.
INSTANTIATE_TEST_SUITE_P(
    Cases, TableSinkSql,
    testing::Values(
        TableCase{"s3_bucket_key_when_path_empty", "snk.s3", R"({"path":"","url":"s3://u/x.csv","bucket":"bk","key":"//dir/o.parquet"})",
                  "COPY (SELECT * FROM \"up\") TO 's3://bk/dir/o.parquet' (FORMAT PARQUET, COMPRESSION 'ZSTD', USE_TMP_FILE true)"},
        TableCase{"gcs_url_when_path_absent", "snk.gcs", R"({"url":"gs://b/x.txt","bucket":"ignored"})",
                  "COPY (SELECT * FROM \"up\") TO 'gs://b/x.txt' (FORMAT CSV, HEADER true, DELIM ',', USE_TMP_FILE true)"},
        TableCase{"gcs_upper_case_extension", "snk.gcs", R"({"path":"gs://b/X.PARQUET"})",
                  "COPY (SELECT * FROM \"up\") TO 'gs://b/X.PARQUET' (FORMAT PARQUET, COMPRESSION 'ZSTD', USE_TMP_FILE true)"},
        TableCase{"gcs_upper_case_format_is_parquet", "snk.gcs", R"({"path":"gs://b/x.csv","format":"CSV"})",
                  "COPY (SELECT * FROM \"up\") TO 'gs://b/x.csv' (FORMAT PARQUET, COMPRESSION 'ZSTD', USE_TMP_FILE true)"},
        TableCase{"azure_bucket_without_key", "snk.azureblob", R"({"bucket":"c"})",
                  "COPY (SELECT * FROM \"up\") TO 'az://c/' (FORMAT CSV, HEADER true, DELIM ',', USE_TMP_FILE true)"},
        TableCase{"minio_ndjson_lines", "snk.minio", R"({"bucket":"b","key":"o.ndjson"})",
                  "COPY (SELECT * FROM \"up\") TO 's3://b/o.ndjson' (FORMAT JSON, ARRAY false, USE_TMP_FILE true)"},
        TableCase{"r2_jsonl_format_drops_array", "snk.r2", R"({"path":"s3://b/o","format":"jsonl"})",
                  "COPY (SELECT * FROM \"up\") TO 's3://b/o' (FORMAT JSON, ARRAY false, USE_TMP_FILE true)"},
        TableCase{"b2_partitions_dropped", "snk.b2", R"({"path":"s3://b/o.csv","partitionBy":["k"]})",
                  "COPY (SELECT * FROM \"up\") TO 's3://b/o.csv' (FORMAT CSV, HEADER true, DELIM ',', USE_TMP_FILE true)"},

        TableCase{"duckdb_default_table_overwrite", "snk.duckdb", R"({"database":"/d/x.duckdb"})",
                  "BEGIN TRANSACTION; DROP TABLE IF EXISTS sorbel_dst.\"output\"; CREATE TABLE sorbel_dst.\"output\" AS "
                  "(SELECT * FROM \"up\"); COMMIT; CHECKPOINT sorbel_dst"},
        TableCase{"sqlite_append", "snk.sqlite", R"({"tableName":"t","mode":"append"})",
                  "CREATE TABLE IF NOT EXISTS sorbel_dst.\"t\" AS SELECT * FROM \"up\" LIMIT 0; {check snk.sqlite|sorbel_dst.\"t\"|t|||} INSERT INTO sorbel_dst.\"t\" "
                  "SELECT * FROM \"up\""},
        TableCase{"sqlite_truncate_creates", "snk.sqlite", R"({"tableName":"t","mode":"truncate"})",
                  "BEGIN TRANSACTION; CREATE TABLE IF NOT EXISTS sorbel_dst.\"t\" AS SELECT * FROM \"up\" LIMIT 0; "
                  "{check snk.sqlite|sorbel_dst.\"t\"|t|||} DELETE FROM sorbel_dst.\"t\" WHERE EXISTS (SELECT 1 FROM \"up\"); INSERT INTO sorbel_dst.\"t\" SELECT * FROM "
                  "\"up\"; COMMIT"},
        TableCase{"duckdb_upsert_delete_flag", "snk.duckdb", R"({"tableName":"t","mode":"upsert","conflictColumns":"id, ts","deleteColumn":"op"})",
                  "BEGIN TRANSACTION; {keys upsert t id,ts} CREATE TABLE IF NOT EXISTS sorbel_dst.\"t\" AS SELECT * EXCLUDE (\"op\") FROM \"up\" "
                  "LIMIT 0; {check snk.duckdb|sorbel_dst.\"t\"|t||op|\"op\" IS DISTINCT FROM 'delete'} DELETE FROM sorbel_dst.\"t\" WHERE (\"id\", \"ts\") IN (SELECT \"id\", \"ts\" FROM \"up\"); "
                  "INSERT INTO sorbel_dst.\"t\" SELECT * EXCLUDE (\"op\") FROM \"up\" WHERE \"op\" IS DISTINCT FROM "
                  "'delete'; COMMIT; CHECKPOINT sorbel_dst"},
        TableCase{"duckdb_upsert_empty_delete_value_stays", "snk.duckdb", R"({"tableName":"t","mode":"upsert","conflictColumns":["id"],"deleteColumn":"op","deleteValue":""})",
                  "BEGIN TRANSACTION; {keys upsert t id} CREATE TABLE IF NOT EXISTS sorbel_dst.\"t\" AS SELECT * EXCLUDE (\"op\") FROM \"up\" "
                  "LIMIT 0; {check snk.duckdb|sorbel_dst.\"t\"|t||op|\"op\" IS DISTINCT FROM ''} DELETE FROM sorbel_dst.\"t\" WHERE (\"id\") IN (SELECT \"id\" FROM \"up\"); INSERT INTO "
                  "sorbel_dst.\"t\" SELECT * EXCLUDE (\"op\") FROM \"up\" WHERE \"op\" IS DISTINCT FROM ''; COMMIT; CHECKPOINT sorbel_dst"},
        TableCase{"duckdb_merge_delete_flag", "snk.duckdb", R"({"tableName":"t","mode":"merge","conflictColumns":["id"],"deleteColumn":"op","deleteValue":"it's"})",
                  "BEGIN TRANSACTION; {keys merge t id} CREATE TABLE IF NOT EXISTS sorbel_dst.\"t\" AS SELECT * EXCLUDE (\"op\") FROM \"up\" "
                  "LIMIT 0; {check snk.duckdb|sorbel_dst.\"t\"|t|id,name||} MERGE INTO sorbel_dst.\"t\" AS tgt USING \"up\" AS src ON (tgt.\"id\" = src.\"id\") WHEN "
                  "MATCHED AND src.\"op\" IS NOT DISTINCT FROM 'it''s' THEN DELETE WHEN MATCHED THEN UPDATE SET \"name\" = "
                  "src.\"name\" WHEN NOT MATCHED AND src.\"op\" IS DISTINCT FROM 'it''s' THEN INSERT (\"id\", \"name\") "
                  "VALUES (src.\"id\", src.\"name\"); COMMIT; CHECKPOINT sorbel_dst"},

        TableCase{"postgres_default_schema", "snk.postgres", R"({"tableName":"t"})",
                  "BEGIN TRANSACTION; DROP TABLE IF EXISTS sorbel_dst.\"public\".\"t\"; CREATE TABLE "
                  "sorbel_dst.\"public\".\"t\" AS (SELECT * FROM \"up\"); COMMIT"},
        TableCase{"postgres_empty_schema_name_ignores_schema", "snk.postgres", R"({"tableName":"t","schemaName":"","schema":"s","mode":"append"})",
                  "CREATE TABLE IF NOT EXISTS sorbel_dst.\"public\".\"t\" AS SELECT * FROM \"up\" LIMIT 0; "
                  "{check snk.postgres|sorbel_dst.\"public\".\"t\"|t|||} INSERT INTO "
                  "sorbel_dst.\"public\".\"t\" SELECT * FROM \"up\""},
        TableCase{"cockroach_schema_truncate", "snk.cockroach", R"({"tableName":"t","schema":"s","mode":"truncate"})",
                  "BEGIN TRANSACTION; {check snk.cockroach|sorbel_dst.\"s\".\"t\"|s.t|||} DELETE FROM sorbel_dst.\"s\".\"t\" WHERE EXISTS (SELECT 1 FROM \"up\"); INSERT INTO "
                  "sorbel_dst.\"s\".\"t\" SELECT * FROM \"up\"; COMMIT"},
        TableCase{"mysql_two_part_name", "snk.mysql", R"({"tableName":"t","mode":"append"})",
                  "CREATE TABLE IF NOT EXISTS sorbel_dst.\"t\" AS SELECT * FROM \"up\" LIMIT 0; {check snk.mysql|sorbel_dst.\"t\"|t|||} INSERT INTO sorbel_dst.\"t\" "
                  "SELECT * FROM \"up\""},
        TableCase{"mariadb_upsert", "snk.mariadb", R"({"tableName":"t","schemaName":"s","mode":"upsert","conflictColumns":["id"]})",
                  "BEGIN TRANSACTION; {keys upsert s.t id} CREATE TABLE IF NOT EXISTS sorbel_dst.\"s\".\"t\" AS SELECT * FROM \"up\" LIMIT 0; "
                  "{check snk.mariadb|sorbel_dst.\"s\".\"t\"|s.t|||} DELETE FROM sorbel_dst.\"s\".\"t\" WHERE (\"id\") IN (SELECT \"id\" FROM \"up\"); INSERT INTO "
                  "sorbel_dst.\"s\".\"t\" SELECT * FROM \"up\"; COMMIT"},
        TableCase{"sqlserver_dbo", "snk.sqlserver", R"({"tableName":"t","mode":"append"})",
                  "CREATE TABLE IF NOT EXISTS sorbel_dst.\"dbo\".\"t\" AS SELECT * FROM \"up\" LIMIT 0; "
                  "{check snk.sqlserver|sorbel_dst.\"dbo\".\"t\"|t|||} INSERT INTO "
                  "sorbel_dst.\"dbo\".\"t\" SELECT * FROM \"up\""},
        TableCase{"bigquery_no_default_schema", "snk.bigquery", R"({"tableName":"t","mode":"append"})",
                  "CREATE TABLE IF NOT EXISTS sorbel_dst.\"t\" AS SELECT * FROM \"up\" LIMIT 0; {check snk.bigquery|sorbel_dst.\"t\"|t|||} INSERT INTO sorbel_dst.\"t\" "
                  "SELECT * FROM \"up\""},
        TableCase{"motherduck_merge", "snk.motherduck", R"({"tableName":"t","mode":"merge","conflictColumns":"id"})",
                  "BEGIN TRANSACTION; {keys merge t id} CREATE TABLE IF NOT EXISTS sorbel_dst.\"main\".\"t\" AS SELECT * FROM \"up\" LIMIT 0; "
                  "{check snk.motherduck|sorbel_dst.\"main\".\"t\"|t|id,name,op||} MERGE INTO sorbel_dst.\"main\".\"t\" AS tgt USING \"up\" AS src ON (tgt.\"id\" = src.\"id\") WHEN "
                  "MATCHED THEN UPDATE SET \"name\" = src.\"name\", \"op\" = src.\"op\" WHEN NOT MATCHED THEN INSERT "
                  "(\"id\", \"name\", \"op\") VALUES (src.\"id\", src.\"name\", src.\"op\"); COMMIT"},
        // A publish group already runs inside the run's transaction, which cannot nest.
        TableCase{"ducklake_publish_group_not_wrapped", "snk.ducklake", R"({"tableName":"t","publishGroup":"g"})",
                  "DROP TABLE IF EXISTS sorbel_dst.\"main\".\"t\"; CREATE TABLE sorbel_dst.\"main\".\"t\" AS (SELECT * "
                  "FROM \"up\")"},
        TableCase{"quack_append", "snk.quack", R"({"tableName":"t","mode":"append"})",
                  "CREATE TABLE IF NOT EXISTS sorbel_dst.\"t\" AS SELECT * FROM \"up\" LIMIT 0; {check snk.quack|sorbel_dst.\"t\"|t|||} INSERT INTO sorbel_dst.\"t\" "
                  "SELECT * FROM \"up\""},

        TableCase{"excel", "snk.excel", R"({"path":"/o/it's.xlsx","hasHeader":false})",
                  "COPY (SELECT * FROM \"up\") TO '/o/it''s.xlsx' (FORMAT 'xlsx', HEADER false, USE_TMP_FILE false)"},
        TableCase{"excel_header_not_boolean", "snk.excel", R"({"path":"o.xlsx","hasHeader":"no"})",
                  "COPY (SELECT * FROM \"up\") TO 'o.xlsx' (FORMAT 'xlsx', HEADER true, USE_TMP_FILE false)"},
        TableCase{"excel_remote_left_to_duckdb", "snk.excel", R"({"path":"s3://b/o.xlsx"})",
                  "COPY (SELECT * FROM \"up\") TO 's3://b/o.xlsx' (FORMAT 'xlsx', HEADER true)"},
        TableCase{"spatial_default_geojson", "snk.spatial", R"({"path":"o.geojson","driver":""})",
                  "COPY (SELECT * FROM \"up\") TO 'o.geojson' (FORMAT GDAL, DRIVER 'GeoJSON')"},
        TableCase{"spatial_encoding", "snk.spatial", R"({"path":"o.shp","driver":"ESRI Shapefile","encoding":"UTF-8"})",
                  "COPY (SELECT * FROM \"up\") TO 'o.shp' (FORMAT GDAL, DRIVER 'ESRI Shapefile', LAYER_CREATION_OPTIONS "
                  "'ENCODING=UTF-8')"},
        TableCase{"spatial_geoparquet", "snk.spatial", R"({"path":"o.parquet","driver":"GeoParquet","encoding":"x"})",
                  "COPY (SELECT * FROM \"up\") TO 'o.parquet' (FORMAT PARQUET)"},
        TableCase{"iceberg_rest_append", "snk.iceberg", R"({"catalog":"REST","catalogUri":"http://c","warehouse":"w","namespace":" ns ","table":" t "})",
                  "CREATE SCHEMA IF NOT EXISTS sorbel_dst.\"ns\"; CREATE TABLE IF NOT EXISTS sorbel_dst.\"ns\".\"t\" AS "
                  "SELECT * FROM \"up\" WHERE false; INSERT INTO sorbel_dst.\"ns\".\"t\" BY NAME SELECT * FROM \"up\""},
        TableCase{"iceberg_rest_overwrite", "snk.iceberg", R"({"catalog":"rest","catalogUri":"http://c","warehouse":"w","namespace":"ns","table":"t","mode":"Overwrite"})",
                  "CREATE SCHEMA IF NOT EXISTS sorbel_dst.\"ns\"; BEGIN TRANSACTION; DROP TABLE IF EXISTS "
                  "sorbel_dst.\"ns\".\"t\"; CREATE TABLE sorbel_dst.\"ns\".\"t\" AS SELECT * FROM \"up\"; COMMIT"},
        TableCase{"iceberg_path", "snk.iceberg", R"({"path":" /lake/t "})",
                  "COPY (SELECT * FROM \"up\") TO ' /lake/t ' (FORMAT 'iceberg')"}),
    [](const auto& i) { return std::string(i.param.name); });

struct ErrorCase {
  const char* name;
  const char* id;
  const char* props;
  std::vector<std::string> columns;
  ErrorKind kind;
  const char* message;
};

class SinkSqlErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(SinkSqlErrors, Refuses) {
  const auto& c = GetParam();
  std::vector<Column> schema{column("id", ColumnType::Int32)};
  auto r = table_sink(c.id, c.props, c.columns, schema);
  ASSERT_FALSE(r) << *r;
  EXPECT_EQ(r.error().kind(), c.kind);
  EXPECT_EQ(r.error().message(), c.message);
}

const std::vector<std::string> kCols{"id", "name"};

INSTANTIATE_TEST_SUITE_P(
    Cases, SinkSqlErrors,
    testing::Values(
        ErrorCase{"cloud_avro", "snk.r2", R"({"path":"s3://b/o.avro","format":"avro"})", kCols, ErrorKind::Unsupported,
                  "Cloud sink format 'avro' is not supported (use Parquet, JSON, JSONL, or CSV)"},
        ErrorCase{"cloud_append_would_replace", "snk.s3", R"({"path":"s3://b/o.csv","mode":"append"})", kCols,
                  ErrorKind::Unsupported,
                  "snk.s3: write mode 'append' is not implemented for a file sink - it writes with COPY, which always "
                  "replaces the file. Running this would have REPLACED the existing data rather than adding to it. "
                  "Remove the mode, or write to a database sink, which does implement it."},
        ErrorCase{"excel_error_if_exists", "snk.excel", R"({"path":"o.xlsx","mode":"errorifexists"})", kCols,
                  ErrorKind::Unsupported,
                  "snk.excel: write mode 'errorifexists' is not implemented for a file sink - it writes with COPY, "
                  "which always replaces the file. Running this would have REPLACED the existing data rather than "
                  "refusing. Remove the mode, or write to a database sink, which does implement it."},
        ErrorCase{"postgres_no_table", "snk.postgres", R"({"tableName":""})", kCols, ErrorKind::Config,
                  "snk.postgres: table name is required"},
        ErrorCase{"database_mode_case_matters", "snk.mysql", R"({"tableName":"t","mode":"Overwrite"})", kCols,
                  ErrorKind::Config,
                  "snk.mysql: write mode 'Overwrite' isn't implemented yet (use 'overwrite', 'append', 'truncate', "
                  "'upsert', or 'merge')"},
        ErrorCase{"file_database_unknown_mode", "snk.duckdb", R"({"mode":"replace"})", kCols, ErrorKind::Config,
                  "snk.duckdb: write mode 'replace' isn't supported (use overwrite, append, truncate, upsert, or merge)"},
        ErrorCase{"postgres_merge", "snk.postgres", R"({"tableName":"t","mode":"merge","conflictColumns":"id"})", kCols,
                  ErrorKind::Config,
                  "snk.postgres: 'merge' is only supported for DuckDB-native targets (duckdb, sqlite, motherduck, "
                  "ducklake, quack); use 'upsert' here"},
        ErrorCase{"quack_merge", "snk.quack", R"({"tableName":"t","mode":"merge"})", kCols, ErrorKind::Config,
                  "snk.quack: write mode 'merge' is not supported over the Quack protocol - DuckDB cannot UPDATE, "
                  "DELETE or MERGE a remote Quack table (it is a streaming scan, not a base table). Use 'append' or "
                  "'overwrite', or run the pipeline against the remote database directly instead of through Quack."},
        ErrorCase{"upsert_without_keys", "snk.duckdb", R"({"mode":"upsert","conflictColumns":" , "})", kCols,
                  ErrorKind::Config, "snk.duckdb: upsert needs at least one conflict column"},
        ErrorCase{"merge_without_keys", "snk.sqlite", R"({"mode":"merge"})", kCols, ErrorKind::Config,
                  "snk.sqlite: merge needs at least one conflict (key) column"},
        ErrorCase{"merge_without_columns", "snk.duckdb", R"({"mode":"merge","conflictColumns":"id"})", {},
                  ErrorKind::Config,
                  "snk.duckdb: merge needs to know the input columns - connect the source so its schema is available, "
                  "or use the 'upsert' mode"},
        ErrorCase{"merge_key_is_the_delete_flag", "snk.ducklake",
                  R"({"tableName":"t","mode":"merge","conflictColumns":"name","deleteColumn":"name"})", kCols,
                  ErrorKind::Config, "snk.ducklake: merge key column 'name' is not among the input columns"},
        ErrorCase{"dead_letter_without_path", "snk.duckdb", R"({"validateBeforeInsert":true,"deadLetterPath":" "})",
                  kCols, ErrorKind::Config, "validate-before-insert needs a dead-letter path to write rejected rows to"},
        ErrorCase{"iceberg_rest_missing_warehouse", "snk.iceberg", R"({"catalog":"rest","catalogUri":"u","warehouse":" "})",
                  kCols, ErrorKind::Config, "Iceberg REST catalog: warehouse required"},
        ErrorCase{"iceberg_rest_bad_mode", "snk.iceberg",
                  R"({"catalog":"rest","catalogUri":"u","warehouse":"w","namespace":"n","table":"t","mode":"MERGE"})",
                  kCols, ErrorKind::Config, "Iceberg sink: mode 'merge' is not one of append, overwrite"},
        ErrorCase{"iceberg_no_path", "snk.iceberg", R"({"path":"  "})", kCols, ErrorKind::Config,
                  "Iceberg sink: path required (the table directory), or set catalog to rest"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(SinkHelpers, QualifiedTableNames) {
  EXPECT_EQ(qualified_table_name("sorbel_dst", "snk.mysql", std::nullopt, "t"), "sorbel_dst.\"t\"");
  EXPECT_EQ(qualified_table_name("sorbel_dst", "snk.postgres", "s", "t"), "sorbel_dst.\"s\".\"t\"");
  EXPECT_EQ(qualified_table_name("a", "snk.redshift", std::nullopt, "t\""), "a.\"public\".\"t\"\"\"");
  EXPECT_EQ(qualified_table_name("a", "snk.synapse", std::nullopt, "t"), "a.\"dbo\".\"t\"");
  EXPECT_EQ(qualified_table_name("a", "src.ducklake", std::nullopt, "t"), "a.\"main\".\"t\"");
}

TEST(SinkHelpers, MergeOfKeyOnlyHasNoUpdate) {
  auto sql = build_merge_sql("snk.duckdb", "T", "S", Json::parse(R"({"conflictColumns":["id"]})"), {"id"});
  ASSERT_TRUE(sql);
  EXPECT_EQ(*sql, "MERGE INTO T AS tgt USING S AS src ON (tgt.\"id\" = src.\"id\") WHEN NOT MATCHED THEN INSERT "
                  "(\"id\") VALUES (src.\"id\")");
}

TEST(SinkHelpers, UpsertReaders) {
  auto none = upsert_conflict_columns(Json::parse(R"({"mode":"Upsert"})"), "snk.x");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto keys = upsert_conflict_columns(Json::parse(R"({"mode":"upsert","conflictColumns":"a, b"})"), "snk.x");
  ASSERT_TRUE(keys);
  EXPECT_EQ(*keys, (std::vector<std::string>{"a", "b"}));
  auto missing = upsert_conflict_columns(Json::parse(R"({"mode":"upsert"})"), "snk.x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "snk.x: mode \"upsert\" needs conflictColumns - the column(s) identifying an existing row, e.g. "
            "conflictColumns: [\"id\"]. Without them the write would insert every row again on each run.");
  EXPECT_EQ(upsert_delete_column(Json::parse(R"({"mode":"upsert","deleteColumn":"op"})")), "op");
  EXPECT_EQ(upsert_delete_column(Json::parse(R"({"mode":"append","deleteColumn":"op"})")), std::nullopt);
  EXPECT_EQ(upsert_delete_value(Json::parse(R"({"deleteValue":""})")), "delete");
  EXPECT_EQ(upsert_delete_value(Json::parse(R"({"deleteValue":"D"})")), "D");
}

TEST(SinkHelpers, IcebergRestTarget) {
  EXPECT_TRUE(is_iceberg_rest_catalog(Json::parse(R"({"catalog":"Rest"})")));
  EXPECT_FALSE(is_iceberg_rest_catalog(Json::parse(R"({"catalog":" rest"})")));
  struct Case { const char* props; const char* error; };
  for (const auto& c : std::vector<Case>{{R"({})", "Iceberg REST catalog: catalogUri required"},
                                         {R"({"catalogUri":"u","warehouse":"w"})", "Iceberg REST catalog: namespace required"},
                                         {R"({"catalogUri":"u","warehouse":"w","namespace":"n","table":5})",
                                          "Iceberg REST catalog: table required"}}) {
    auto t = iceberg_rest_target(Json::parse(c.props));
    ASSERT_FALSE(t) << c.props;
    EXPECT_EQ(t.error(), c.error);
  }
}

TEST(SinkHelpers, DeadLetterSplit) {
  std::vector<Column> schema{column("id", ColumnType::Int32), column("name", ColumnType::String)};
  auto props = Json::parse(
      R"({"tableName":"t","mode":"append","validateBeforeInsert":true,"deadLetterPath":"C:\\dl\\bad.csv","deadLetterFormat":"CSV"})");
  auto sql = build_sink_sql("snk.postgres", props, "up", {}, schema);
  ASSERT_TRUE(sql) << sql.error().display();
  std::string condition = *declared_column_reject_condition(schema[0]);
  EXPECT_EQ(*sql,
            "CREATE OR REPLACE TEMP VIEW \"up__dlq_stg\" AS SELECT *, (" + condition +
                ") AS __dlq_bad FROM \"up\"; COPY (SELECT * EXCLUDE (__dlq_bad), CURRENT_TIMESTAMP AS __rejected_at "
                "FROM \"up__dlq_stg\" WHERE __dlq_bad) TO 'C:/dl/bad.csv' (FORMAT CSV, HEADER, USE_TMP_FILE false); CREATE OR REPLACE "
                "TEMP VIEW \"up__dlq_ok\" AS SELECT * EXCLUDE (__dlq_bad) FROM \"up__dlq_stg\" WHERE NOT __dlq_bad; "
                "CREATE TABLE IF NOT EXISTS sorbel_dst.\"public\".\"t\" AS SELECT * FROM \"up__dlq_ok\" LIMIT 0; " +
                column_write_check_sql(ColumnWriteCheckSql{"up__dlq_ok", "sorbel_dst.\"public\".\"t\"", "t", "snk.postgres"}) +
                "INSERT INTO sorbel_dst.\"public\".\"t\" SELECT * FROM \"up__dlq_ok\"");
  struct Case { const char* props; std::vector<Column> schema; };
  for (const auto& c : std::vector<Case>{{R"({"validateBeforeInsert":true})", {}},
                                         {R"({"validateBeforeInsert":"true"})", schema},
                                         {R"({"validateBeforeInsert":true})", {column("name", ColumnType::String)}}}) {
    auto split = dead_letter_split_sql(Json::parse(c.props), c.schema, "up");
    ASSERT_TRUE(split) << c.props;
    EXPECT_EQ(split->relation, "up");
    EXPECT_EQ(split->prefix, "");
  }
  auto json = dead_letter_split_sql(Json::parse(R"({"validateBeforeInsert":true,"deadLetterPath":"d","deadLetterFormat":"JSON"})"),
                                    schema, "up");
  ASSERT_TRUE(json);
  EXPECT_NE(json->prefix.find("TO 'd' (FORMAT JSON, USE_TMP_FILE false);"), std::string::npos) << json->prefix;
  EXPECT_EQ(json->file, "d");
  auto other = dead_letter_split_sql(Json::parse(R"({"validateBeforeInsert":true,"deadLetterPath":"d","deadLetterFormat":"avro"})"),
                                     schema, "up");
  ASSERT_TRUE(other);
  EXPECT_NE(other->prefix.find("TO 'd' (FORMAT PARQUET, COMPRESSION 'ZSTD', USE_TMP_FILE false);"), std::string::npos)
      << other->prefix;
}

// A database sink's only file is the dead-letter file of the rows that fail its declared
// types: named as its COPY names it (slashes forward), and only when rows are diverted at all.
TEST(FileSinkLocalTarget, DeadLetterFileOfADatabaseSink) {
  const std::vector<Column> schema{column("id", ColumnType::Int32)};
  struct Case { const char* id; const char* props; std::vector<Column> schema; std::optional<std::string> local; };
  for (const auto& c : std::vector<Case>{
           {"snk.postgres", R"({"tableName":"t","validateBeforeInsert":true,"deadLetterPath":"d\\bad.csv","deadLetterFormat":"csv"})",
            schema, "d/bad.csv"},
           {"snk.duckdb", R"({"validateBeforeInsert":true,"deadLetterPath":"/d/it's.parquet"})", schema, "/d/it's.parquet"},
           {"snk.postgres", R"({"tableName":"t","validateBeforeInsert":true,"deadLetterPath":"s3://b/bad.csv"})", schema,
            std::nullopt},
           {"snk.postgres", R"({"tableName":"t","validateBeforeInsert":true,"deadLetterPath":"bad.csv"})",
            std::vector<Column>{}, std::nullopt},
           {"snk.postgres", R"({"tableName":"t","validateBeforeInsert":false,"deadLetterPath":"bad.csv"})", schema,
            std::nullopt},
           {"snk.postgres", R"({"tableName":"t","validateBeforeInsert":true})", schema, std::nullopt}}) {
    const Json props = Json::parse(c.props);
    EXPECT_EQ(sink_local_target(c.id, props, c.schema), c.local) << c.id << " " << c.props;
    auto sql = build_sink_sql(c.id, props, "up", {"id"}, c.schema);
    if (!sql) continue;  // no dead-letter path: the sink itself is refused
    if (c.local) {
      std::string literal = "TO '" + *c.local + "'";
      if (auto q = literal.find("it's"); q != std::string::npos) literal.insert(q + 3, "'");
      EXPECT_NE(sql->find(literal), std::string::npos) << *sql;
      const bool partitioned = props.contains("partitionBy") && !props["partitionBy"].empty() &&
                               std::string_view(c.id) != "snk.jsonl";
      EXPECT_EQ(sink_local_file_set(c.id, props).has_value(), partitioned) << c.id << " " << c.props;
      if (!partitioned) { EXPECT_NE(sql->find("USE_TMP_FILE false"), std::string::npos) << *sql; }
    } else {
      EXPECT_EQ(sql->find("USE_TMP_FILE"), std::string::npos) << *sql;
    }
  }
}

// Runs one write of `rows` (a VALUES list of (id, name)) into table t of the DuckDB file.
testing_util::CliRun write_duckdb_file(const testing_util::TempDir& dir, const std::string& db,
                                       const std::string& rows, const std::string& sink_sql) {
  return testing_util::run_duckdb_script(
      dir, "ATTACH '" + db + "' AS sorbel_dst;\nCREATE TABLE up AS SELECT * FROM (VALUES " + rows +
               ") v(id, name);\n" + sink_sql + ";\nDETACH sorbel_dst;\n");
}

std::string table_rows(const testing_util::TempDir& dir, const std::string& db) {
  return testing_util::run_duckdb_script(dir, "ATTACH '" + db + "' AS d (READ_ONLY);\nSELECT id, name FROM d.t ORDER BY id, name;\n")
      .out;
}

// Every write mode of a DuckDB-file sink, run with the same rows twice and then with changed
// rows: replacing modes keep the last rows, append keeps all, upsert and merge one row per key.
TEST(DuckDbFileSinkRun, EachWriteMode) {
  SKIP_WITHOUT_DUCKDB();
  struct Case { const char* mode; const char* expected; };
  const std::string a = "{\"id\":1,\"name\":\"a\"}", b = "{\"id\":2,\"name\":\"b\"}", B = "{\"id\":2,\"name\":\"B\"}",
                    c = "{\"id\":3,\"name\":\"c\"}";
  const std::string upserted = "[" + a + ",\n" + B + ",\n" + c + "]\n";
  const std::string last = "[" + B + ",\n" + c + "]\n";
  const std::string all = "[" + a + ",\n" + a + ",\n" + B + ",\n" + b + ",\n" + b + ",\n" + c + "]\n";
  for (const auto& cs : std::vector<Case>{{"overwrite", last.c_str()}, {"append", all.c_str()},
                                          {"truncate", last.c_str()}, {"upsert", upserted.c_str()},
                                          {"merge", upserted.c_str()}}) {
    testing_util::TempDir dir;
    std::string db = dir.file("w.duckdb");
    std::string props = std::string(R"({"tableName":"t","conflictColumns":"id","mode":")") + cs.mode + "\"}";
    auto sql = build_sink_sql("snk.duckdb", Json::parse(props), "up", {"id", "name"}, {});
    ASSERT_TRUE(sql) << sql.error().display();
    for (const char* rows : {"(1, 'a'), (2, 'b')", "(1, 'a'), (2, 'b')", "(2, 'B'), (3, 'c')"}) {
      auto run = write_duckdb_file(dir, db, rows, *sql);
      ASSERT_EQ(run.exit_code, 0) << cs.mode << ": " << run.err << "\n" << *sql;
    }
    EXPECT_EQ(table_rows(dir, db), cs.expected) << cs.mode;
  }
}

// A write that fails after its first statement (the upstream view raises while it is read)
// leaves the table as it was in every mode that deletes before it inserts.
TEST(DuckDbFileSinkRun, FailedReplaceKeepsTheOldRows) {
  SKIP_WITHOUT_DUCKDB();
  for (const char* mode : {"overwrite", "truncate", "upsert", "merge"}) {
    testing_util::TempDir dir;
    std::string db = dir.file("w.duckdb");
    std::string props = std::string(R"({"tableName":"t","conflictColumns":"id","mode":")") + mode + "\"}";
    auto sql = build_sink_sql("snk.duckdb", Json::parse(props), "up", {"id", "name"}, {});
    ASSERT_TRUE(sql);
    ASSERT_EQ(write_duckdb_file(dir, db, "(1, 'a'), (2, 'b')", *sql).exit_code, 0) << mode;
    auto failing = testing_util::run_duckdb_script(
        dir, "ATTACH '" + db + "' AS sorbel_dst;\nCREATE TABLE base AS SELECT * FROM (VALUES (1, 'x'), (2, 'y')) v(id, name);\n"
             "CREATE VIEW up AS SELECT id, CASE WHEN id = 2 THEN error('boom') ELSE name END AS name FROM base;\n" +
                 *sql + ";\n");
    EXPECT_NE(failing.exit_code, 0) << mode;
    EXPECT_NE(failing.err.find("boom"), std::string::npos) << mode << ": " << failing.err;
    EXPECT_EQ(table_rows(dir, db), "[{\"id\":1,\"name\":\"a\"},\n{\"id\":2,\"name\":\"b\"}]\n") << mode;
  }
}

// Upsert and merge with a delete flag: flagged rows remove their key and the flag column is
// not written.
TEST(DuckDbFileSinkRun, DeleteFlagRemovesRows) {
  SKIP_WITHOUT_DUCKDB();
  for (const char* mode : {"upsert", "merge"}) {
    testing_util::TempDir dir;
    std::string db = dir.file("w.duckdb");
    std::string props = std::string(R"({"tableName":"t","conflictColumns":"id","deleteColumn":"op","mode":")") + mode + "\"}";
    auto sql = build_sink_sql("snk.duckdb", Json::parse(props), "up", {"id", "name", "op"}, {});
    ASSERT_TRUE(sql);
    for (const char* rows : {"(1, 'a', 'u'), (2, 'b', 'u')", "(1, 'a', 'delete'), (3, 'c', 'u')"}) {
      auto run = testing_util::run_duckdb_script(
          dir, "ATTACH '" + db + "' AS sorbel_dst;\nCREATE TABLE up AS SELECT * FROM (VALUES " + rows +
                   ") v(id, name, op);\n" + *sql + ";\n");
      ASSERT_EQ(run.exit_code, 0) << mode << ": " << run.err;
    }
    auto run = testing_util::run_duckdb_script(dir, "ATTACH '" + db + "' AS d (READ_ONLY);\nSELECT * FROM d.t ORDER BY id;\n");
    EXPECT_EQ(run.out, "[{\"id\":2,\"name\":\"b\"},\n{\"id\":3,\"name\":\"c\"}]\n") << mode;
  }
}

// Rows whose text does not convert to the declared type go to the dead-letter file; the rest
// reach the table.
TEST(DuckDbFileSinkRun, DeadLetterSplitDivertsBadRows) {
  SKIP_WITHOUT_DUCKDB();
  testing_util::TempDir dir;
  std::string db = dir.file("w.duckdb"), bad = dir.file("bad.csv");
  Json props = Json::parse(R"({"tableName":"t","validateBeforeInsert":true,"deadLetterFormat":"csv"})");
  props["deadLetterPath"] = bad;
  auto sql = build_sink_sql("snk.duckdb", props, "up", {}, {column("id", ColumnType::Int32), column("name")});
  ASSERT_TRUE(sql) << sql.error().display();
  auto run = testing_util::run_duckdb_script(
      dir, "ATTACH '" + db + "' AS sorbel_dst;\nCREATE TABLE up AS SELECT * FROM (VALUES ('1', 'a'), ('x', 'b'), "
           "('', 'c')) v(id, name);\n" + *sql + ";\nSELECT id, name FROM read_csv('" + bad +
               "', all_varchar = true);\n");
  ASSERT_EQ(run.exit_code, 0) << run.err << "\n" << *sql;
  // The sink's CHECKPOINT prints its empty result first.
  EXPECT_EQ(run.out, "[]\n[{\"id\":\"x\",\"name\":\"b\"}]\n");
  EXPECT_EQ(table_rows(dir, db), "[{\"id\":\"\",\"name\":\"c\"},\n{\"id\":\"1\",\"name\":\"a\"}]\n");
}

// Overwrite replaces an existing file; a refused mode leaves nothing to run.
TEST(FileSinkRun, OverwriteReplacesTheFile) {
  SKIP_WITHOUT_DUCKDB();
  testing_util::TempDir dir;
  std::string path = dir.file("o.csv");
  std::ofstream(path) << "old\n1\n";
  for (const char* mode : {"", R"(,"mode":"overwrite")", R"(,"mode":" OVERWRITE ")"}) {
    auto sql = sink("snk.csv", ("{\"path\":" + Json(path).dump() + mode + "}").c_str());
    ASSERT_TRUE(sql) << mode;
    auto run = testing_util::run_duckdb_script(dir, "CREATE TABLE up AS SELECT 7 AS v;\n" + *sql + ";\n");
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(testing_util::read_text(path), "v\n7\n") << mode;
    std::ofstream(path) << "old\n1\n";
  }
  for (const char* mode : {"append", "errorifexists", "ignore"}) {
    auto refused = sink("snk.csv", ("{\"path\":" + Json(path).dump() + ",\"mode\":\"" + mode + "\"}").c_str());
    ASSERT_FALSE(refused) << mode;
    EXPECT_EQ(refused.error().kind(), ErrorKind::Unsupported);
  }
}

}  // namespace
}  // namespace sorbel
