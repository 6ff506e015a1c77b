/*
 * Checks how a pipeline document becomes a run plan, first at the graph step and then through the
 * whole build. Small helpers turn ids and edge specs into a PipelineDoc. From it
 * analyze_plan_graph yields run order, outputs, inputs per port and consumer counts, and
 * upstream_schema_names walks that graph together with the same document. build_plan takes the
 * document itself and gives either compiled stages or a Config error whose text is compared word
 * for word. Order and error checks are tables of cases; the other tests build their own documents
 * and look at chosen parts of the result.
 */
#include "engine/plan/plan_builder.h"

#include "engine/doc/doc_reader.h"
#include "engine/plan/plan_rewrites.h"
#include "tests/support/pipeline_fixtures.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace sorbel {
namespace {

// ----- small documents built in code -----

using testing_util::make_node;

// The label comes from make_node; the expected errors further down show it as 'Label ' plus the
// id, so source("a") is reported as 'Label a'.
PipelineNode source(std::string id) {
  return make_node(id, "src.csv", Json{{"path", "/data/" + id + ".csv"}});
}
PipelineNode filter(std::string id) {
  return make_node(id, "xf.filter", Json{{"predicate", "TRUE"}});
}
// Works on a copy, so the caller's node keeps its own alias. Spaces around the alias are left in,
// which lets a case pass " Orders " and see that the planner trims it.
PipelineNode with_alias(PipelineNode n, std::string alias) {
  n.data.alias = std::move(alias);
  return n;
}

// Filled by position: {"b", "x", std::nullopt, std::nullopt, "lookup"} is an edge from b to x with
// no edge data, no source handle and the target handle lookup. Trailing fields that are left out
// stay absent, so {"a", "b"} is a plain edge.
struct EdgeSpec {
  std::string source, target;
  std::optional<std::string> connection;  // absent: no edge data
  std::optional<std::string> source_handle, target_handle;
};

PipelineEdge make_edge(const EdgeSpec& e) {
  PipelineEdge edge;
  // Errors quote this id, so a missing source 'ghost' of b shows up as edge 'ghost->b'. Two edges
  // between the same two nodes would share one id.
  edge.id = e.source + "->" + e.target;
  edge.source = e.source;
  edge.target = e.target;
  edge.sourceHandle = e.source_handle;
  edge.targetHandle = e.target_handle;
  // Data is attached just when a case names a connection, so both forms of edge reach the planner:
  // one with no data at all and one with an explicit type such as control.
  if (e.connection) edge.data = EdgeData{*e.connection, std::nullopt, std::nullopt};
  return edge;
}

// Keeps nodes and edges in the order given. The cases depend on that: nodes listed as b, a, c must
// still run as c, b, a, and inputs of a port follow edge order.
PipelineDoc make_doc(std::vector<PipelineNode> nodes, std::vector<EdgeSpec> edges = {}) {
  PipelineDoc doc;
  doc.formatVersion = 1;
  doc.nodes = std::move(nodes);
  for (const auto& e : edges) doc.edges.push_back(make_edge(e));
  return doc;
}

using Ids = std::vector<std::string>;

// ----- run order and outputs -----

struct OrderCase {
  // Becomes the last part of the test's name, so googletest needs it unique within the suite and
  // made of letters, digits and underscores.
  std::string name;
  PipelineDoc doc;
  Ids order;
  // Nodes whose data no other node reads, listed in run order and not in document order.
  Ids outputs;
};

class PlanOrder : public testing::TestWithParam<OrderCase> {};

TEST_P(PlanOrder, OrdersGraph) {
  auto graph = analyze_plan_graph(GetParam().doc);
  // Must stop the test on an error, because the next lines read through graph.
  ASSERT_TRUE(graph.has_value()) << graph.error().display();
  EXPECT_EQ(graph->run_order, GetParam().order);
  EXPECT_EQ(graph->outputs, GetParam().outputs);
}

// In branching_chain a is the only node ready at first. It frees b and d; d is the greater id and
// goes next, then b, which frees c, giving a, d, b, c. Nothing reads d or c, so these are the
// outputs. In control_connection_orders a goes before z although z is greater, and a stays an
// output because z does not read it.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlanOrder,
    testing::Values(
        // With no edges the greatest id is taken first.
        OrderCase{"no_edges", make_doc({source("b"), source("a"), source("c")}), {"c", "b", "a"},
                  {"c", "b", "a"}},
        OrderCase{"two_ready_parents",
                  make_doc({source("a"), source("b"), make_node("x", "xf.join")},
                           {{"a", "x"}, {"b", "x", std::nullopt, std::nullopt, "lookup"}}),
                  {"b", "a", "x"}, {"x"}},
        // A control connection orders but does not make the source feed the target.
        OrderCase{"control_connection_orders",
                  make_doc({source("a"), source("z")}, {{"a", "z", "control"}}), {"a", "z"},
                  {"a", "z"}},
        OrderCase{"branching_chain",
                  make_doc({source("a"), filter("b"), filter("c"), filter("d")},
                           {{"a", "b"}, {"b", "c"}, {"a", "d"}}),
                  {"a", "d", "b", "c"}, {"d", "c"}},
        OrderCase{"disabled_node_keeps_its_place",
                  [] {
                    // Being disabled changes neither the node's turn nor its place among the
                    // outputs at the graph step: m still goes before a. Its stage is left out
                    // later, in build_plan.
                    auto off = source("m");
                    off.data.disabled = true;
                    return make_doc({source("a"), off});
                  }(),
                  {"m", "a"}, {"m", "a"}}),
    [](const auto& info) { return info.param.name; });

