/*
 * Checks how a pipeline is cut down for a partial run and how a compiled plan is changed before it
 * runs. The first tests build small documents of nodes and edges and ask for the part that leads
 * to one target, including the cases that must be refused. The later ones work on stub stages,
 * which are either replaced with views over saved Parquet files or removed from the plan. Sinks
 * are exempt from both changes.
 */
#include "engine/exec/loop/run_plans.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/exec/exec_nodes.h"

namespace sorbel {
namespace {

using testing_support::node;

// The id is joined before source and target are moved from; moving first would leave it built from
// emptied strings. Without a type the edge has no data at all and counts as ordinary data flow.
PipelineEdge edge(std::string s, std::string t, std::optional<std::string> type = std::nullopt) {
  PipelineEdge e;
  e.id = s + "-" + t;
  e.source = std::move(s);
  e.target = std::move(t);
  if (type) e.data = EdgeData{*type, std::nullopt, std::nullopt};
  return e;
}

std::vector<std::string> ids(const PipelineDoc& d) {
  std::vector<std::string> out;
  for (const auto& n : d.nodes) out.push_back(n.id);
  return out;
}

TEST(RunPlans, PartialDocumentFollowsDataFlowEdgesOnly) {
  PipelineDoc doc;
  doc.formatVersion = 1;
  doc.resourcePool = "heavy";
  doc.maxRunSeconds = 9;
  doc.parameters["p"] = ParamSpec{};
  doc.nodes = {node("a", "src.csv"), node("b", "src.csv"), node("c", "xf.filter"),
               node("d", "snk.csv"), node("e", "src.csv")};
  doc.edges = {edge("a", "c"), edge("b", "c", "lookup"), edge("c", "d"),
               edge("e", "c", "trigger"), edge("a", "b", "trigger")};
  auto partial = partial_doc_to_target(doc, "c");
  ASSERT_TRUE(partial) << partial.error().display();
  // Going back from c, the plain edge brings in a and the lookup edge brings in b. Node e is left
  // out because only a trigger links it to c, and d because it lies downstream.
  EXPECT_EQ(ids(*partial), (std::vector<std::string>{"a", "b", "c"}));
  // An edge between two members stays whatever its type; one from outside does not.
  ASSERT_EQ(partial->edges.size(), 3u);
  // Edges keep the document's order, so the trigger a-b comes third, after a-c and b-c.
  EXPECT_EQ(partial->edges[2].id, "a-b");
  EXPECT_EQ(partial->resourcePool, "heavy");
  EXPECT_EQ(partial->maxRunSeconds, 9u);
  // The pool and the time limit carry over to the partial document, but the declared parameters do
  // not.
  EXPECT_TRUE(partial->parameters.empty());

  auto source_only = partial_doc_to_target(doc, "a");
  ASSERT_TRUE(source_only);
  EXPECT_EQ(ids(*source_only), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(source_only->edges.empty());
}

TEST(RunPlans, UnknownTargetIsAConfigError) {
  PipelineDoc doc;
  doc.nodes = {node("a", "src.csv")};
  auto r = build_plan_to_target(doc, "zz");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), EngineError::config("Target node 'zz' not found"));
}

// Reaching k1 takes in one of g1's three members, so the run is refused and the two left out are
// named by label. The spaces in k2's " g1 " are ignored, or it would form a group of its own.
// Group a0 lies wholly outside the run and is not reported.
TEST(RunPlans, PartialRunMayNotSplitAPublishGroup) {
  PipelineDoc doc;
  doc.nodes = {node("src", "src.csv"),
               node("k1", "snk.ducklake", Json{{"publishGroup", "g1"}}, "Lake one"),
               node("k2", "snk.ducklake", Json{{"publishGroup", " g1 "}}, "Lake two"),
               node("k3", "snk.ducklake", Json{{"publishGroup", "g1"}}, "Lake three"),
               node("z1", "snk.ducklake", Json{{"publishGroup", "a0"}}, "Other")};
  doc.edges = {edge("src", "k1"), edge("src", "k2"), edge("src", "k3"), edge("src", "z1")};
  auto r = partial_doc_to_target(doc, "k1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "publish group 'g1' cannot be honoured: 'Lake two', 'Lake three' is a member but it is "
            "not part of this run - a partial run that contains only some of a group cannot "
            "publish the group. Run the whole pipeline, or take that sink out of the group.");
  // Upstream of every member: no group is in the run.
  EXPECT_TRUE(partial_doc_to_target(doc, "src"));
}

// All stubs share the same SQL, so a stage that should have been left alone is easy to recognise.
// An engaged sink member, even with default values, is what makes a stage a sink.
PlanStage stub_stage(std::string id, bool sink = false) {
  PlanStage s;
  s.node_id = std::move(id);
  s.sql = "CREATE VIEW x AS SELECT 1";
  if (sink) s.sink.emplace();
  return s;
}

TEST(RunPlans, ReusedOutputsBecomeParquetViews) {
  std::vector<PlanStage> stages = {stub_stage("a"), stub_stage("b"), stub_stage("k", true)};
  // Stage b is given native work, a shared-session mark and a local target so the test can see
  // each one cleared; leftovers would describe work that the replaced stage no longer does.
  stages[1].native = NativeStage{"python", JsonValue()};
  stages[1].shared_session_source = true;
  // A checkpoint's file: a stage that is replaced writes none, so no partial file is made for it.
  stages[0].local_target = "/a.parquet";
  stages[1].local_target = "/b.parquet";
  // In the SQL the backslashes become slashes and the quote is doubled, so it's.parquet is written
  // it''s.parquet. The scan's file name gets the slashes but keeps the single quote, since it is a
  // path and not an SQL literal.
  replace_stages_with_parquet_views(
      stages, {{"b", R"(C:\runs\it's.parquet)"}, {"k", "/x.parquet"}});
  EXPECT_EQ(stages[0].sql, "CREATE VIEW x AS SELECT 1");
  EXPECT_EQ(stages[1].sql,
            R"(CREATE OR REPLACE VIEW "b" AS SELECT * FROM read_parquet('C:/runs/it''s.parquet'))");
  EXPECT_FALSE(stages[1].native);
  // Counted from the saved file's footers, as a Parquet source is.
  ASSERT_NE(scan_of(stages[1]), nullptr);
  EXPECT_TRUE(scan_of(stages[1])->metadata_counted);
  EXPECT_EQ(scan_of(stages[1])->file, "C:/runs/it's.parquet");
  EXPECT_FALSE(stages[1].shared_session_source);
  EXPECT_EQ(stages[0].local_target, "/a.parquet");
  EXPECT_EQ(stages[1].local_target, std::nullopt);
  EXPECT_EQ(stages[2].sql, "CREATE VIEW x AS SELECT 1");  // sinks are never replaced
}

// The ids passed in are the stages to drop, not those to keep: a goes and b stays. The sink k
// stays although it is listed, since its output still has to be written.
TEST(RunPlans, SkippedRelationsKeepSinks) {
  RunPlan plan;
  plan.stages = {stub_stage("a"), stub_stage("b"), stub_stage("k", true)};
  retain_stages(plan, {"a", "k"});
  ASSERT_EQ(plan.stages.size(), 2u);
  EXPECT_EQ(plan.stages[0].node_id, "b");
  EXPECT_EQ(plan.stages[1].node_id, "k");
}

}  // namespace
}  // namespace sorbel
