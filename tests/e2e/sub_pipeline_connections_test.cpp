// A pipeline run by another pipeline gets the connection files its nodes name merged into their
// properties, from the workspace of the run, as the top pipeline's nodes do.

#include <gtest/gtest.h>

#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

std::string runjob_parent(const std::string& child) {
  return R"({"nodes": [
    {"id": "job", "position": {"x": 0, "y": 0},
     "data": {"label": "Job", "componentId": "ctl.runjob", "properties": {"pipelineRef": ")" +
         child + R"("}}}], "edges": []})";
}

class SubPipelineConnections : public testing::Test {
 protected:
  void SetUp() override {
    write_text(dir.path() / "in.csv", "id,name\n1,a\n2,b\n");
    // The child's sink names its database only through the connection file.
    write_text(dir.path() / "connections" / "store.json",
               R"({"kind": "duckdb", "database": ")" + (dir.path() / "store.duckdb").string() + R"("})");
    write_text(dir.path() / "child.json", R"({"nodes": [
      {"id": "src", "position": {"x": 0, "y": 0},
       "data": {"label": "In", "componentId": "src.csv", "properties": {"path": "in.csv"}}},
      {"id": "out", "position": {"x": 1, "y": 0},
       "data": {"label": "Store", "componentId": "snk.duckdb",
                "properties": {"connectionRef": "store", "tableName": "t"}}}],
      "edges": [{"id": "e1", "source": "src", "target": "out"}]})");
    write_text(dir.path() / "sf_child.json", R"({"nodes": [
      {"id": "sf", "position": {"x": 0, "y": 0},
       "data": {"label": "Accounts", "componentId": "src.salesforce",
                "properties": {"connectionRef": "no_such_connection", "soql": "SELECT Id FROM Account"}}}],
      "edges": []})");
  }
  ProcResult run(const std::string& parent) {
    write_text(dir.path() / "parent.json", runjob_parent(parent));
    return run_runner({"--pipeline", "parent.json", "--workspace", "."}, dir.path());
  }
  TempDir dir;
};

TEST_F(SubPipelineConnections, TheChildsConnectionFileIsMerged) {
  auto r = run("child.json");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "store.duckdb")) << r.out << r.err;
}

// A connection the child cannot load stops the step before the child runs, naming the child.
TEST_F(SubPipelineConnections, AConnectionTheChildCannotLoadFailsTheStep) {
  auto r = run("sf_child.json");
  EXPECT_NE(r.code, 0) << r.out << r.err;
  const std::string text = r.out + r.err;
  EXPECT_NE(text.find("sub-pipeline 'sf_child.json': "), std::string::npos) << text;
  EXPECT_NE(text.find("no_such_connection"), std::string::npos) << text;
}

}  // namespace
}  // namespace sorbel::e2e
