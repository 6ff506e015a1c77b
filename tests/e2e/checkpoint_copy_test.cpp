// ctl.checkpoint's Parquet copy through the real sorbel-runner and duckdb: every value kept,
// the types DuckDB's Parquet writer would change written as text and named in the file's
// metadata.

#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

// Runs a four-node pipeline, from CSV through SQL and a checkpoint to CSV, then reads the Parquet
// copy back with a separate duckdb process. The SQL given by the test decides which column types
// reach the checkpoint. It is pasted unescaped into a JSON string, so quotes in it must already be
// escaped for JSON. One test runs the pipeline twice in the same folder, first with types that
// need converting and then with none.
std::string checkpoint_pipeline(const std::string& select) {
  return R"({"formatVersion":1,"nodes":[
    {"id":"src","position":{"x":0,"y":0},"data":{"label":"Source","componentId":"src.csv",
     "properties":{"path":"in.csv"}}},
    {"id":"typed","position":{"x":1,"y":0},"data":{"label":"Typed","componentId":"code.sql",
     "properties":{"sql":")" + select + R"("}}},
    {"id":"snap","position":{"x":2,"y":0},"data":{"label":"Snap","componentId":"ctl.checkpoint",
     "properties":{"storage":"snap.parquet"}}},
    {"id":"out","position":{"x":3,"y":0},"data":{"label":"Out","componentId":"snk.csv",
     "properties":{"path":"out.csv"}}}],
   "edges":[{"id":"e1","source":"src","target":"typed"},{"id":"e2","source":"typed","target":"snap"},
            {"id":"e3","source":"snap","target":"out"}]})";
}

// Runs in the test's folder so that relative file names in the SQL resolve there. A failed query
// is recorded but does not stop the test, and the comparison that follows then fails too.
std::string query_file(const TempDir& dir, const std::string& sql) {
  auto r = run_program(duckdb_bin(), {"-c", sql}, dir.path());
  EXPECT_EQ(r.code, 0) << r.err;
  return r.out;
}

TEST(CheckpointCopy, EveryValueIsKeptAndTheChangedTypesAreNamed) {
  TempDir dir;
  write_text(dir.path() / "in.csv", "id\n1\n");
  // The column name passes through three layers of quoting: C++ yields a backslash before each
  // quote, JSON removes it, and SQL reads the doubled quote as one, leaving odd "name. The two big
  // integers are the largest HUGEINT, 2^127 - 1, and the largest UHUGEINT, 2^128 - 1, so any
  // detour through a double would lose digits.
  write_text(dir.path() / "p.json",
             checkpoint_pipeline(
                 "SELECT id, 170141183460469231731687303715884105727::HUGEINT AS h, "
                 "INTERVAL '1000000 hours 3 microseconds' AS iv, INTERVAL '-1 day' AS neg, "
                 "{'u': 340282366920938463463374607431768211455::UHUGEINT} AS \\\"odd \\\"\\\"name\\\", "
                 "12345678901234567.89::DECIMAL(38,2) AS d FROM input"));
  auto run = run_runner({"p.json"}, dir.path());
  ASSERT_EQ(run.code, 0) << run.out << run.err;

  EXPECT_EQ(query_file(dir, "SELECT h, iv, neg, \"odd \"\"name\", d, typeof(d) FROM 'snap.parquet'"),
            "h\tiv\tneg\todd \"name\td\ttypeof(d)\n"
            "170141183460469231731687303715884105727\t1000000:00:00.000003\t-1 day\t"
            "{'u': 340282366920938463463374607431768211455}\t12345678901234567.89\tDECIMAL(38,2)\n");
  // Parquet metadata keys and values come back as blobs, hence decode. Column d is missing from
  // the record because its DECIMAL type survives as it is, while the struct is listed because of
  // the field inside it.
  EXPECT_EQ(query_file(dir, "SELECT decode(value) AS v FROM parquet_kv_metadata('snap.parquet') "
                            "WHERE decode(key) = 'sorbel.kept_types'"),
            "v\n{\"h\":\"HUGEINT\",\"iv\":\"INTERVAL\",\"neg\":\"INTERVAL\",\"odd \\\"name\":\"STRUCT(u UHUGEINT)\"}\n");
  // The rows pass on as they came.
  EXPECT_NE(read_text(dir.path() / "out.csv").find("170141183460469231731687303715884105727,1000000:00:00.000003"),
            std::string::npos);

  // Without such a column the copy is DuckDB's own, with an empty record of kept types.
  write_text(dir.path() / "p.json", checkpoint_pipeline("SELECT id, 1.5::DOUBLE AS x FROM input"));
  auto plain = run_runner({"p.json"}, dir.path());
  ASSERT_EQ(plain.code, 0) << plain.out << plain.err;
  EXPECT_EQ(query_file(dir, "SELECT typeof(id), typeof(x) FROM 'snap.parquet'"), "typeof(id)\ttypeof(x)\nBIGINT\tDOUBLE\n");
}

}  // namespace
}  // namespace sorbel::e2e
