/*
 * Checks the SQL that turns a reader's JSON properties into a DuckDB query for parquet, JSON,
 * avro, spatial, Hugging Face, inline and file-list sources. A table of cases and two plain tests
 * compare the SQL as text; DuckDB is not needed for them. The FileReaderRun tests then write real
 * files into a temp folder, build the SQL with the same functions and run it through the duckdb
 * program, which shows that the text also means what it should.
 */
#include "engine/readers/file_readers.h"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/readers/reader_run_util.h"
#include "tests/support/json_literal.h"

namespace sorbel {
namespace {

using testing_util::query_rows;
using testing_util::TempDir;

using testing_util::J;

// One builder call and the exact SQL it must return. The comparison covers the whole string, so
// the order of the options counts too.
struct ReadCase {
  const char* name;
  // A plain function pointer, which fits builders that return a string. build_filelist_sql can
  // return an error instead of SQL, so it has a test of its own.
  std::string (*build)(const Json&);
  // JSON text, parsed when the test runs.
  const char* props;
  const char* sql;
};

class FileReaderSql : public testing::TestWithParam<ReadCase> {};

TEST_P(FileReaderSql, Builds) { EXPECT_EQ(GetParam().build(J(GetParam().props)), GetParam().sql); }

// Quotes are doubled by context: `it's` becomes `it''s` in a text literal and `na"me` becomes
// `na""me` in a column name. A sampleSize is taken when it is a nonzero whole number, also as text
// ("200") or negative (-5); 0, 1.5 and "abc" fall back to -1. Empty pieces of a records path are
// dropped, so ".data..items " gives "data"."items". A format without a DuckDB counterpart, such as
// "xml", adds no option. An inline rowCount of 0 still yields one row.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileReaderSql,
    testing::Values(
        ReadCase{"parquet_columns", build_parquet_read_sql, R"({"path":"d/it's.parquet","columns":" id, na\"me "})",
                 "SELECT \"id\", \"na\"\"me\" FROM read_parquet('d/it''s.parquet')"},
        ReadCase{"parquet_blank_columns", build_parquet_read_sql, R"({"path":"a.pq","columns":"   "})",
                 "SELECT * FROM read_parquet('a.pq')"},
        ReadCase{"parquet_blank_piece_skipped", build_parquet_read_sql, R"({"path":"a","columns":"a,,b,"})",
                 "SELECT \"a\", \"b\" FROM read_parquet('a')"},
        ReadCase{"parquet_no_path", build_parquet_read_sql, "{}", "SELECT * FROM read_parquet('')"},
        ReadCase{"json_plain", build_json_read_sql, R"({"path":"/nope/x.json"})",
                 "SELECT * FROM read_json_auto('/nope/x.json', maximum_object_size=104857600, sample_size=-1)"},
        ReadCase{"json_object_format", build_json_read_sql,
                 R"({"path":"x","format":" Object ","ignoreErrors":true,"sampleSize":"200"})",
                 "SELECT * FROM read_json_auto('x', maximum_object_size=104857600, format='unstructured', "
                 "ignore_errors=true, sample_size=200)"},
        ReadCase{"jsonl_negative_sample", build_json_read_sql, R"({"path":"x","format":"NDJSON","sampleSize":-5})",
                 "SELECT * FROM read_json_auto('x', maximum_object_size=104857600, format='newline_delimited', "
                 "sample_size=-5)"},
        ReadCase{"xml_format_no_option", build_json_read_sql, R"({"path":"x","format":"xml","sampleSize":1.5})",
                 "SELECT * FROM read_json_auto('x', maximum_object_size=104857600, sample_size=-1)"},
        ReadCase{"sample_zero", build_json_read_sql, R"({"path":"x","format":"array","sampleSize":0})",
                 "SELECT * FROM read_json_auto('x', maximum_object_size=104857600, format='array', sample_size=-1)"},
        ReadCase{"sample_text_abc", build_json_read_sql, R"({"path":"x","format":"json","sampleSize":"abc"})",
                 "SELECT * FROM read_json_auto('x', maximum_object_size=104857600, sample_size=-1)"},
        ReadCase{"records_flatten", build_json_read_sql, R"({"path":"x","format":"json","recordsPath":".data..items "})",
                 "SELECT unnest(\"data\".\"items\", recursive := true) FROM read_json_auto('x', "
                 "maximum_object_size=104857600, sample_size=-1)"},
        ReadCase{"record_path_alt_keep_parent", build_json_read_sql,
                 R"({"path":"x","format":"json","recordPath":"rows","keepParentNames":true})",
                 "SELECT unnest(\"rows\", recursive := true, keep_parent_names := true) FROM read_json_auto('x', "
                 "maximum_object_size=104857600, sample_size=-1)"},
        ReadCase{"records_no_flatten", build_json_read_sql,
                 R"({"path":"x","format":"json","recordsPath":"data.items","flatten":false})",
                 "SELECT unnest(r) FROM (SELECT unnest(\"data\".\"items\") AS r FROM read_json_auto('x', "
                 "maximum_object_size=104857600, sample_size=-1))"},
        ReadCase{"flatten_without_records", build_json_read_sql, R"({"path":"x","format":"json","flatten":true})",
                 "SELECT unnest(t, recursive := true) FROM read_json_auto('x', maximum_object_size=104857600, "
                 "sample_size=-1) t"},
        ReadCase{"avro", build_avro_read_sql, R"({"path":"a'.avro"})", "SELECT * FROM read_avro('a''.avro')"},
        ReadCase{"spatial_geoparquet", build_spatial_read_sql, R"({"path":"s3://bucket/a.GeoParquet?versionId=1"})",
                 "SELECT * FROM read_parquet('s3://bucket/a.GeoParquet?versionId=1')"},
        ReadCase{"spatial_shapefile", build_spatial_read_sql, R"({"path":"roads.shp"})",
                 "SELECT * FROM ST_Read('roads.shp')"},
        ReadCase{"gdb_layer", build_gdb_read_sql, R"({"path":"a.gdb","layer":"ro'ads"})",
                 "SELECT * FROM ST_Read('a.gdb', layer='ro''ads')"},
        ReadCase{"gdb_blank_layer", build_gdb_read_sql, R"({"path":"a.gdb","layer":" "})",
                 "SELECT * FROM ST_Read('a.gdb')"},
        ReadCase{"hf_repo_forms", build_hf_read_sql, R"({"repo":"hf://datasets/org/set/","path":"/data/train.parquet"})",
                 "SELECT * FROM 'hf://datasets/org/set/data/train.parquet'"},
        ReadCase{"hf_revision", build_hf_read_sql, R"({"repo":" org/set ","path":"a.csv","revision":" v1 "})",
                 "SELECT * FROM 'hf://datasets/org/set@v1/a.csv'"},
        ReadCase{"inline_empty", build_inline_source_sql, "{}", "SELECT NULL WHERE false"},
        ReadCase{"inline_row_count_zero", build_inline_source_sql, R"({"columns":{" a ":" x ","b":5},"rowCount":0})",
                 "SELECT 'x' AS \"a\", '5' AS \"b\" FROM range(1)"},
        ReadCase{"inline_values_are_text", build_inline_source_sql,
                 R"({"columns":[{"key":"q","value":"1'); DROP TABLE t; --"}],"rowCount":3})",
                 "SELECT '1''); DROP TABLE t; --' AS \"q\" FROM range(3)"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(FileListSql, Forms) {
  // The path is trimmed and its quote doubled. A single path goes through glob too, so that a file
  // that does not exist gives no rows instead of an error.
  EXPECT_EQ(build_filelist_sql(J(R"({"path":" /d/it's.csv "})")),
            "SELECT file, parse_filename(file) AS filename FROM glob('/d/it''s.csv')");
  EXPECT_EQ(build_filelist_sql(J(R"({"directory":"C:\\data\\","pattern":"*.csv"})")),
            "SELECT file, parse_filename(file) AS filename FROM glob('C:\\data/*.csv')");
  EXPECT_EQ(build_filelist_sql(J(R"({"directory":"C:\\data\\","pattern":"*.csv","recursive":true})")),
            "SELECT file, parse_filename(file) AS filename FROM glob('C:\\data/**/*.csv')");
  // A blank path counts as not set, so the folder is used. Both slashes of "d//" go, and an empty
  // pattern means `*`.
  EXPECT_EQ(build_filelist_sql(J(R"({"path":"  ","directory":"d//","pattern":""})")),
            "SELECT file, parse_filename(file) AS filename FROM glob('d/*')");
  // With neither a path nor a folder there is nothing to list, and the builder returns an error in
  // place of SQL.
  EXPECT_EQ(build_filelist_sql(J(R"({"directory":"  "})")),
            std::unexpected(std::string("File list: set a folder to list, or a single file path")));
}

// Without an explicit format the builder looks into the local file. An array as the first thing in
// it gets format='array', so this test needs files that really exist.
TEST(JsonFormatSniff, ArrayFilesGetTheArrayFormat) {
  TempDir dir;
  // Space, newline and tab stand before the bracket, since the probe has to skip white space to
  // find the first real character.
  std::ofstream(dir.file("arr.json")) << " \n\t [{\"a\":1}]";
  std::ofstream(dir.file("obj.json")) << "{\"a\":1}";
  std::string arr = dir.file("arr.json");
  // The probed format comes after sample_size, while an explicitly given format comes before it.
  auto expected = "SELECT * FROM read_json_auto('" + arr + "', maximum_object_size=104857600, sample_size=-1, format='array')";
  EXPECT_EQ(build_json_read_sql(Json{{"path", arr}}), expected);
  // "auto" is trimmed and compared without regard to case, and acts as if no format were given.
  EXPECT_EQ(build_json_read_sql(Json{{"path", arr}, {"format", " AUTO "}}), expected);
  // An explicit shape skips the probe.
  EXPECT_EQ(build_json_read_sql(Json{{"path", arr}, {"format", "object"}}),
            "SELECT * FROM read_json_auto('" + arr + "', maximum_object_size=104857600, format='unstructured', sample_size=-1)");
  // A file that starts with an object gets no format option, and DuckDB detects the layout itself.
  EXPECT_EQ(build_json_read_sql(Json{{"path", dir.file("obj.json")}}),
            "SELECT * FROM read_json_auto('" + dir.file("obj.json") + "', maximum_object_size=104857600, sample_size=-1)");
}

class FileReaderRun : public testing::Test {
 protected:
  // A skip raised in SetUp keeps the test body from running, so no test of this fixture has to
  // check for the program.
  void SetUp() override { SKIP_WITHOUT_DUCKDB(); }
  // GoogleTest makes a new fixture object for each test, so each one starts with an empty folder
  // and shares no files with the others.
  TempDir dir_;
};

TEST_F(FileReaderRun, ParquetColumnsArePushedDown) {
  // The same file under two spellings: the raw name goes into the properties, where the builder
  // does the escaping, and the doubled quote goes into the COPY statement written by hand below.
  std::string file = dir_.file("t'1.parquet");
  std::string escaped = dir_.file("t''1.parquet");
  auto made = testing_util::run_duckdb_script(
      dir_, "COPY (SELECT 1 AS id, 'a' AS name, 2.5 AS amount UNION ALL SELECT 2, 'b', 3.5) TO '" + escaped +
                "' (FORMAT parquet);");
  ASSERT_EQ(made.exit_code, 0) << made.err;
  // `amount` is in the file but must be missing from the rows, as only the named columns are
  // selected. ORDER BY makes the row order certain for the comparison.
  Json rows = query_rows(dir_, build_parquet_read_sql(Json{{"path", file}, {"columns", "name, id"}}) + " ORDER BY id;");
  EXPECT_EQ(rows, J(R"([{"name":"a","id":1},{"name":"b","id":2}])"));
}

// Three layouts are read back: a top-level array, one object per line, and a single document with
// its records nested at data.items.
TEST_F(FileReaderRun, JsonShapes) {
  std::ofstream(dir_.file("arr.json")) << "  [{\"a\":1,\"b\":{\"c\":2}},{\"a\":3,\"b\":{\"c\":4}}]";
  std::ofstream(dir_.file("lines.jsonl")) << "{\"a\":1}\n{\"a\":2}\n";
  std::ofstream(dir_.file("doc.json")) << "{\"data\":{\"items\":[{\"id\":1,\"tags\":{\"k\":\"x\"}},{\"id\":2,\"tags\":{\"k\":\"y\"}}]}}";

  EXPECT_EQ(query_rows(dir_, build_json_read_sql(Json{{"path", dir_.file("arr.json")}}) + ";"),
            J(R"([{"a":1,"b":{"c":2}},{"a":3,"b":{"c":4}}])"));
  // Flattening dissolves the struct `b`, so its field `c` becomes a column of its own under its
  // bare name.
  EXPECT_EQ(query_rows(dir_, build_json_read_sql(Json{{"path", dir_.file("arr.json")}, {"flatten", true}}) + ";"),
            J(R"([{"a":1,"c":2},{"a":3,"c":4}])"));
  EXPECT_EQ(query_rows(dir_, build_json_read_sql(Json{{"path", dir_.file("lines.jsonl")}, {"format", "jsonl"}}) + ";"),
            J(R"([{"a":1},{"a":2}])"));
  // With a records path, flattening is the default: each item becomes a row, and `k` is lifted out
  // of `tags`.
  EXPECT_EQ(query_rows(dir_, build_json_read_sql(Json{{"path", dir_.file("doc.json")}, {"recordsPath", "data.items"}}) + ";"),
            J(R"([{"id":1,"k":"x"},{"id":2,"k":"y"}])"));
  // With flatten off, the inner unnest makes one row per item and the outer one opens just that
  // item's top level, so `tags` stays a struct.
  EXPECT_EQ(query_rows(dir_, build_json_read_sql(Json{{"path", dir_.file("doc.json")}, {"recordsPath", "data.items"},
                                                       {"flatten", false}}) + ";"),
            J(R"([{"id":1,"tags":{"k":"x"}},{"id":2,"tags":{"k":"y"}}])"));
}

TEST_F(FileReaderRun, InlineRowsAndEmptyInline) {
  // The number 5 comes back as the text "5", because inline values are written as text literals
  // whatever their JSON type.
  EXPECT_EQ(query_rows(dir_, build_inline_source_sql(J(R"({"columns":{"a":"x'y","n":5},"rowCount":2})")) + ";"),
            J(R"([{"a":"x'y","n":"5"},{"a":"x'y","n":"5"}])"));
  // Counting turns an empty result into one row that can be compared.
  EXPECT_EQ(query_rows(dir_, "SELECT count(*) AS n FROM (" + build_inline_source_sql(J("{}")) + ");"),
            J(R"([{"n":0}])"));
}

// Two .csv files at different depths and one .txt file tell the effect of the pattern from that of
// the recursion.
TEST_F(FileReaderRun, FileListFindsFilesByPatternAndRecursion) {
  std::filesystem::create_directories(dir_.path() / "in" / "sub");
  std::ofstream(dir_.file("in/a.csv")) << "x";
  std::ofstream(dir_.file("in/b.txt")) << "x";
  std::ofstream(dir_.file("in/sub/c.csv")) << "x";
  auto flat = build_filelist_sql(Json{{"directory", dir_.file("in") + "/"}, {"pattern", "*.csv"}});
  // The result may hold an error instead of SQL, and dereferencing it then would be undefined
  // behaviour, so the test must stop here.
  ASSERT_TRUE(flat);
  EXPECT_EQ(query_rows(dir_, "SELECT filename FROM (" + *flat + ") ORDER BY 1;"), J(R"([{"filename":"a.csv"}])"));
  // `**` also matches no folder at all, so the recursive list keeps a.csv from the top folder and
  // adds c.csv from `sub`.
  auto deep = build_filelist_sql(Json{{"directory", dir_.file("in")}, {"pattern", "*.csv"}, {"recursive", true}});
  ASSERT_TRUE(deep);
  EXPECT_EQ(query_rows(dir_, "SELECT filename FROM (" + *deep + ") ORDER BY 1;"),
            J(R"([{"filename":"a.csv"},{"filename":"c.csv"}])"));
  // A path without a matching file still builds valid SQL; the query simply returns no rows.
  auto missing = build_filelist_sql(Json{{"path", dir_.file("in/none.csv")}});
  ASSERT_TRUE(missing);
  EXPECT_EQ(query_rows(dir_, "SELECT count(*) AS n FROM (" + *missing + ");"), J(R"([{"n":0}])"));
}

}  // namespace
}  // namespace sorbel
