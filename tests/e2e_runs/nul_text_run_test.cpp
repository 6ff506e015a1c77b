// A text holding NUL through the real runner: written into a DuckLake table of the engine's own
// layer (its file bounds cannot be catalog texts) and kept as an incremental mark, which the
// next run's filter carries whole.

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "tests/e2e/e2e_support.h"
#include "tests/support/layer_run_fixture.h"

namespace sorbel::e2e {
namespace {

class NulTextRun : public testing_layer::LayerRunTest<testing_layer::LayerPeer::Sqlite> {
 protected:
  static constexpr const char* kRows = "SELECT * FROM (VALUES (1, 'a'), (2, 'b' || chr(0) || 'z')) v(id, s)";
  std::string duck_list(const std::string& sql) {
    ProcResult q = run_program(duckdb_bin(), {":memory:", "-noheader", "-list", "-c", sql}, dir_.path(), env_);
    EXPECT_EQ(q.code, 0) << q.err;
    return q.out;
  }
};

TEST_F(NulTextRun, ADuckLakeTableTakesTextHoldingNulAndReadsItBack) {
  const std::string lake = fmt::format(R"("path": "lake.ducklake", "dataPath": "{}/data/", "tableName": "t")",
                                       dir_.path().string());
  duckdb_source(kRows);
  ProcResult r = run("src.duckdb", kDuckdbSourceTable, "snk.ducklake", "{" + lake + "}");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  r = run("src.ducklake", "{" + lake + "}", "snk.parquet", R"({"path": "back.parquet"})");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(duck_list("SELECT string_agg(id::VARCHAR || ':' || (s = CASE id WHEN 1 THEN 'a' ELSE 'b' || chr(0) || 'z' END)::VARCHAR, "
                      "',' ORDER BY id) FROM 'back.parquet'"),
            "1:true,2:true\n");
}

TEST_F(NulTextRun, ATextMarkHoldingNulFiltersTheNextRun) {
  duckdb_source(kRows);
  const std::string pipeline = R"({"nodes":[
    {"id":"src","position":{"x":0,"y":0},"data":{"label":"Src","componentId":"src.duckdb","properties":{"database":"in.duckdb","tableName":"t"}}},
    {"id":"inc","position":{"x":1,"y":0},"data":{"label":"Inc","componentId":"xf.incremental","properties":{"column":"s"}}},
    {"id":"out","position":{"x":2,"y":0},"data":{"label":"Out","componentId":"snk.parquet","properties":{"path":"inc.parquet"}}}],
    "edges":[{"id":"e1","source":"src","target":"inc"},{"id":"e2","source":"inc","target":"out"}]})";
  ProcResult first = run_pipeline(pipeline);
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  EXPECT_NE(first.out.find("inc                  ok (2 rows)"), std::string::npos) << first.out;
  // One row past the mark of NUL-holding 'b\0z'; 'b' alone sorts before it.
  duckdb_source("SELECT * FROM (VALUES (2, 'b' || chr(0) || 'z'), (3, 'b'), (4, 'c')) v(id, s)");
  ProcResult second = run_pipeline(pipeline);
  ASSERT_EQ(second.code, 0) << second.out << second.err;
  EXPECT_NE(second.out.find("inc                  ok (1 rows)"), std::string::npos) << second.out;
  EXPECT_EQ(duck_list("SELECT string_agg(id::VARCHAR, ',') FROM 'inc.parquet'"), "4\n");
}

// The mark pushed into the SQLite layer's own query: the NUL stays in the literal (char(0)), so
// the server leaves out the rows up to it rather than failing on a cut-off statement.
TEST_F(NulTextRun, ATextMarkHoldingNulIsPushedIntoTheSqliteQueryWhole) {
  sqlite3("events.db", "CREATE TABLE events (id INTEGER, s TEXT); INSERT INTO events VALUES (1, 'a'), (2, 'b' || char(0) || 'z');");
  const std::string pipeline = R"({"nodes":[
    {"id":"src","position":{"x":0,"y":0},"data":{"label":"Src","componentId":"src.sqlite","properties":{"database":"events.db","tableName":"events"}}},
    {"id":"inc","position":{"x":1,"y":0},"data":{"label":"Inc","componentId":"xf.incremental","properties":{"column":"s"}}},
    {"id":"out","position":{"x":2,"y":0},"data":{"label":"Out","componentId":"snk.parquet","properties":{"path":"inc.parquet"}}}],
    "edges":[{"id":"e1","source":"src","target":"inc"},{"id":"e2","source":"inc","target":"out"}]})";
  ProcResult first = run_pipeline(pipeline);
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  EXPECT_NE(first.out.find("sqlite: read 2 rows"), std::string::npos) << first.out;
  sqlite3("events.db", "INSERT INTO events VALUES (3, 'b'), (4, 'c');");
  ProcResult second = run_pipeline(pipeline);
  ASSERT_EQ(second.code, 0) << second.out << second.err;
  EXPECT_NE(second.out.find("sqlite: read 1 row"), std::string::npos) << second.out;
  EXPECT_EQ(duck_list("SELECT string_agg(id::VARCHAR, ',') FROM 'inc.parquet'"), "4\n");
}

}  // namespace
}  // namespace sorbel::e2e