// ----- errors -----

struct ErrorCase {
  std::string name;
  PipelineDoc doc;
  std::string message;  // exact text of the Config error
};

class PlanErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(PlanErrors, RefusesWithConfigError) {
  auto plan = build_plan(GetParam().doc, true);
  ASSERT_FALSE(plan.has_value());
  // The kind is checked apart from the text, so the same words under another kind of error would
  // still fail.
  EXPECT_EQ(plan.error().kind(), ErrorKind::Config);
  EXPECT_EQ(plan.error().message(), GetParam().message);
}

// Names no node, so one text fits a loop of two nodes, a node that feeds itself and a loop closed
// by a control connection.
const std::string kCycle = "Pipeline contains a cycle in the data-flow edges";

// The alias cases follow from DuckDB comparing relation names without regard to case. " Orders "
// is trimmed to 'Orders' and then clashes with the node id orders. 'q__REJECT' clashes with
// q__reject, the relation that r reads through q's reject handle. When two aliases differ just in
// case, the message quotes the later one, 'CLEAN'. A wrong component id gets a suggestion when a
// close one exists, as src.cvs does, and a plain refusal otherwise.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlanErrors,
    testing::Values(
        ErrorCase{"two_node_cycle", make_doc({filter("a"), filter("b")}, {{"a", "b"}, {"b", "a"}}),
                  kCycle},
        ErrorCase{"self_loop", make_doc({source("a"), filter("b")}, {{"b", "b"}}), kCycle},
        // A cycle through a control connection blocks the order as well.
        ErrorCase{"control_cycle",
                  make_doc({source("a"), filter("b")}, {{"a", "b"}, {"b", "a", "control"}}),
                  kCycle},
        ErrorCase{"duplicate_ids", make_doc({source("a"), source("a")}),
                  "duplicate node id 'a': nodes 'Label a' and 'Label a' both have it. Give each node "
                  "an id of its own (and point the edges at the one each means)."},
        ErrorCase{"edge_from_a_missing_node", make_doc({source("a"), filter("b")}, {{"ghost", "b"}}),
                  "edge 'ghost->b' comes from node 'ghost', which does not exist"},
        ErrorCase{"edge_to_a_missing_node", make_doc({source("a")}, {{"a", "ghost"}}),
                  "edge 'a->ghost' goes to node 'ghost', which does not exist"},
        ErrorCase{"misspelt_component_id", make_doc({make_node("a", "src.cvs", Json{{"path", "/d.csv"}})}),
                  "Label a (src.cvs / a): unknown component 'src.cvs'. Did you mean 'src.csv'?"},
        ErrorCase{"component_id_near_nothing", make_doc({make_node("a", "zz.nothing.like.it", Json::object())}),
                  "Label a (zz.nothing.like.it / a): unknown component 'zz.nothing.like.it': no "
                  "component of the catalog has this id"},
        ErrorCase{"alias_is_another_nodes_id",
                  make_doc({with_alias(source("a"), "b"), source("b")}),
                  "Node 'Label a' has SQL name 'b', which is already another node's id. Pick a "
                  "different name."},
        ErrorCase{"alias_is_another_id_in_other_case",
                  make_doc({source("orders"), with_alias(source("x"), " Orders ")}),
                  "Node 'Label x' (x) has SQL name 'Orders', which DuckDB reads as the id of node "
                  "'Label orders' (orders): it would replace that node's relation. Pick a "
                  "different name."},
        ErrorCase{"alias_is_another_nodes_reject_relation",
                  make_doc({filter("q"), filter("r"), with_alias(source("x"), "q__REJECT")},
                           {{"q", "r", std::nullopt, "reject"}}),
                  "Node 'Label x' (x) has SQL name 'q__REJECT', which DuckDB reads as the "
                  "relation 'q__reject' of node 'Label q' (q): it would replace that relation. "
                  "Pick a different name."},
        ErrorCase{"two_nodes_one_alias",
                  make_doc({with_alias(source("a"), "clean"), with_alias(source("b"), "clean")}),
                  "SQL name 'clean' is used by more than one node. Each node's SQL name must be "
                  "unique."},
        ErrorCase{"two_aliases_differing_in_case",
                  make_doc({with_alias(source("a"), "clean"), with_alias(source("b"), "CLEAN")}),
                  "SQL name 'CLEAN' is used by more than one node. Each node's SQL name must be "
                  "unique."},
        ErrorCase{"missing_component_id", make_doc({source("a"), make_node("b", std::nullopt)}),
                  "Node 'b' has no componentId; can't execute"},
        ErrorCase{"disabled_node_without_component_id",
                  [] {
                    // A disabled node gets no stage, yet it must still name a component; being
                    // switched off does not exempt it from this check.
                    auto n = make_node("b", std::nullopt);
                    n.data.disabled = true;
                    return make_doc({n});
                  }(),
                  "Node 'b' has no componentId; can't execute"}),
    [](const auto& info) { return info.param.name; });

