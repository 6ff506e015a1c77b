#include "engine/readers/sink_sql.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/readers/duckdb_cli_util.h"

namespace sorbel {
namespace {

Result<std::string> sink(const char* id, const char* props, const char* relation = "up") {
  return build_sink_sql(id, Json::parse(props), relation, {}, {});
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
  EXPECT_EQ(*r, GetParam().sql);
}

const char* kGuard =
    "SELECT * FROM \"up\" WHERE CASE WHEN (SELECT approx_count_distinct(\"day\") FROM \"up\") > {} THEN "
    "error('Partition guard: partitioning by (day) would create more than {} files (one per distinct value "
    "combination), which is almost always unintended and very slow. Remove the Partition by columns to "
    "write a single file, partition by a lower-cardinality column, or set Max partitions to 0 to allow "
    "it.') ELSE TRUE END";

std::string guard(int limit) {
  std::string g = kGuard;
  for (int i = 0; i < 2; ++i) g.replace(g.find("{}"), 2, std::to_string(limit));
  return g;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FileSinkSql,
    testing::Values(
        SinkCase{"csv_defaults", "snk.csv", R"({"path":"/o/it's.csv"})",
                 "COPY (SELECT * FROM \"up\") TO '/o/it''s.csv' (FORMAT CSV, HEADER true, DELIM ',', "
                 "USE_TMP_FILE true)"},
        SinkCase{"csv_header_null", "snk.csv",
                 R"({"path":"o.csv","hasHeader":true,"writeHeader":false,"delimiter":"|","nullValue":"\\N","mode":" Overwrite "})",
                 "COPY (SELECT * FROM \"up\") TO 'o.csv' (FORMAT CSV, HEADER false, DELIM '|', NULLSTR "
                 "'\\N', USE_TMP_FILE true)"},
        SinkCase{"csv_header_not_boolean", "snk.csv", R"({"path":"o.csv","writeHeader":"no"})",
                 "COPY (SELECT * FROM \"up\") TO 'o.csv' (FORMAT CSV, HEADER true, DELIM ',', USE_TMP_FILE true)"},
        SinkCase{"tsv_forces_tab", "snk.tsv", R"({"path":"o.tsv","delimiter":";"})",
                 "COPY (SELECT * FROM \"up\") TO 'o.tsv' (FORMAT CSV, HEADER true, DELIM '\t', USE_TMP_FILE true)"},
        SinkCase{"parquet_defaults", "snk.parquet", R"({"path":"o.parquet"})",
                 "COPY (SELECT * FROM \"up\") TO 'o.parquet' (FORMAT PARQUET, COMPRESSION 'ZSTD', USE_TMP_FILE true)"},
        SinkCase{"parquet_options", "snk.parquet",
                 R"({"path":"o.parquet","compression":" zstd ","compressionLevel":" 9 ","parquetVersion":"V2","rowGroupSize":"5000"})",
                 "COPY (SELECT * FROM \"up\") TO 'o.parquet' (FORMAT PARQUET, COMPRESSION 'zstd', "
                 "COMPRESSION_LEVEL 9, PARQUET_VERSION V2, ROW_GROUP_SIZE 5000, USE_TMP_FILE true)"},
        SinkCase{"parquet_none_and_level_ignored", "snk.parquet",
                 R"({"path":"o.parquet","compression":"None","compressionLevel":3,"rowGroupSize":0,"parquetVersion":"1"})",
                 "COPY (SELECT * FROM \"up\") TO 'o.parquet' (FORMAT PARQUET, COMPRESSION 'UNCOMPRESSED', USE_TMP_FILE true)"},
        SinkCase{"parquet_snappy_as_written", "snk.parquet", R"({"path":"o.parquet","compression":"snappy"})",
                 "COPY (SELECT * FROM \"up\") TO 'o.parquet' (FORMAT PARQUET, COMPRESSION 'snappy', USE_TMP_FILE true)"},
        SinkCase{"parquet_hilbert", "snk.parquet", R"({"path":"o.parquet","hilbertColumn":" geom "})",
                 "INSTALL spatial; LOAD spatial; COPY (SELECT * FROM (SELECT * FROM \"up\") ORDER BY "
                 "ST_Hilbert(\"geom\", (SELECT ST_Extent(ST_Extent_Agg(\"geom\")) FROM \"up\"))) TO "
                 "'o.parquet' (FORMAT PARQUET, COMPRESSION 'ZSTD', USE_TMP_FILE true)"},
        SinkCase{"json_lines", "snk.json", R"({"path":"o.json"})",
                 "COPY (SELECT * FROM \"up\") TO 'o.json' (FORMAT JSON, ARRAY false, USE_TMP_FILE true)"},
        SinkCase{"json_array", "snk.jsonl", R"({"path":"o.json","format":"ARRAY"})",
                 "COPY (SELECT * FROM \"up\") TO 'o.json' (FORMAT JSON, ARRAY true, USE_TMP_FILE true)"},
        SinkCase{"remote_partial_target", "snk.parquet", R"({"path":"s3://b/o.parquet"})",
                 "COPY (SELECT * FROM \"up\") TO 's3://b/o.parquet.sorbel-partial' (FORMAT PARQUET, "
                 "COMPRESSION 'ZSTD', USE_TMP_FILE true)"},
        SinkCase{"remote_wildcard_direct", "snk.json", R"({"path":"s3://b/o*.json"})",
                 "COPY (SELECT * FROM \"up\") TO 's3://b/o*.json' (FORMAT JSON, ARRAY false, USE_TMP_FILE true)"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(FileSinkSqlPartitions, GuardAndOptions) {
  auto one = sink("snk.csv", R"({"path":"o","partitionBy":["day"]})");
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, "COPY (" + guard(10000) +
                      ") TO 'o' (FORMAT CSV, HEADER true, DELIM ',', PARTITION_BY (\"day\"), OVERWRITE_OR_IGNORE)");
  EXPECT_NE(sink("snk.parquet", R"({"path":"o","partitionBy":["day"],"maxPartitions":" 50 "})")->find(guard(50)),
            std::string::npos);
  struct Case { const char* max; int limit; };
  for (const auto& c : std::vector<Case>{{"\"abc\"", 10000}, {"-5", 10000}, {"12", 12}, {"true", 10000}}) {
    std::string props = std::string(R"({"partitionBy":["day"],"maxPartitions":)") + c.max + "}";
    EXPECT_EQ(partition_guard_sql(Json::parse(props), "up", {"day"}), guard(c.limit)) << c.max;
  }
  EXPECT_EQ(partition_guard_sql(Json::parse(R"({"maxPartitions":"0"})"), "up", {"day"}), "SELECT * FROM \"up\"");
  EXPECT_EQ(partition_guard_sql(Json::parse(R"({"maxPartitions":3})"), "up", {"a", "b\""}),
            "SELECT * FROM \"up\" WHERE CASE WHEN (SELECT approx_count_distinct(concat_ws(chr(31), "
            "\"a\"::VARCHAR, \"b\"\"\"::VARCHAR)) FROM \"up\") > 3 THEN error('Partition guard: partitioning "
            "by (a, b\") would create more than 3 files (one per distinct value combination), which is "
            "almost always unintended and very slow. Remove the Partition by columns to write a single file, "
            "partition by a lower-cardinality column, or set Max partitions to 0 to allow it.') ELSE TRUE END");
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

TEST(SinkSqlDispatch, UnknownAndPendingSinks) {
  auto unknown = sink("snk.nosuch", "{}");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), ErrorKind::Unsupported);
  EXPECT_EQ(unknown.error().message(), "Sink 'snk.nosuch' is not yet implemented");
  auto pending = sink("snk.postgres", R"({"tableName":"t"})");
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error().display(), "unsupported: snk.postgres is not available in this build yet");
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

// A failing COPY leaves the file it would have replaced untouched.
TEST(FileSinkRun, FailedWriteKeepsTheOldFile) {
  SKIP_WITHOUT_DUCKDB();
  testing_util::TempDir dir;
  std::string path = dir.file("o.csv");
  std::ofstream(path) << "old\n1\n";
  auto sql = sink("snk.csv", ("{\"path\":" + Json(path).dump() + "}").c_str());
  ASSERT_TRUE(sql);
  auto run = testing_util::run_duckdb_script(
      dir, "CREATE TABLE base AS SELECT range AS i FROM range(200000);\n"
           "CREATE VIEW up AS SELECT i, CASE WHEN i = 199999 THEN error('boom') ELSE i END AS v FROM base;\n" +
               *sql + ";\n");
  EXPECT_NE(run.exit_code, 0);
  EXPECT_EQ(testing_util::read_text(path), "old\n1\n");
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

}  // namespace
}  // namespace sorbel
