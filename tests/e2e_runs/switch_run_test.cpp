#include <gtest/gtest.h>

#include "engine/doc/doc_reader.h"
#include "engine/exec/loop/run_entry.h"
#include "tests/e2e_runs/runs_support.h"

namespace sorbel {
namespace {

using namespace runs_support;

class SwitchRun : public WorkspaceTest {};

// Rows go down the first case that holds; the rest, NULL conditions included, reach the
// default output. The switch itself has no relation, so nothing counts or previews one.
TEST_F(SwitchRun, RoutesRowsToTheFirstMatchingCaseAndTheDefault) {
  write_file(ws() / "nums.csv", "id,v\n1,5\n2,15\n3,25\n4,\n");
  const std::string in = (ws() / "nums.csv").string();
  const std::string high = (ws() / "high.csv").string();
  const std::string rest = (ws() / "rest.csv").string();
  std::string text = R"({"formatVersion":1,"nodes":[
    {"id":"src","position":{"x":0,"y":0},"data":{"label":"Source","componentId":"src.csv",
     "properties":{"path":")" + in + R"("}}},
    {"id":"sw","position":{"x":1,"y":0},"data":{"label":"Split","componentId":"ctl.switch",
     "properties":{"branches":{"big":"v > 20","mid":"v > 10"}}}},
    {"id":"hi","position":{"x":2,"y":0},"data":{"label":"High","componentId":"snk.csv",
     "properties":{"path":")" + high + R"("}}},
    {"id":"lo","position":{"x":2,"y":1},"data":{"label":"Rest","componentId":"snk.csv",
     "properties":{"path":")" + rest + R"("}}}],
   "edges":[{"id":"e1","source":"src","target":"sw"},
            {"id":"e2","source":"sw","sourceHandle":"case_1","target":"hi"},
            {"id":"e3","source":"sw","sourceHandle":"default","target":"lo"}]})";
  auto doc = parse_pipeline_doc(text);
  ASSERT_TRUE(doc) << doc.error();
  RunResult r = run_engine_pipeline(handle(), *doc, std::string("switch"));
  ASSERT_EQ(status_name(r.status), "ok") << r.error.value_or("");
  EXPECT_EQ(read_file(high), "id,v\n3,25\n");
  // Row 2 matched the second case, which nothing reads; rows 1 and 4 (NULL) are the default.
  EXPECT_EQ(read_file(rest), "id,v\n1,5\n4,\n");
}

}  // namespace
}  // namespace sorbel