// ----- inputs, consumer counts, feeders -----

TEST(PlanGraphInputs, PortsAndRelationsInEdgeOrder) {
  // The target handle picks the port: c has no connection type and still lands in lookup_1 next to
  // b, while a has no handle and lands in main. The source handle picks the relation, so c is read
  // as c__reject.
  auto doc = make_doc({source("a"), source("b"), source("c"), make_node("j", "xf.join"), source("y")},
                      {{"a", "j"},
                       {"b", "j", "lookup", std::nullopt, "lookup_1"},
                       {"c", "j", std::nullopt, "reject", "lookup_1"},
                       {"y", "j", "control"}});
  auto g = analyze_plan_graph(doc);
  ASSERT_TRUE(g.has_value()) << g.error().display();
  // Within lookup_1 the order b, c__reject is that of the edges, so swapping those two edges would
  // change the result.
  NodeInputs expected{{"lookup_1", {"b", "c__reject"}}, {"main", {"a"}}};
  EXPECT_EQ(g->inputs.at("j"), expected);
  EXPECT_EQ(g->first_main_source.at("j"), "a");
  // y is tied to j by a control edge alone. That edge adds no input and no count, so y has no
  // entry at all, not an entry of zero.
  EXPECT_FALSE(g->consumer_counts.contains("y"));
}

