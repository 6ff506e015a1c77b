// Quality gates inside a real run of sorbel-runner: a contract or an on-fail check that fails
// stops the run with its own message, and passing data reaches the sink unchanged.

#include <gtest/gtest.h>

#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

std::string gate_pipeline(const std::string& component, const std::string& properties) {
  return R"({
  "nodes": [
    {"id": "src", "type": "source", "position": {"x": 0, "y": 0},
     "data": {"label": "People", "componentId": "src.csv", "properties": {"path": "people.csv"}}},
    {"id": "gate", "type": "transform", "position": {"x": 200, "y": 0},
     "data": {"label": "Gate", "componentId": ")" +
         component + R"(", "properties": )" + properties + R"(}},
    {"id": "out", "type": "sink", "position": {"x": 400, "y": 0},
     "data": {"label": "Out", "componentId": "snk.csv", "properties": {"path": "out.csv"}}}
  ],
  "edges": [
    {"id": "e1", "source": "src", "target": "gate", "sourceHandle": "main", "targetHandle": "main"},
    {"id": "e2", "source": "gate", "target": "out", "sourceHandle": "main", "targetHandle": "main"}
  ]
})";
}

class QualityPipeline : public testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(runner_bin())) GTEST_SKIP() << "sorbel-runner is not built";
  }
  ProcResult run(const std::string& csv, const std::string& component, const std::string& properties) {
    write_text(dir.path() / "people.csv", csv);
    write_text(dir.path() / "p.json", gate_pipeline(component, properties));
    return run_runner({"--pipeline", "p.json", "--workspace", "."}, dir.path());
  }
  TempDir dir;
};

constexpr const char* kContract = R"({"rules": [{"column": "id", "check": "not_null"}, {"column": "email", "check": "unique"}]})";

TEST_F(QualityPipeline, ContractStopsTheRunWithTheFailedRules) {
  auto r = run("id,email\n,a@x\n,b@x\n3,c@x\n", "qa.contract", kContract);
  EXPECT_NE(r.code, 0);
  EXPECT_NE((r.out + r.err).find("Data contract violated: not_null(id): 2 row(s) failed"), std::string::npos)
      << r.out << r.err;
  EXPECT_FALSE(fs::exists(dir.path() / "out.csv"));
}

TEST_F(QualityPipeline, ContractPassesCleanDataThrough) {
  auto r = run("id,email\n1,a@x\n2,b@x\n", "qa.contract", kContract);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(read_text(dir.path() / "out.csv"), "id,email\n1,a@x\n2,b@x\n");
}

// The run stops at the check, so its reject output reaches no sink: the error shows the first
// failing rows.
TEST_F(QualityPipeline, OnFailGateStopsTheRunShowingTheFailingRows) {
  auto r = run("id,email\n1,a@x\n2,\n3,\n4,\n5,\n", "qa.notnull", R"({"columns": "email", "onFail": "fail"})");
  EXPECT_NE(r.code, 0);
  EXPECT_NE((r.out + r.err).find("qa.notnull: 4 row(s) failed the check on column \"email\" and On failure is set to "
                                 "fail; the first: {\"id\":2,\"email\":null}; {\"id\":3,\"email\":null}; "
                                 "{\"id\":4,\"email\":null}"),
            std::string::npos)
      << r.out << r.err;
}

// qa.mask's list as the text its form stores masks the columns it names (the node's own column
// then counts for nothing); an entry that names no column fails validate and the run alike, and
// nothing reaches the sink in the clear.
TEST_F(QualityPipeline, MaskListAsTextMasksAndAnEntryWithoutAColumnFails) {
  const std::string csv = "id,email,card\n1,a@x,123456789\n";
  auto r = run(csv, "qa.mask",
               R"({"masks": "[{\"column\": \"email\", \"mode\": \"constant\", \"value\": \"hidden\"}, {\"column\": \"card\", \"mode\": \"partial\"}]", "column": "id"})");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(read_text(dir.path() / "out.csv"), "id,email,card\n1,hidden,*****6789\n");

  fs::remove(dir.path() / "out.csv");
  const std::string bad = R"({"masks": [{"column": "email"}, {"name": "card"}], "column": "id"})";
  auto failed = run(csv, "qa.mask", bad);
  EXPECT_NE(failed.code, 0) << failed.out << failed.err;
  EXPECT_NE((failed.out + failed.err).find("mask: masks: entry 2 names no column"), std::string::npos)
      << failed.out << failed.err;
  EXPECT_FALSE(fs::exists(dir.path() / "out.csv"));
  auto checked = run_runner({"validate", "p.json", "--workspace", "."}, dir.path());
  EXPECT_NE(checked.code, 0) << checked.out << checked.err;
  EXPECT_NE((checked.out + checked.err).find("mask: masks: entry 2 names no column"), std::string::npos)
      << checked.out << checked.err;
}

}  // namespace
}  // namespace sorbel::e2e
