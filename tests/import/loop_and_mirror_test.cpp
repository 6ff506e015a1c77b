// Two graph rewrites of imported jobs: loop bodies split off as child pipelines (nested loops
// included), and Snowflake staging tables moved onto the local DuckDB mirror. Small graphs
// built node by node, shaped like the legacy jobs they come from.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/import/graph/loop_extraction.h"
#include "engine/import/across_jobs/snowflake_mirror.h"
#include "tests/import/mapping_test_support.h"

namespace sorbel {
namespace {

using mapping_test::edge;
using mapping_test::node;

std::vector<std::string> ids(const std::vector<PipelineNode>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.id);
  return out;
}

std::vector<std::string> ids(const std::vector<PipelineEdge>& edges) {
  std::vector<std::string> out;
  for (const auto& e : edges) out.push_back(e.id + ":" + e.source + ">" + e.target);
  return out;
}

std::optional<std::string> pipeline_ref(const std::vector<PipelineNode>& nodes, const std::string& id) {
  for (const auto& n : nodes) {
    if (n.id != id || !n.data.properties) continue;
    const Json& p = n.data.properties->get();
    if (p.contains("pipelineRef")) return p["pipelineRef"].get<std::string>();
  }
  return std::nullopt;
}

struct Graph {
  std::vector<PipelineNode> nodes;
  std::vector<PipelineEdge> edges;
  std::vector<ImportIssue> issues;
  std::vector<TalendJob> extract() { return extract_loop_bodies("J", nodes, edges, issues); }
};

TEST(LoopExtraction, TheBodyBecomesAChildJobAndTheLoopPointsAtIt) {
  Graph g;
  g.nodes = {node("in", "src.csv"), node("tFlowToIterate_1", "ctl.foreach"), node("tMap_1", "xf.map"),
             node("tLogRow_1", "xf.log")};
  g.edges = {edge("e1", "in", "tFlowToIterate_1"), edge("e2", "tFlowToIterate_1", "tMap_1", "iterate"),
             edge("e3", "tMap_1", "tLogRow_1"),
             // A trigger from the body's end back to the loop goes with the body.
             edge("e4", "tLogRow_1", "tFlowToIterate_1", "on-subjob-ok")};
  auto bodies = g.extract();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0].name, "J__tFlowToIterate_1");
  EXPECT_EQ(ids(bodies[0].nodes), (std::vector<std::string>{"tMap_1", "tLogRow_1"}));
  EXPECT_EQ(ids(bodies[0].edges), std::vector<std::string>{"e3:tMap_1>tLogRow_1"});
  EXPECT_EQ(ids(g.nodes), (std::vector<std::string>{"in", "tFlowToIterate_1"}));
  EXPECT_EQ(ids(g.edges), std::vector<std::string>{"e1:in>tFlowToIterate_1"});
  EXPECT_EQ(pipeline_ref(g.nodes, "tFlowToIterate_1"), "J__tFlowToIterate_1.json");
  EXPECT_TRUE(g.issues.empty());
}

TEST(LoopExtraction, NestedLoopsBecomeGrandchildrenListedFirst) {
  Graph g;
  g.nodes = {node("tFlowToIterate_1", "ctl.foreach"), node("tLoop_1", "ctl.iterate"), node("tLogRow_1", "xf.log"),
             node("tLoop_2", "ctl.iterate")};
  g.edges = {edge("e1", "tFlowToIterate_1", "tLoop_1", "iterate"), edge("e2", "tLoop_1", "tLogRow_1", "iterate")};
  auto bodies = g.extract();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0].name, "J__tFlowToIterate_1__tLoop_1");
  EXPECT_EQ(ids(bodies[0].nodes), std::vector<std::string>{"tLogRow_1"});
  EXPECT_EQ(bodies[1].name, "J__tFlowToIterate_1");
  EXPECT_EQ(ids(bodies[1].nodes), std::vector<std::string>{"tLoop_1"});
  EXPECT_TRUE(bodies[1].edges.empty());
  EXPECT_EQ(pipeline_ref(bodies[1].nodes, "tLoop_1"), "J__tFlowToIterate_1__tLoop_1.json");
  EXPECT_EQ(pipeline_ref(g.nodes, "tFlowToIterate_1"), "J__tFlowToIterate_1.json");
  // A loop without iterate edges gets no pipeline to run.
  EXPECT_EQ(pipeline_ref(g.nodes, "tLoop_2"), std::nullopt);
  EXPECT_TRUE(bodies[0].bodies.empty() && bodies[1].bodies.empty());
}