TEST(PlanGraphInputs, RejectPortDoublesUpstreamCountExceptForAttachedSources) {
  // q's reject output is read, so what feeds q's main port is read twice.
  auto doc = make_doc({source("a"), make_node("pg", "src.postgres"), filter("q"), filter("r"),
                       filter("q2"), filter("r2")},
                      {{"a", "q"},
                       {"q", "r", std::nullopt, "reject"},
                       {"pg", "q2"},
                       {"q2", "r2", std::nullopt, "reject"}});
  auto g = analyze_plan_graph(doc);
  ASSERT_TRUE(g.has_value()) << g.error().display();
  // One edge leaves a, but q's main relation and its reject relation both read a, hence 2. pg has
  // the same shape around it and stays at 1, as the exception for attached sources.
  EXPECT_EQ(g->consumer_counts.at("a"), 2u);
  EXPECT_EQ(g->consumer_counts.at("pg"), 1u);
  EXPECT_EQ(g->consumer_counts.at("q__reject"), 1u);
  // Both are listed, pg included: the exception touches the count, not membership in this set.
  EXPECT_EQ(g->reject_feeders, (std::set<std::string>{"a", "pg"}));
}

TEST(PlanGraphInputs, UpsertTargetDoublesCount) {
  // The mode is written in mixed case on purpose: it must be recognised whatever its case. The
  // single edge then counts as 2 reads of a.
  auto doc = make_doc({source("a"), make_node("s", "snk.postgres", Json{{"mode", "UpSert"}})},
                      {{"a", "s"}});
  auto g = analyze_plan_graph(doc);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->consumer_counts.at("a"), 2u);
}

TEST(PlanGraphInputs, PureSqlNodeIsReadUnderItsAlias) {
  auto sql = with_alias(make_node("t", "code.sql", Json{{"pureSql", true}}), " totals ");
  // The flag counts just as a JSON boolean. Here it is the string "true", so u is not taken as
  // pure SQL and x's counterpart y reads it by id, not as other.
  auto not_pure = with_alias(make_node("u", "code.sql", Json{{"pureSql", "true"}}), "other");
  auto doc = make_doc({sql, not_pure, filter("x"), filter("y")}, {{"t", "x"}, {"u", "y"}});
  auto g = analyze_plan_graph(doc);
  ASSERT_TRUE(g.has_value()) << g.error().display();
  EXPECT_EQ(g->inputs.at("x").at("main"), Ids{"totals"});
  EXPECT_EQ(g->inputs.at("y").at("main"), Ids{"u"});
}

// Matches its own id once trimmed and compared without case, so it clashes with nothing and the
// graph is accepted. The same alias on a different node is refused in the error cases above.
TEST(PlanGraphInputs, AliasRepeatingIdInOtherCaseIsNoSqlName) {
  auto doc = make_doc({with_alias(source("orders"), "  Orders "), source("b")});
  EXPECT_TRUE(analyze_plan_graph(doc).has_value());
}

TEST(PlanGraphInputs, UpstreamSchemaFromNearestDeclaringAncestor) {
  auto a = source("a");
  a.data.schema = std::vector<Column>{Column{"id"}, Column{"name"}};
  auto b = filter("b");
  b.data.schema = std::vector<Column>{};  // declared but empty: keep looking
  auto doc = make_doc({a, b, filter("c"), filter("d")}, {{"a", "b"}, {"b", "c"}, {"c", "d"}});
  auto g = analyze_plan_graph(doc);
  ASSERT_TRUE(g.has_value());
  // From d the search passes c, which declares nothing, and b, whose list is empty, and stops at
  // a. Asking for a itself gives nothing, since a has no ancestor and its own columns do not
  // count.
  EXPECT_EQ(upstream_schema_names(doc, *g, "d"), (Ids{"id", "name"}));
  EXPECT_TRUE(upstream_schema_names(doc, *g, "a").empty());
}

