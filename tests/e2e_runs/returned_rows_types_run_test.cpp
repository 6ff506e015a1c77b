// Rows a child pipeline returns to its parent keep their types: the parent passes the row of
// every type to a child that writes it unchanged into ${SORBEL_RETURN} with snk.parquet, and the
// parent's sink gets the same column types and DuckDB's own texts of the values. The real
// runner, read back with our duckdb program.

#include <gtest/gtest.h>

#include <string>

#include "engine/base/json/value.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/exact_values.h"

namespace sorbel::e2e {
namespace {

class ReturnedRowsTypesRun : public testing::Test {
 protected:
  std::string duck(const std::string& sql) {
    ProcResult q = run_program(duckdb_bin(), {":memory:", "-list", "-noheader", "-c", sql}, dir_.path(), env_);
    EXPECT_EQ(q.code, 0) << q.err;
    return q.out;
  }

  // Each column's name and type, then the row as DuckDB's texts of its values (one JSON object,
  // so that control characters and NUL are escaped), of table t in `database`.
  std::string types_and_texts(const std::string& database) {
    const std::string attach = "ATTACH '" + database + "' AS db (READ_ONLY); ";
    return duck(attach + "SELECT column_name || ' ' || column_type FROM (DESCRIBE db.t)") +
           duck(attach + "SELECT to_json(r)::VARCHAR FROM (SELECT COLUMNS(*)::VARCHAR FROM db.t) r");
  }

  TempDir dir_;
  const std::map<std::string, std::optional<std::string>> env_{{"SORBEL_WORKSPACE", std::nullopt}};
};

TEST_F(ReturnedRowsTypesRun, ARowOfEveryTypeComesBackWithItsTypesAndDigits) {
  duck("ATTACH 'in.duckdb' AS i; CREATE TABLE i.t AS " + std::string(testing_support::kExactValuesSelect));
  const fs::path child = dir_.path() / "child.json";
  write_text(child, R"({"formatVersion":1,"nodes":[
    {"id":"in","position":{"x":0,"y":0},"data":{"label":"In","componentId":"src.parquet",
     "properties":{"path":"${SORBEL_INPUT}"}}},
    {"id":"ret","position":{"x":1,"y":0},"data":{"label":"Return","componentId":"snk.parquet",
     "properties":{"path":"${SORBEL_RETURN}"}}}],
   "edges":[{"id":"e1","source":"in","target":"ret"}]})");
  const Json job = {{"pipelineRef", child.string()}, {"passesRows", true}, {"returnsRows", true}};
  write_text(dir_.path() / "p.json", R"({"formatVersion":1,"nodes":[
    {"id":"src","position":{"x":0,"y":0},"data":{"label":"Src","componentId":"src.duckdb",
     "properties":{"database":"in.duckdb","sql":"SELECT * FROM sorbel_src.t"}}},
    {"id":"job","position":{"x":1,"y":0},"data":{"label":"Job","componentId":"ctl.runjob",
     "properties":)" + job.dump() + R"(}},
    {"id":"out","position":{"x":2,"y":0},"data":{"label":"Out","componentId":"snk.duckdb",
     "properties":{"database":"out.duckdb","tableName":"t","mode":"overwrite"}}}],
   "edges":[{"id":"e1","source":"src","target":"job"},{"id":"e2","source":"job","target":"out"}]})");
  ProcResult r = run_runner({"--pipeline", "p.json"}, dir_.path(), env_);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(types_and_texts("out.duckdb"), types_and_texts("in.duckdb"));
}

}  // namespace
}  // namespace sorbel::e2e