TEST(LoopExtraction, LookupFeedsMoveOnlyWhenNothingOutsideLosesItsInput) {
  struct Case {
    const char* name;
    std::vector<PipelineEdge> extra;  // besides L -iterate-> m, lk0 -> lk -lookup-> m
    bool extracted;
    const char* shared_source;  // the outside node the finding names
  };
  for (const Case& c : {
           Case{"read_only_by_the_body", {}, true, ""},
           // The lookup source also feeds the main flow: it stays, and the body is shared.
           Case{"feeds_the_main_flow_too", {edge("x1", "lk", "out")}, false, "lk"},
           // A node upstream of the lookup feeds the main flow: moving it would cut that flow.
           Case{"upstream_feeds_the_main_flow_too", {edge("x1", "lk0", "out")}, false, "lk"},
           // ... or the loop's own rows.
           Case{"upstream_feeds_the_loop_rows", {edge("x1", "lk0", "L")}, false, "lk"},
           // A trigger back to the loop is no flow that would be cut.
           Case{"trigger_to_the_loop", {edge("x1", "lk", "L", "on-subjob-ok")}, true, ""},
           // A body node with a main input from outside the loop.
           Case{"main_row_from_outside", {edge("x1", "out", "m")}, false, "out"},
       }) {
    Graph g;
    g.nodes = {node("L", "ctl.foreach"), node("m", "xf.map"), node("lk0", "src.csv"), node("lk", "xf.cast"),
               node("out", "xf.log")};
    g.edges = {edge("e1", "L", "m", "iterate"), edge("e2", "lk0", "lk"),
               edge("e3", "lk", "m", "main", "lookup_1")};
    g.edges.insert(g.edges.end(), c.extra.begin(), c.extra.end());
    auto bodies = g.extract();
    if (c.extracted) {
      ASSERT_EQ(bodies.size(), 1u) << c.name;
      EXPECT_EQ(ids(bodies[0].nodes), (std::vector<std::string>{"m", "lk0", "lk"})) << c.name;
      EXPECT_EQ(ids(g.nodes), (std::vector<std::string>{"L", "out"})) << c.name;
      EXPECT_TRUE(g.issues.empty()) << c.name;
      continue;
    }
    EXPECT_TRUE(bodies.empty()) << c.name;
    EXPECT_EQ(g.nodes.size(), 5u) << c.name;
    EXPECT_EQ(pipeline_ref(g.nodes, "L"), std::nullopt) << c.name;
    ASSERT_EQ(g.issues.size(), 1u) << c.name;
    const auto* note = g.issues[0].as<ImportIssue::Note>();
    ASSERT_NE(note, nullptr) << c.name;
    EXPECT_EQ(note->node, "L");
    EXPECT_TRUE(note->text.starts_with("loop body shared with the main flow: m inside the loop also takes rows from " +
                                       std::string(c.shared_source) + ", "))
        << note->text;
  }
}

