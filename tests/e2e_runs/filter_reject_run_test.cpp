#include <gtest/gtest.h>

#include "engine/doc/doc_reader.h"
#include "engine/exec/loop/run_entry.h"
#include "tests/e2e_runs/runs_support.h"

namespace sorbel {
namespace {

using namespace runs_support;

class FilterRejectRun : public WorkspaceTest {};

// A filter with its reject port wired to a sink: the rows its condition keeps go down the main
// output and every other row, NULL conditions included, down the reject output. A Python
// expression compares as Python does: a missing tag (None) is not 'skip', so row 5 is kept
// there, where SQL's NULL comparison rejects it.
TEST_F(FilterRejectRun, RejectOutputHoldsEveryRowTheConditionDoesNotKeep) {
  write_file(ws() / "nums.csv", "id,v,tag\n1,5,a\n2,15,b\n3,25,skip\n4,,c\n5,30,\n");
  const std::string in = (ws() / "nums.csv").string();
  struct Case { const char* name; const char* predicate; const char* kept; const char* rejected; };
  for (const Case& c : {Case{"python", R"({"mode":"python","expr":"v > 10 and tag != 'skip'"})",
                             "id,v,tag\n2,15,b\n5,30,\n", "id,v,tag\n1,5,a\n3,25,skip\n4,,c\n"},
                        Case{"sql", R"("v > 10 AND tag <> 'skip'")", "id,v,tag\n2,15,b\n",
                             "id,v,tag\n1,5,a\n3,25,skip\n4,,c\n5,30,\n"}}) {
    SCOPED_TRACE(c.name);
    const std::string kept = (ws() / (std::string(c.name) + "_kept.csv")).string();
    const std::string rejected = (ws() / (std::string(c.name) + "_rejected.csv")).string();
    std::string text = R"({"formatVersion":1,"nodes":[
      {"id":"src","position":{"x":0,"y":0},"data":{"label":"Source","componentId":"src.csv",
       "properties":{"path":")" + in + R"("}}},
      {"id":"f","position":{"x":1,"y":0},"data":{"label":"Big","componentId":"xf.filter",
       "properties":{"predicate":)" + std::string(c.predicate) + R"(}}},
      {"id":"keep","position":{"x":2,"y":0},"data":{"label":"Kept","componentId":"snk.csv",
       "properties":{"path":")" + kept + R"("}}},
      {"id":"rej","position":{"x":2,"y":1},"data":{"label":"Rejected","componentId":"snk.csv",
       "properties":{"path":")" + rejected + R"("}}}],
     "edges":[{"id":"e1","source":"src","target":"f"},
              {"id":"e2","source":"f","target":"keep"},
              {"id":"e3","source":"f","sourceHandle":"reject","target":"rej"}]})";
    auto doc = parse_pipeline_doc(text);
    ASSERT_TRUE(doc) << doc.error();
    RunResult r = run_engine_pipeline(handle(), *doc, std::string("filter"));
    ASSERT_EQ(status_name(r.status), "ok") << r.error.value_or("");
    EXPECT_EQ(read_file(kept), c.kept);
    // Row 4 has no v: its condition is NULL (None > 10 has no answer) in both.
    EXPECT_EQ(read_file(rejected), c.rejected);
  }
}

}  // namespace
}  // namespace sorbel