TEST(PlanGraphInputs, UpstreamSchemaLooksAtMost513NodesUp) {
  // a -> f1 -> ... -> f600; a declares columns, and so does f300 further down.
  auto a = source("a");
  a.data.schema = std::vector<Column>{Column{"id"}};
  std::vector<PipelineNode> nodes{a};
  std::vector<EdgeSpec> edges;
  std::string prev = "a";
  for (int i = 1; i <= 600; ++i) {
    std::string id = "f" + std::to_string(i);
    nodes.push_back(filter(id));
    // The source sits at index 0, so f300 is at index 300 of the nodes; the reset further down
    // relies on that.
    if (i == 300) nodes.back().data.schema = std::vector<Column>{Column{"z"}};
    edges.push_back({prev, id});
    prev = id;
  }
  auto doc = make_doc(std::move(nodes), std::move(edges));
  auto g = analyze_plan_graph(doc);
  ASSERT_TRUE(g.has_value()) << g.error().display();
  EXPECT_EQ(upstream_schema_names(doc, *g, "f299"), (Ids{"id"}));  // 299 up
  EXPECT_EQ(upstream_schema_names(doc, *g, "f300"), (Ids{"id"}));  // its own schema is not looked at
  EXPECT_EQ(upstream_schema_names(doc, *g, "f301"), (Ids{"z"}));
  EXPECT_EQ(upstream_schema_names(doc, *g, "f600"), (Ids{"z"}));   // 300 up

  // Without f300's columns, a is 513 nodes above f513 and one too many above f514.
  doc.nodes[300].data.schema.reset();
  // The graph is analyzed again so that it and the changed document are in step when both are
  // passed on.
  g = analyze_plan_graph(doc);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(upstream_schema_names(doc, *g, "f513"), (Ids{"id"}));
  EXPECT_TRUE(upstream_schema_names(doc, *g, "f514").empty());
  EXPECT_TRUE(upstream_schema_names(doc, *g, "f600").empty());
}

// ----- whole build through the node compiler -----

TEST(BuildPlan, StagesFollowRunOrderAndSkipDisabledNodes) {
  auto off = filter("m");
  off.data.disabled = true;
  auto doc = make_doc({source("a"), filter("b"), off, make_node("s", "snk.csv", Json{{"path", "/tmp/o.csv"}})},
                      {{"a", "b"}, {"b", "s"}, {"a", "m"}});
  auto plan = build_plan(doc, true);
  ASSERT_TRUE(plan.has_value()) << plan.error().display();
  Ids ids;
  for (const auto& s : plan->stages) ids.push_back(s.node_id);
  // The full run order is a, m, b, s: after a, both b and m are ready and m is greater. Dropping
  // the disabled m leaves these three stages.
  EXPECT_EQ(ids, (Ids{"a", "b", "s"}));
  // m has no stage but is still listed, since outputs come from the graph, where nothing reads it.
  EXPECT_EQ(plan->outputs, (Ids{"m", "s"}));
  EXPECT_TRUE(plan->stages.back().is_sink());
}

