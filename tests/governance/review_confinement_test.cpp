// How a review's data run keeps a pipeline from acting outside: which nodes go, which follow
// them because they read from them, and which stay with their files pointed into the scratch
// folder.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/doc/doc_reader.h"
#include "engine/governance/review_data_diff.h"
#include "tests/exec/exec_test_support.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;

// src -> cp (checkpoint to an absolute path) -> flt -> py (Python) -> late -> out (sink), and
// src -> kept (cached map, materialized to a DuckDB file) -> dl (dead letter); a shell step
// and an unlabelled node without a component stand alone.
constexpr const char* kConfinedPipeline = R"({"nodes": [
  {"id": "src", "position": {"x": 0, "y": 0}, "data": {"label": "In", "componentId": "src.csv", "properties": {"path": "in.csv"}}},
  {"id": "cp", "position": {"x": 0, "y": 0}, "data": {"label": "Copy", "componentId": "ctl.checkpoint", "properties": {"storage": "/abs/cp.parquet", "path": "other.parquet"}}},
  {"id": "flt", "position": {"x": 0, "y": 0}, "data": {"label": "Keep", "componentId": "xf.filter", "properties": {"predicate": "id > 1"}}},
  {"id": "py", "position": {"x": 0, "y": 0}, "data": {"label": "Py", "componentId": "code.python", "properties": {"code": "x"}}},
  {"id": "late", "position": {"x": 0, "y": 0}, "data": {"label": "Late", "componentId": "xf.filter", "properties": {"predicate": "id > 0"}}},
  {"id": "out", "position": {"x": 0, "y": 0}, "data": {"label": "Out", "componentId": "snk.csv", "properties": {"path": "out.csv"}}},
  {"id": "kept", "position": {"x": 0, "y": 0}, "data": {"label": "Kept", "componentId": "xf.map", "properties": {"cacheOutput": true, "materialize": "duckdbfile", "materializePath": "/abs/m.duckdb"}}},
  {"id": "dl", "position": {"x": 0, "y": 0}, "data": {"label": "Bad", "componentId": "ctl.deadletter", "properties": {"destination": "/abs/bad.jsonl"}}},
  {"id": "sh", "position": {"x": 0, "y": 0}, "data": {"label": "Sh", "componentId": "code.shell", "properties": {"command": "rm -rf /abs"}}},
  {"id": "bare", "position": {"x": 0, "y": 0}, "data": {"label": "Bare"}}],
 "edges": [{"id": "e1", "source": "src", "target": "cp"}, {"id": "e2", "source": "cp", "target": "flt"},
           {"id": "e3", "source": "flt", "target": "py"}, {"id": "e4", "source": "py", "target": "late"},
           {"id": "e5", "source": "late", "target": "out"}, {"id": "e6", "source": "src", "target": "kept"},
           {"id": "e7", "source": "kept", "target": "dl"}, {"id": "e8", "source": "bare", "target": "sh"}]})";

// Checks both results of one call: the record returned by confine_to_scratch and the pipeline
// document it edits in place. One fixture covers nodes dropped for their own reason, nodes dropped
// because of an upstream one, nodes kept with redirected files, and nodes left as they were.
TEST(ReviewConfinement, LeavesOutWhatActsOutsideAndWhatReadsFromItAndPointsFilesIntoTheScratchFolder) {
  auto parsed = parse_pipeline_doc(kConfinedPipeline);
  ASSERT_TRUE(parsed) << parsed.error();
  // Moved out of the parse result into a mutable local, because the confinement rewrites this
  // object and the later checks read it again.
  PipelineDoc doc = std::move(*parsed);
  testing_support::ScratchDir scratch;
  const ConfinedRun confined = confine_to_scratch(doc, scratch.path());

  // Entries follow document order. A node's own reason wins over an inherited one: out reads from
  // late, which is dropped, yet it is reported as writing a destination. An inherited reason names
  // the direct upstream node, so late points at py.
  EXPECT_EQ(confined.not_run,
            (std::vector<NodeNotRun>{{"py", "Py", "code.python", "runs code"},
                                     {"late", "Late", "xf.filter", "reads py, which is not run"},
                                     {"out", "Out", "snk.csv", "writes a destination"},
                                     {"sh", "Sh", "code.shell", "runs code"}}));
  // Lists each kept node with the property keys that were redirected. cp has both storage and path
  // set, so both appear. src is absent although it has a path, since that file is only read.
  EXPECT_EQ(confined.in_scratch,
            (std::vector<NodeInScratch>{{"cp", "Copy", "ctl.checkpoint", {"storage", "path"}},
                                        {"kept", "Kept", "xf.map", {"materializePath"}},
                                        {"dl", "Bad", "ctl.deadletter", {"destination"}}}));

  // The survivors keep their relative order. bare stays even though it feeds the dropped sh,
  // because dropping spreads downstream only, never back to what a node reads from.
  std::vector<std::string> ids;
  for (const PipelineNode& n : doc.nodes) ids.push_back(n.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"src", "cp", "flt", "kept", "dl", "bare"}));
  // An edge survives only if both of its ends do: e3 goes with its target py, and e8 goes although
  // its source bare remains.
  std::vector<std::string> edges;
  for (const PipelineEdge& e : doc.edges) edges.push_back(e.id);
  EXPECT_EQ(edges, (std::vector<std::string>{"e1", "e2", "e6", "e7"}));

  // Returns a reference into doc, so doc must not change while it is in use. The search result is
  // dereferenced directly, so the id must belong to a node that was kept.
  auto props = [&](const std::string& id) -> const Json& {
    auto it = std::find_if(doc.nodes.begin(), doc.nodes.end(), [&](const PipelineNode& n) { return n.id == id; });
    return **it->data.properties;
  };
  // The new path is scratch folder, node id, property key. The old file name and extension are not
  // carried over: /abs/cp.parquet ends up as cp/storage, so two properties of one node cannot
  // collide.
  EXPECT_EQ(props("cp")["storage"], (scratch.path() / "cp" / "storage").string());
  EXPECT_EQ(props("cp")["path"], (scratch.path() / "cp" / "path").string());
  EXPECT_EQ(props("dl")["destination"], (scratch.path() / "dl" / "destination").string());
  EXPECT_EQ(props("kept")["materializePath"], (scratch.path() / "kept" / "materializePath").string());
  // The workspace's output cache is left alone.
  EXPECT_FALSE(props("kept").contains("cacheOutput"));
  // The whole property object is compared, which shows that a node with nothing to redirect gains
  // and loses no key.
  EXPECT_EQ(props("flt"), Json::parse(R"({"predicate": "id > 1"})"));
  // The per-node folders exist as soon as the confinement returns, before anything has run.
  for (const char* folder : {"cp", "dl", "kept"}) EXPECT_TRUE(fs::is_directory(scratch.path() / folder)) << folder;
}

}  // namespace
}  // namespace sorbel