TEST(LoopExtraction, DeepNestingStopsWithAFindingInsteadOfRecursingOn) {
  Graph g;
  const int depth = 80;
  for (int i = 0; i < depth; ++i) g.nodes.push_back(node("L" + std::to_string(i), "ctl.iterate"));
  g.nodes.push_back(node("end", "xf.log"));
  for (int i = 0; i < depth; ++i)
    g.edges.push_back(edge("e" + std::to_string(i), "L" + std::to_string(i),
                           i + 1 < depth ? "L" + std::to_string(i + 1) : "end", "iterate"));
  auto bodies = g.extract();
  EXPECT_EQ(bodies.size(), 64u);
  ASSERT_EQ(g.issues.size(), 1u);
  EXPECT_EQ(g.issues[0].node(), "L64");
}

TEST(MirrorNodes, ACopyOfEachMirroredSinkWritesTheStagingFile) {
  std::vector<PipelineNode> nodes = {
      node("load_orders", "snk.snowflake",
           R"({"tableName": " ORDERS ", "mode": "append", "warehouse": "WH", "conflictColumns": "id", "pat": "${ENV:X}"})"),
      node("blank", "snk.snowflake", R"({"tableName": "  "})"), node("none", "snk.snowflake"),
      node("kept_out", "snk.snowflake", R"({"tableName": "SKIP"})"),
      node("other", "snk.duckdb", R"({"tableName": "ORDERS"})")};
  nodes[0].data.label = "Load orders";
  nodes[0].position = {100, 40};
  auto mirrors = snowflake_local_mirror_nodes(nodes, {"ORDERS", "SKIP", ""}, {"SKIP"});
  ASSERT_EQ(mirrors.size(), 1u);
  const PipelineNode& m = mirrors[0];
  EXPECT_EQ(m.id, "load_orders__local");
  EXPECT_EQ(m.data.label, "Load orders (local mirror)");
  EXPECT_EQ(m.data.subtitle, "local mirror");
  EXPECT_EQ(m.data.componentId, "snk.duckdb");
  EXPECT_EQ(m.position, (Position{100, 130}));
  EXPECT_EQ(m.data.properties->get().dump(),
            R"({"tableName":" ORDERS ","mode":"append","conflictColumns":"id","database":"${workspace}/.sorbel/staging.duckdb"})");

  std::vector<PipelineEdge> edges = {edge("e4", "A", "load_orders"), edge("e5", "load_orders", "Z"),
                                     edge("e7", "B", "load_orders")};
  EXPECT_EQ(ids(mirror_edges_into_local(edges, "load_orders", m.id)),
            (std::vector<std::string>{"e4__local:A>load_orders__local", "e7__local:B>load_orders__local"}));
  nodes.push_back(m);
  EXPECT_EQ(mirror_node_ids_for_table(nodes, {"ORDERS"}), (std::vector<std::string>{"other", "load_orders__local"}));
}

PipelineNode snowflake_source(std::string id, std::string query) {
  Json props = {{"account", "acme"}, {"user", "u"}, {"pat", "${ENV:T}"}, {"query", query}, {"label", "kept"}};
  PipelineNode n = node(std::move(id), "src.snowflake");
  n.data.properties = JsonValue(std::move(props));
  return n;
}