TEST(BuildPlan, ReadsDocumentFromPipelineText) {
  constexpr std::string_view kPipeline = R"({
    "formatVersion": 1,
    "nodes": [
      {"id": "sink", "position": {"x": 0, "y": 0},
       "data": {"label": "Out", "componentId": "snk.csv", "properties": {"path": "/tmp/o.csv"}}},
      {"id": "orders", "position": {"x": 0, "y": 0},
       "data": {"label": "Orders", "componentId": "src.csv", "properties": {"path": "/tmp/i.csv"}}},
      {"id": "big", "position": {"x": 0, "y": 0},
       "data": {"label": "Big", "componentId": "xf.filter", "alias": "big_orders",
                "properties": {"predicate": "amount > 10"}}}
    ],
    "edges": [
      {"id": "e1", "source": "orders", "target": "big"},
      {"id": "e2", "source": "big", "target": "sink", "data": {"connectionType": "main"}}
    ]
  })";
  auto doc = parse_pipeline_doc(kPipeline);
  ASSERT_TRUE(doc.has_value()) << doc.error();
  auto plan = build_plan(*doc, true);
  ASSERT_TRUE(plan.has_value()) << plan.error().display();
  Ids ids;
  for (const auto& s : plan->stages) ids.push_back(s.node_id);
  // The text lists sink first; the order here comes from the edges alone.
  EXPECT_EQ(ids, (Ids{"orders", "big", "sink"}));
  EXPECT_EQ(plan->stages[1].sql_alias, "big_orders");
  // Refers to the node id and not to the alias big_orders: a filter's alias does not rename the
  // relation others read, unlike that of a pure SQL node.
  EXPECT_EQ(plan->stages[2].main_input, "big");
  EXPECT_EQ(plan->outputs, Ids{"sink"});
}


// A chain of views is cut by a table once it is kMaxViewChainDepth views deep, and the table
// starts a new chain; a node that asks for a view stays one and the next node is cut instead.
// Shorter chains, and nodes that are not views, are left as compiled.
TEST(BuildPlan, LongViewChainsAreCutByTables) {
  const std::size_t n = kMaxViewChainDepth;
  // Returns the positions of the table stages. In a straight chain one node is ready at a time, so
  // stage i is node f<i> and positions can be read as node numbers.
  auto tables_of = [](const RunPlan& plan) {
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < plan.stages.size(); ++i) {
      const std::string& sql = plan.stages[i].sql;
      if (sql.starts_with("CREATE OR REPLACE TABLE")) at.push_back(i);
      else EXPECT_TRUE(sql.starts_with("CREATE OR REPLACE VIEW") || plan.stages[i].is_sink()) << sql;
    }
    return at;
  };
  auto chain = [&](std::size_t filters, std::optional<std::size_t> view_at) {
    std::vector<PipelineNode> nodes{source("f0")};
    std::vector<EdgeSpec> edges;
    for (std::size_t i = 1; i <= filters; ++i) {
      std::string id = "f" + std::to_string(i);
      nodes.push_back(view_at == i ? make_node(id, "xf.filter", Json{{"predicate", "TRUE"}, {"materialize", "view"}})
                                   : filter(id));
      edges.push_back({"f" + std::to_string(i - 1), "f" + std::to_string(i)});
    }
    auto plan = build_plan(make_doc(nodes, edges), true);
    // Not an ASSERT, because googletest's fatal checks return void and this lambda returns a
    // vector. The failure is recorded here and an empty list is returned.
    EXPECT_TRUE(plan.has_value()) << plan.error().display();
    return plan ? tables_of(*plan) : std::vector<std::size_t>{};
  };
  // f0 is a view too, so n - 1 filters make exactly n views, the longest chain left alone.
  EXPECT_EQ(chain(n - 1, std::nullopt), std::vector<std::size_t>{});
  // Views f0 to f(n-1) fill the first chain and fn is cut. Views f(n+1) to f(2n) fill the next, so
  // f(2n+1) is cut. With n = 5 the tables would be at 5 and 11, and the last two views are too few
  // for a third.
  EXPECT_EQ(chain(2 * n + 3, std::nullopt), (std::vector<std::size_t>{n, 2 * n + 1}));
  // fn was due to be cut but asks for a view, so the cut falls on f(n+1).
  EXPECT_EQ(chain(n + 2, n), (std::vector<std::size_t>{n + 1}));
}

}  // namespace
}  // namespace sorbel
