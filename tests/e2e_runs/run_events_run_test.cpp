/*
 * Runs a three-node pipeline whose first node reads a CSV that does not exist, and checks that the
 * failure arrives as a row in the file the last node exports.
 */
#include <gtest/gtest.h>

#include "engine/doc/doc_reader.h"
#include "engine/exec/loop/run_entry.h"
#include "tests/e2e_runs/runs_support.h"

namespace sorbel {
namespace {

using namespace runs_support;

class RunEventsRun : public WorkspaceTest {};

// src.runevents reads the nodes that failed earlier in the same run.
TEST_F(RunEventsRun, LaterStagesSeeEarlierFailures) {
  // continueOnFailure on "bad" lets the run go past the failed read, and trigger edge e0 places
  // "ev" after it, so the failure is already recorded when "ev" reads.
  std::string text = R"({"formatVersion":1,"nodes":[
    {"id":"bad","position":{"x":0,"y":0},"data":{"label":"Bad","componentId":"src.csv",
     "properties":{"path":")" + (ws() / "missing.csv").string() + R"(","continueOnFailure":true}}},
    {"id":"ev","position":{"x":0,"y":1},"data":{"label":"Events","componentId":"src.runevents",
     "properties":{}}},
    {"id":"out","position":{"x":1,"y":1},"data":{"label":"Out","componentId":"snk.csv",
     "properties":{"path":")" + (ws() / "events.csv").string() + R"("}}}],
    "edges":[{"id":"e0","source":"bad","target":"ev","data":{"connectionType":"trigger"}},
             {"id":"e1","source":"ev","target":"out"}]})";
  auto doc = parse_pipeline_doc(text);
  ASSERT_TRUE(doc) << doc.error();
  RunResult r = run_engine_pipeline(handle(), *doc, std::string("events"));
  ASSERT_TRUE(fs::exists(ws() / "events.csv")) << status_name(r.status) << " " << r.error.value_or("");
  std::string csv = read_file(ws() / "events.csv");
  EXPECT_TRUE(csv.starts_with("node_id,kind,status,message,category,duration_ms\n")) << csv;
  // The leading newline ties the match to the start of a row, so "bad" in the middle of a line
  // does not count.
  EXPECT_NE(csv.find("\nbad,"), std::string::npos) << csv;
  EXPECT_NE(csv.find(",error,"), std::string::npos) << csv;
}

}  // namespace
}  // namespace sorbel