TEST(SnowflakeMirror, ReadersOfMirroredTablesReadTheStagingFile) {
  const std::set<std::string> mirror = {"ORDERS", "ITEMS", "Q\"T"};
  TalendJob writer;
  writer.nodes = {node("x", "src.csv"), node("load", "snk.snowflake", R"({"tableName": "ORDERS", "pat": "p"})")};
  writer.edges = {edge("e1", "x", "load")};
  TalendJob reader;
  reader.nodes = {snowflake_source("both", "SELECT * FROM  ORDERS o JOIN ITEMS i ON o.id = i.id"),
                  snowflake_source("quoted", "select * from Q\"T,"),
                  snowflake_source("mixed", "SELECT * FROM ORDERS JOIN CUSTOMERS"),
                  node("plain", "src.snowflake", R"({"tableName": "ORDERS", "warehouse": "WH"})")};
  TalendJob body;
  body.nodes = {snowflake_source("in_body", "SELECT 1 FROM ITEMS")};
  reader.bodies.push_back(body);

  EXPECT_EQ(rewrite_snowflake_to_local_mirror(writer, mirror), 0u);
  EXPECT_EQ(ids(writer.nodes), (std::vector<std::string>{"x", "load", "load__local"}));
  EXPECT_EQ(ids(writer.edges), (std::vector<std::string>{"e1:x>load", "e1__local:x>load__local"}));

  EXPECT_EQ(rewrite_snowflake_to_local_mirror(reader, mirror), 4u);
  auto props = [&](std::size_t i) { return reader.nodes[i].data.properties->get().dump(); };
  EXPECT_EQ(reader.nodes[0].data.componentId, "src.duckdb");
  EXPECT_EQ(reader.nodes[0].data.subtitle, "local mirror");
  // Two blanks after FROM: the piece before ORDERS is a blank, not FROM, so ORDERS stays.
  EXPECT_EQ(props(0), R"({"label":"kept","database":"${workspace}/.sorbel/staging.duckdb","sql":"SELECT * FROM  ORDERS o JOIN sorbel_src.\"ITEMS\" i ON o.id = i.id"})");
  EXPECT_EQ(props(1), R"({"label":"kept","database":"${workspace}/.sorbel/staging.duckdb","sql":"select * from sorbel_src.\"Q\"\"T\","})");
  EXPECT_EQ(reader.nodes[2].data.componentId, "src.snowflake");
  EXPECT_EQ(props(3), R"({"database":"${workspace}/.sorbel/staging.duckdb","tableName":"ORDERS"})");
  EXPECT_EQ(reader.bodies[0].nodes[0].data.componentId, "src.duckdb");
  // No mirror sink in this job, so nothing to wait for.
  EXPECT_TRUE(reader.edges.empty());
}

TEST(SnowflakeMirror, InOneJobTheReaderWaitsForTheMirrorOrTheTableStaysInTheWarehouse) {
  const std::set<std::string> mirror = {"ORDERS"};
  auto job = [] {
    TalendJob j;
    j.nodes = {node("x", "src.csv"), node("load", "snk.snowflake", R"({"tableName": "ORDERS"})"),
               node("read", "src.snowflake", R"({"tableName": "ORDERS"})"), node("t", "xf.log"),
               node("copy", "snk.duckdb", R"({"tableName": "ORDERS"})")};
    j.edges = {edge("e1", "x", "load"), edge("e2", "read", "t")};
    return j;
  };
  // The reader's rows may flow before the writer ran: the table stays on Snowflake.
  TalendJob unordered = job();
  EXPECT_EQ(rewrite_snowflake_to_local_mirror(unordered, mirror), 0u);
  EXPECT_EQ(unordered.nodes.size(), 5u);
  EXPECT_EQ(unordered.nodes[2].data.componentId, "src.snowflake");

  // Ordered after the writer (its successor runs after the sink): moved, and it waits for the
  // mirror sink; the DuckDB sink it feeds itself would close a cycle and gets no await edge.
  TalendJob ordered = job();
  ordered.edges.push_back(edge("e3", "load", "t", "on-subjob-ok"));
  ordered.edges.push_back(edge("e4", "t", "copy"));
  EXPECT_EQ(rewrite_snowflake_to_local_mirror(ordered, mirror), 1u);
  EXPECT_EQ(ordered.nodes[2].data.componentId, "src.duckdb");
  EXPECT_EQ(ids(ordered.edges), (std::vector<std::string>{"e1:x>load", "e2:read>t", "e3:load>t", "e4:t>copy",
                                                          "e1__local:x>load__local",
                                                          "await-load__local-read:load__local>read"}));
  const PipelineEdge& await = ordered.edges.back();
  EXPECT_EQ(await.data->connectionType, "on-subjob-ok");
  EXPECT_EQ(await.sourceHandle, "main");
  EXPECT_EQ(await.targetHandle, "main");
}

}  // namespace
}  // namespace sorbel
