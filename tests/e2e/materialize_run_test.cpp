// A node materialized into a DuckDB file, through the real sorbel-runner and duckdb: its
// summary on success, DuckDB's own error naming the node and exit code 1 on failure (also for a
// path that is a file DuckDB cannot keep a table in).

#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

// in.csv -> calc (code.sql with `calc_props`) -> out.csv, paths relative to the runner's folder.
std::string materialize_pipeline(const std::string& calc_props) {
  return R"({"formatVersion":1,"nodes":[
    {"id":"src","position":{"x":0,"y":0},"data":{"label":"Source","componentId":"src.csv",
     "properties":{"path":"in.csv"}}},
    {"id":"calc","position":{"x":1,"y":0},"data":{"label":"Calc","componentId":"code.sql",
     "properties":{)" + calc_props + R"(}}},
    {"id":"out","position":{"x":2,"y":0},"data":{"label":"Out","componentId":"snk.csv",
     "properties":{"path":"out.csv"}}}],
   "edges":[{"id":"e1","source":"src","target":"calc"},{"id":"e2","source":"calc","target":"out"}]})";
}

TEST(MaterializeRun, SummaryLineNamesTheKeptFile) {
  TempDir dir;
  write_text(dir.path() / "in.csv", "id,name\n1,a\n2,b\n");
  write_text(dir.path() / "p.json",
             materialize_pipeline(R"("sql":"SELECT * FROM input","materialize":"duckdbfile",
                                     "materializePath":"kept.duckdb")"));
  auto r = run_runner({"p.json"}, dir.path());
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\n  calc                 ok (2 rows) - materialize-duckdb: calc -> kept.duckdb (persistent)\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(fs::exists(dir.path() / "kept.duckdb"));
  EXPECT_EQ(read_text(dir.path() / "out.csv"), "id,name\n1,a\n2,b\n");
}

struct MaterializeFailure {
  const char* name;
  const char* calc_props;
  const char* duckdb_error;  // how DuckDB's message starts, after the node's label
  const char* mentions;      // and a part of it further on
};

class MaterializeRunFails : public testing::TestWithParam<MaterializeFailure> {};

TEST_P(MaterializeRunFails, WithDuckDbsErrorNamingTheNode) {
  TempDir dir;
  write_text(dir.path() / "in.csv", "id,name\n1,a\n");
  fs::create_directories(dir.path() / "afolder");
  write_text(dir.path() / "p.json", materialize_pipeline(GetParam().calc_props));
  auto r = run_runner({"p.json"}, dir.path());
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("\nstatus   : error\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(std::string("\nerror    : Calc (calc): query: ") + GetParam().duckdb_error), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(GetParam().mentions), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n  calc                 error\n"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(dir.path() / "out.csv"));
  EXPECT_EQ(read_text(dir.path() / "in.csv"), "id,name\n1,a\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MaterializeRunFails,
    testing::Values(
        MaterializeFailure{"failing_query",
                           R"("sql":"SELECT no_such_column FROM input","materialize":"duckdb")",
                           "Binder Error: Referenced column \"no_such_column\" not found", "SELECT no_such_column"},
        MaterializeFailure{"path_is_a_folder",
                           R"("sql":"SELECT * FROM input","materialize":"duckdbfile","materializePath":"afolder")",
                           "IO Error: ", "afolder\": Is a directory"},
        MaterializeFailure{"path_under_a_file",
                           R"("sql":"SELECT * FROM input","materialize":"duckdbfile","materializePath":"in.csv/x.duckdb")",
                           "IO Error: ", "in.csv/x.duckdb\": Not a directory"},
        // DuckDB opens a file of another format as an empty in-memory database: nothing would
        // be kept, so the node is refused before anything is made.
        MaterializeFailure{"path_is_a_csv_file",
                           R"("sql":"SELECT * FROM input","materialize":"duckdbfile","materializePath":"in.csv")",
                           "Invalid Input Error: calc: materializePath in.csv is not a DuckDB database file, so "
                           "DuckDB opened it as an empty in-memory database and nothing would be kept there",
                           "name a new file or an existing DuckDB database"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sorbel::e2e
