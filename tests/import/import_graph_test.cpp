// The graph the job reader builds: connections as edges and their ports, the walks and queries
// over them, the split of multi-output mappers, file-iteration sources, child-job marks and the
// rewiring of triggers onto the ends of subjobs.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/import/graph/connection_edges.h"
#include "engine/import/graph/walks.h"
#include "engine/import/java/rewrites.h"
#include "tests/import/import_test_support.h"
#include "tests/import/mapping_test_support.h"
#include "engine/import/job/queries.h"
#include "engine/import/mapper/lookup_matches.h"
#include "engine/import/mapper/split.h"
#include "engine/import/graph/trigger_rewiring.h"

namespace sorbel {
namespace {

using import_test::edge_summary;
using import_test::node_ids;

PipelineNode plain_node(const std::string& id, std::optional<std::string> component = std::nullopt) {
  PipelineNode n;
  n.id = id;
  n.data.label = id;
  n.data.componentId = std::move(component);
  return n;
}

std::vector<PipelineNode> plain_nodes(std::initializer_list<const char*> ids) {
  std::vector<PipelineNode> out;
  for (const char* id : ids) out.push_back(plain_node(id));
  return out;
}

TalendComponent component_named(const std::string& component, const std::string& unique) {
  TalendComponent c;
  c.componentName = component;
  c.uniqueName = unique;
  return c;
}


PipelineEdge graph_edge(const std::string& id, const std::string& from, const std::string& to,
                  const std::string& kind = "main") {
  PipelineEdge e;
  e.id = id;
  e.source = from;
  e.target = to;
  e.data = EdgeData{kind, std::nullopt, std::nullopt};
  return e;
}

TEST(ConnectionEdges, ConnectorNamesGiveKindsAndLabels) {
  struct KindCase {
    std::optional<std::string> connector;
    const char* kind;
    std::optional<std::string> label;
  };
  const KindCase cases[] = {
      {"FLOW", "main", std::nullopt},           {"flow", "main", std::nullopt},
      {std::nullopt, "main", std::nullopt},     {"   ", "main", std::nullopt},
      {"REJECT", "main", "REJECT"},             {"out2", "main", "out2"},
      {"iterate", "iterate", std::nullopt},     {"Run_If", "run-if", std::nullopt},
      {"SUBJOB_OK", "on-subjob-ok", std::nullopt}, {"SUBJOB_ERROR", "on-subjob-error", std::nullopt},
      {"COMPONENT_OK", "on-component-ok", std::nullopt}, {"COMPONENT_ERROR", "on-component-error", std::nullopt},
      {"PARALLELIZE", "on-subjob-ok", std::nullopt}, {"synchronize", "on-subjob-ok", std::nullopt},
  };
  for (const KindCase& c : cases) {
    const auto edges = connections_to_edges({{"A", "B", c.connector, std::nullopt}}, {"A", "B"}, {});
    ASSERT_EQ(edges.size(), 1u);
    const PipelineEdge& e = edges[0];
    EXPECT_EQ(e.data->connectionType, c.kind) << c.connector.value_or("(none)");
    EXPECT_EQ(e.data->label, c.label) << c.connector.value_or("(none)");
    EXPECT_EQ(e.sourceHandle, "main");
    EXPECT_EQ(e.targetHandle, "main");
    EXPECT_FALSE(e.type);
    EXPECT_FALSE(e.data->condition);
  }
}

TEST(ConnectionEdges, SkippedConnectionsLeaveGapsAndHandlesComeFromTheirPosition) {
  const std::vector<TalendConnection> conns = {
      {"A", "B", "FLOW", std::nullopt}, {"C", "D", "FLOW", std::nullopt}, {"B", "E", "FLOW", std::nullopt}};
  const auto edges = connections_to_edges(conns, {"A", "B", "D", "E"}, {{2, "lookup_1"}});
  EXPECT_EQ(edge_summary(edges), (std::vector<std::string>{"e1:A>B", "e3:B>E"}));
  EXPECT_EQ(edges[1].targetHandle, "lookup_1");

  EXPECT_TRUE(is_row_edge(graph_edge("x", "a", "b", "lookup_2")));
  EXPECT_TRUE(is_row_edge(graph_edge("x", "a", "b", "lookup")));
  EXPECT_FALSE(is_row_edge(graph_edge("x", "a", "b", "iterate")));
  PipelineEdge bare = graph_edge("x", "a", "b");
  bare.data.reset();
  EXPECT_FALSE(is_row_edge(bare));
}

TEST(ConnectionEdges, RowConnectionsFeedTheTablesTheirLabelsName) {
  TalendJobModel m;
  TalendComponent mapper = component_named("tMap", "tMap_1");
  mapper.inputTables = {{"row1", false, {}}, {"row2", false, {}}};
  m.components = {component_named("tFileInputDelimited", "in_1"), component_named("tMysqlInput", "db_1"), mapper,
                  component_named("tUniqRow", "uniq_1")};
  m.connections = {{"in_1", "tMap_1", "FLOW", "row1"},    {"db_1", "tMap_1", "FLOW", " row2 "},
                   {"in_1", "uniq_1", "FLOW", "row3"},    {"db_1", "uniq_1", "FLOW", "row4"},
                   {"tMap_1", "uniq_1", "FLOW", "row5"},  {"in_1", "db_1", "SUBJOB_OK", std::nullopt}};
  std::vector<PipelineNode> nodes;
  for (const TalendComponent& c : m.components) nodes.push_back(plain_node(c.uniqueName));
  const auto edges = job_edges(m, nodes);
  ASSERT_EQ(edges.size(), 6u);
  const std::vector<std::string> handles = {"main", "lookup_1", "main", "lookup", "lookup", "main"};
  for (std::size_t i = 0; i < edges.size(); ++i) EXPECT_EQ(edges[i].targetHandle, handles[i]) << edges[i].id;
  EXPECT_FALSE(connection_target_handles(m, {"in_1", "tMap_1", "db_1", "uniq_1"}).contains(5));
}

// Flows that carry a component's other rows leave the port that holds those rows, or are left
// out with a finding: fed from the main output they would carry the component's main rows.
TEST(ConnectionEdges, RejectsFiltersAndDuplicatesLeaveTheirOwnPortOrNone) {
  PipelineNode typed_file = plain_node("in_1", "src.csv");
  typed_file.data.schema = std::vector<Column>{{"id"}, {"born", ColumnType::Date}};
  PipelineNode text_file = plain_node("in_2", "src.csv");
  text_file.data.schema = std::vector<Column>{{"id"}};
  std::vector<PipelineNode> nodes = {plain_node("uniq_1", "qa.unique"), typed_file, text_file,
                                     plain_node("db_1", "snk.mysql"), plain_node("filter_1"),
                                     plain_node("bad_1", "snk.csv"), plain_node("bad_2", "snk.csv"),
                                     plain_node("bad_3", "snk.csv"), plain_node("bad_4", "snk.csv"),
                                     plain_node("dups", "snk.csv"), plain_node("more_dups", "snk.csv"),
                                     plain_node("kept", "snk.csv")};
  std::vector<PipelineEdge> edges = connections_to_edges(
      {{"uniq_1", "kept", "UNIQUE", std::nullopt}, {"uniq_1", "dups", "DUPLICATE", std::nullopt},
       {"uniq_1", "more_dups", "duplicate", std::nullopt}, {"in_1", "bad_1", "REJECT", std::nullopt},
       {"in_2", "bad_2", "REJECT", std::nullopt}, {"db_1", "bad_3", "REJECT", std::nullopt},
       {"filter_1", "bad_4", "FILTER", std::nullopt}, {"in_1", "uniq_1", "FLOW", "row1"}},
      {"uniq_1", "in_1", "in_2", "db_1", "filter_1", "bad_1", "bad_2", "bad_3", "bad_4", "dups", "more_dups", "kept"},
      {});
  std::vector<ImportIssue> issues;
  route_secondary_flows(nodes, edges, issues);

  std::vector<std::string> routed;
  for (const PipelineEdge& e : edges) routed.push_back(e.id + ":" + e.source + "." + e.sourceHandle.value_or("") + ">" + e.target);
  EXPECT_EQ(routed, (std::vector<std::string>{
                        "e1:uniq_1.main>kept", "e2:uniq_1__duplicates.main>dups",
                        "e3:uniq_1__duplicates.main>more_dups", "e4:in_1.reject>bad_1", "e7:filter_1.main>bad_4",
                        "e8:in_1.main>uniq_1", "rows-uniq_1-uniq_1__duplicates:uniq_1.reject>uniq_1__duplicates"}));
  ASSERT_EQ(nodes.size(), 13u);
  EXPECT_EQ(nodes.back().id, "uniq_1__duplicates");
  EXPECT_EQ(nodes.back().data.componentId, "xf.dropcol");
  EXPECT_EQ(nodes.back().data.properties->get().dump(), R"({"columns":["__node_id","__error_code","__rejected_at"]})");
  EXPECT_EQ(issues, (std::vector<ImportIssue>{
                        ImportIssue::Note{"in_1", "the rows its REJECT flow takes to bad_1 carry __node_id, "
                                                  "__error_code and __rejected_at after the file's columns, where the "
                                                  "job gave errorCode and errorMessage. Check that bad_1 takes these "
                                                  "columns"},
                        ImportIssue::Note{"in_2", "the REJECT flow to bad_2 has no counterpart here: the node reads "
                                                  "every column as text and rejects no row (a row of the wrong "
                                                  "shape fails the read), so the link was left out rather than fed "
                                                  "the node's main rows. Route those rows by hand, or remove bad_2"},
                        ImportIssue::Note{"db_1", "the REJECT flow to bad_3 has no counterpart here: snk.mysql has no "
                                                  "output for those rows, so the link was left out rather than fed "
                                                  "the node's main rows. Route those rows by hand, or remove bad_3"}}));
}

TEST(GraphWalks, WalksEndOnCyclesAndLoopBodiesStopAtTheirSource) {
  const std::vector<PipelineEdge> edges = {graph_edge("1", "a", "b"), graph_edge("2", "b", "c"), graph_edge("3", "c", "a"),
                                           graph_edge("4", "loop", "x"), graph_edge("5", "x", "loop"), graph_edge("6", "x", "y")};
  EXPECT_EQ(reachable_from("lonely", edges), (std::set<std::string>{"lonely"}));
  EXPECT_EQ(reachable_from("b", edges), (std::set<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(is_reachable({}, "n", "n"));
  EXPECT_TRUE(is_reachable(edges, "a", "c"));
  EXPECT_FALSE(is_reachable(edges, "loop", "a"));
  EXPECT_EQ(link_successors("x", edges), (std::vector<std::string>{"loop", "y"}));
  const std::vector<TalendConnection> conns = {{"loop", "x", "iterate", std::nullopt}};
  EXPECT_EQ(iterate_body_set(edges, conns), (std::set<std::string>{"x", "y"}));
  EXPECT_EQ(prefixed_node_id("J1", "tMap_1"), "J1__tMap_1");

  TalendComponent c;
  c.tables["VALUES"] = {{{"SCHEMA_COLUMN", "a"}, {"VALUE", "1"}}, {{"SCHEMA_COLUMN", "no_value"}}};
  c.tables["MAPPING"] = {{{"SCHEMA_COLUMN", "b"}, {"VALUE", "2"}}};
  EXPECT_EQ(inline_table_rows(c, {"MAPPING", "VALUES"}),
            (std::vector<std::pair<std::string, std::string>>{{"b", "2"}, {"a", "1"}}));
}

TEST(JobQueries, ConnectionsEdgesAndParameterTables) {
  const std::vector<TalendConnection> conns = {{"p", "t", "synchronize", "  "}, {"p", "a", "PARALLELIZE", " out2 "},
                                               {"p", "b", std::nullopt, std::nullopt}};
  EXPECT_EQ(synchronize_links(conns), (std::vector<std::pair<std::string, std::string>>{{"p", "t"}}));
  const auto labelled = labelled_connections(conns);
  ASSERT_EQ(labelled.size(), 1u);
  EXPECT_EQ(labelled[0].label, "out2");

  PipelineEdge bare = graph_edge("0", "x", "y");
  bare.data.reset();
  const auto ok = subjob_ok_edges({graph_edge("1", "a", "b"), graph_edge("2", "b", "c", "on-subjob-ok"), bare});
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0].position, 1u);
  EXPECT_EQ(ok[0].source, "b");

  for (auto [raw, unquoted] : std::vector<std::pair<const char*, const char*>>{
           {"  \"a b\"  ", "a b"}, {"\"half", "\"half"}, {"\"", "\""}, {"\"\"", ""}, {" plain ", "plain"}})
    EXPECT_EQ(unquote_parameter(raw), unquoted) << raw;
  const std::vector<TalendTableRow> keys = {{{"KEY_ATTRIBUTE", "TRUE"}, {"SCHEMA_COLUMN", "\"customer_id\""}},
                                            {{"KEY_ATTRIBUTE", "false"}, {"SCHEMA_COLUMN", "name"}},
                                            {{"KEY_ATTRIBUTE", "true"}}};
  EXPECT_EQ(key_schema_columns(keys), (std::vector<std::string>{"customer_id"}));
}

TEST(MapperSplit, EachOutputTableBecomesANodeAndUnlabelledLinksTakeTheFirst) {
  TalendJobModel m;
  TalendComponent mapper = component_named("tMap", "tMap_1");
  mapper.outputTables = {{"out1", {}}, {"out2", {}}};
  mapper.outputFilters = {{"out2", "row1.x > 1"}};
  m.components = {mapper};
  m.connections = {{"in", "tMap_1", "FLOW", "row1"}, {"tMap_1", "a", "FLOW", "out2"}, {"tMap_1", "b", "FLOW", std::nullopt}};
  std::vector<PipelineNode> nodes = {plain_node("in"), plain_node("tMap_1", "xf.map"), plain_node("a"), plain_node("b")};
  nodes[1].position = {10, 20};
  nodes[1].data.properties = Json{{"expressions", Json::object()}, {"filter", "stale"}, {"lookups", Json::array()}};
  std::vector<PipelineEdge> edges = {graph_edge("e1", "in", "tMap_1"), graph_edge("e5", "tMap_1", "a"), graph_edge("e6", "tMap_1", "b")};
  std::vector<ImportIssue> issues;
  split_multi_output_mappers(m, "Job", nodes, edges, issues);

  ASSERT_EQ(nodes.size(), 5u);
  EXPECT_EQ(nodes[3].id, "tMap_1__out1");
  EXPECT_EQ(nodes[3].data.label, "tMap_1__out1");
  EXPECT_EQ(nodes[3].position, (Position{10, 20}));
  EXPECT_EQ(nodes[4].id, "tMap_1__out2");
  EXPECT_EQ(nodes[4].position, (Position{10, 90}));
  // out1 has no active filter: the copied key goes; lookups and the rest are carried over.
  EXPECT_FALSE(nodes[3].data.properties->get().contains("filter"));
  EXPECT_TRUE(nodes[3].data.properties->get().contains("lookups"));
  EXPECT_EQ(edge_summary(edges), (std::vector<std::string>{"e1:in>tMap_1__out1", "e5:tMap_1__out2>a",
                                                           "e6:tMap_1__out1>b", "e1__tMap_1__out2:in>tMap_1__out2"}));
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0], ImportIssue(ImportIssue::UnlabelledLink{"tMap_1", "b", {"tMap_1__out1", "tMap_1__out2"}}));
}

// A lookup that keeps one row of each key gets a step before the mapper's lookup port; when
// the mapper is then split, that one step feeds every split node. An unknown matching mode is
// named in a finding and joins every match.
TEST(LookupMatches, OneRowPerKeyStepsFeedTheLookupPortsOfEverySplitNode) {
  for (const auto& [word, match] : std::vector<std::pair<std::string, std::optional<LookupMatch>>>{
           {"UNIQUE_MATCH", LookupMatch::Last}, {" last_match ", LookupMatch::Last},
           {"FIRST_MATCH", LookupMatch::First}, {"ALL_MATCHES", LookupMatch::All}, {"ALL_ROWS", LookupMatch::All},
           {"", LookupMatch::All}, {"BEST_MATCH", std::nullopt}})
    EXPECT_EQ(lookup_match_of(word), match) << word;

  TalendJobModel m;
  TalendComponent mapper = component_named("tMap", "tMap_1");
  mapper.inputTables = {{"row1", false, {}, "UNIQUE_MATCH"},
                        {"row2", false, {{"id", "row1.id"}}, "FIRST_MATCH"},
                        {"row3", true, {{"code", "row1.code"}, {"day", "row1.day"}}, "BEST_MATCH"},
                        {"row4", false, {}, "ALL_ROWS"}};
  mapper.mapperSchema = {{"row2.id", "id_Integer"}};
  mapper.outputTables = {{"out1", {}}, {"out2", {}}};
  m.components = {mapper};
  m.connections = {{"in", "tMap_1", "FLOW", "row1"}, {"lk", "tMap_1", "FLOW", "row2"},
                   {"lk3", "tMap_1", "FLOW", "row3"}, {"lk4", "tMap_1", "FLOW", "row4"},
                   {"tMap_1", "a", "FLOW", "out1"}, {"tMap_1", "b", "FLOW", "out2"}};
  std::vector<PipelineNode> nodes = {plain_node("in"), plain_node("lk"), plain_node("lk3"), plain_node("lk4"),
                                     plain_node("tMap_1", "xf.map"), plain_node("a"), plain_node("b")};
  nodes[4].data.properties = Json::object();
  std::vector<PipelineEdge> edges = job_edges(m, nodes);
  std::vector<ImportIssue> issues;
  keep_matched_lookup_rows(m, nodes, edges, issues);
  split_multi_output_mappers(m, "Job", nodes, edges, issues);

  std::vector<std::string> wired;
  for (const PipelineEdge& e : edges) wired.push_back(e.id + ":" + e.source + ">" + e.target + "." + *e.targetHandle);
  EXPECT_EQ(wired, (std::vector<std::string>{
                       "e1:in>tMap_1__out1.main", "e2:lk>tMap_1__lookup_1_first.main", "e3:lk3>tMap_1__out1.lookup_2",
                       "e4:lk4>tMap_1__out1.lookup_3", "e5:tMap_1__out1>a.main", "e6:tMap_1__out2>b.main",
                       "rows-tMap_1__lookup_1_first-tMap_1:tMap_1__lookup_1_first>tMap_1__out1.lookup_1",
                       "e1__tMap_1__out2:in>tMap_1__out2.main", "e3__tMap_1__out2:lk3>tMap_1__out2.lookup_2",
                       "e4__tMap_1__out2:lk4>tMap_1__out2.lookup_3",
                       "rows-tMap_1__lookup_1_first-tMap_1__tMap_1__out2:tMap_1__lookup_1_first>tMap_1__out2.lookup_1"}));
  EXPECT_EQ(node_ids(nodes), (std::vector<std::string>{"in", "lk", "lk3", "lk4", "a", "b", "tMap_1__lookup_1_first",
                                                        "tMap_1__out1", "tMap_1__out2"}));
  const PipelineNode& step = nodes[6];
  EXPECT_EQ(step.data.componentId, "code.sql");
  EXPECT_EQ(step.data.properties->get()["sql"],
            "SELECT * EXCLUDE (__lookup_order) FROM (SELECT *, row_number() OVER () AS __lookup_order FROM input) "
            "QUALIFY row_number() OVER (PARTITION BY TRY_CAST(\"id\" AS BIGINT) ORDER BY __lookup_order ASC) = 1");
  EXPECT_EQ(issues, (std::vector<ImportIssue>{ImportIssue::Note{
                        "tMap_1", "the lookup row3 has the matching mode BEST_MATCH, which the import does not know, "
                                  "so every lookup row of a key meets the main row. Check that is what the job did"}}));
}

TEST(IterationSources, FileIterationRowsBecomeAMappingOverTheFileList) {
  auto iterate_to_flow = [](std::vector<TalendTableRow> rows) {
    TalendJobModel m;
    TalendComponent c = component_named("tIterateToFlow", "tIterateToFlow_1");
    c.tables["MAPPING"] = std::move(rows);
    m.components = {c};
    return m;
  };
  const TalendJobModel good = iterate_to_flow(
      {{{"SCHEMA_COLUMN", " path "}, {"VALUE", "((String)globalMap.get(\"tFileList_1_CURRENT_FILEPATH\"))"}},
       {{"SCHEMA_COLUMN", "dir"}, {"VALUE", "globalMap.get( \"tFileList_1_CURRENT_FILEDIRECTORY\")"}},
       {{"SCHEMA_COLUMN", "name"}, {"VALUE", "(String)globalMap.get(\"tFileList_1_CURRENT_FILE\")"}}});
  std::vector<PipelineNode> nodes = {plain_node("tFileList_1", "src.filelist"),
                                     plain_node("tIterateToFlow_1", "src.inline")};
  nodes[1].type = "source";
  nodes[1].data.properties = Json{{"columns", Json::object()}};
  std::vector<PipelineEdge> edges;
  convert_iteration_sources(good, nodes, edges);
  EXPECT_EQ(nodes[1].data.componentId, "xf.map");
  EXPECT_EQ(nodes[1].type, "source");
  EXPECT_EQ(nodes[1].data.properties->get(),
            Json::parse(R"j({"expressions":{"path":"file","dir":"regexp_replace(file, '[^/]+$', '')","name":"filename"}})j"));
  EXPECT_EQ(edge_summary(edges), (std::vector<std::string>{"rows-tFileList_1-tIterateToFlow_1:tFileList_1>tIterateToFlow_1"}));
  convert_iteration_sources(good, nodes, edges);  // already fed: no second edge
  EXPECT_EQ(edges.size(), 1u);

  for (const TalendJobModel& bad :
       {iterate_to_flow({{{"SCHEMA_COLUMN", "a"}, {"VALUE", "globalMap.get(\"tFileList_1_CURRENT_FILE\")"}},
                         {{"SCHEMA_COLUMN", "b"}, {"VALUE", "globalMap.get(\"tFileList_2_CURRENT_FILE\")"}}}),
        iterate_to_flow({{{"SCHEMA_COLUMN", "a"}, {"VALUE", "\"literal\""}}}),
        iterate_to_flow({{{"SCHEMA_COLUMN", "a"}, {"VALUE", "globalMap.get(\"_CURRENT_FILE\")"}}}), iterate_to_flow({})}) {
    std::vector<PipelineNode> left = {plain_node("tIterateToFlow_1", "src.inline")};
    std::vector<PipelineEdge> none;
    convert_iteration_sources(bad, left, none);
    EXPECT_EQ(left[0].data.componentId, "src.inline");
    EXPECT_TRUE(none.empty());
  }
}

TEST(ChildJobMarks, OnlyCallsWhoseRowsFeedDataFlowReturnRows) {
  std::vector<PipelineNode> nodes = {plain_node("feeds", "ctl.runjob"), plain_node("triggers", "ctl.runjob"),
                                     plain_node("odd", "ctl.runjob"), plain_node("map", "xf.map")};
  nodes[0].data.properties = Json{{"pipelineRef", "child.json"}};
  nodes[2].data.properties = Json::array();
  mark_rows_returning_child_jobs(nodes, {graph_edge("1", "feeds", "map"), graph_edge("2", "triggers", "map", "on-subjob-ok"),
                                         graph_edge("3", "odd", "map"), graph_edge("4", "map", "feeds")});
  EXPECT_EQ(nodes[0].data.properties->get(), Json::parse(R"({"pipelineRef":"child.json","returnsRows":true})"));
  EXPECT_FALSE(nodes[1].data.properties);
  EXPECT_EQ(nodes[2].data.properties->get(), Json::array());
  EXPECT_FALSE(nodes[3].data.properties);
}

// A job model whose connections become the edges the rewiring starts from.
struct TriggerJob {
  TalendJobModel model;
  std::vector<PipelineNode> nodes;
  std::vector<PipelineEdge> edges;
  TriggerJob(std::initializer_list<const char*> ids, std::vector<TalendConnection> conns,
             std::vector<std::string> starts = {}) {
    nodes = plain_nodes(ids);
    for (const char* id : ids) model.components.push_back(component_named("tX", id));
    model.connections = std::move(conns);
    model.subjobStarts = std::move(starts);
    edges = job_edges(model, nodes);
  }
  std::vector<std::string> rewired() {
    rewire_triggers(model, nodes, edges);
    return edge_summary(edges);
  }
};

TEST(TriggerRewiring, SynchronizeWaitsForTheEndOfEveryParallelBranch) {
  TriggerJob job({"tParallelize_1", "tRunJob_1", "tDBInput_1", "tMap_1", "tDBOutput_1", "tRunJob_3"},
                 {{"tParallelize_1", "tRunJob_1", "PARALLELIZE"},
                  {"tParallelize_1", "tDBInput_1", "PARALLELIZE"},
                  {"tParallelize_1", "tRunJob_3", "SYNCHRONIZE"},
                  {"tDBInput_1", "tMap_1", "FLOW"},
                  {"tMap_1", "tDBOutput_1", "FLOW"}});
  EXPECT_EQ(job.rewired(), (std::vector<std::string>{"e1:tParallelize_1>tRunJob_1", "e2:tParallelize_1>tDBInput_1",
                                                     "e4:tDBInput_1>tMap_1", "e5:tMap_1>tDBOutput_1",
                                                     "join-tRunJob_1-tRunJob_3:tRunJob_1>tRunJob_3",
                                                     "join-tDBOutput_1-tRunJob_3:tDBOutput_1>tRunJob_3"}));
  EXPECT_EQ(job.edges.back().data->connectionType, "on-subjob-ok");
}

TEST(TriggerRewiring, SubjobOkLeavesFromTheEndsOfItsSubjob) {
  TriggerJob moved({"tDBInput_1", "tLogRow_1", "tJava_2", "tJava_3"},
                   {{"tDBInput_1", "tLogRow_1", "FLOW"},
                    {"tDBInput_1", "tJava_2", "SUBJOB_OK"},
                    {"tJava_2", "tJava_3", "SUBJOB_OK"}});
  EXPECT_EQ(moved.rewired(), (std::vector<std::string>{"e1:tDBInput_1>tLogRow_1", "e3:tJava_2>tJava_3",
                                                       "after-tLogRow_1-tJava_2:tLogRow_1>tJava_2"}));
  // The target already runs before the end of the subjob: a trigger from there would close a
  // cycle, so the link stays where it was.
  TriggerJob cyclic({"tDBInput_1", "tLogRow_1", "tJava_2"},
                    {{"tDBInput_1", "tLogRow_1", "FLOW"},
                     {"tDBInput_1", "tJava_2", "SUBJOB_OK"},
                     {"tJava_2", "tLogRow_1", "FLOW"}});
  EXPECT_EQ(cyclic.rewired(), (std::vector<std::string>{"e1:tDBInput_1>tLogRow_1", "e2:tDBInput_1>tJava_2",
                                                        "e3:tJava_2>tLogRow_1"}));
}

TEST(TriggerRewiring, UnlinkedSubjobsRunInFileOrder) {
  TriggerJob two({"tFileList_1", "tLogRow_1", "tLogRow_2", "tDBInput_2", "tLogRow_3"},
                 {{"tFileList_1", "tLogRow_1", "FLOW"}, {"tFileList_1", "tLogRow_2", "FLOW"},
                  {"tDBInput_2", "tLogRow_3", "FLOW"}},
                 {"tFileList_1", "tDBInput_2"});
  EXPECT_EQ(two.rewired(), (std::vector<std::string>{"e1:tFileList_1>tLogRow_1", "e2:tFileList_1>tLogRow_2",
                                                     "e3:tDBInput_2>tLogRow_3",
                                                     "order-tLogRow_1-tDBInput_2:tLogRow_1>tDBInput_2",
                                                     "order-tLogRow_2-tDBInput_2:tLogRow_2>tDBInput_2"}));
  TriggerJob single({"tDBInput_2", "tLogRow_3"}, {{"tDBInput_2", "tLogRow_3", "FLOW"}}, {"tDBInput_2"});
  EXPECT_EQ(single.rewired(), (std::vector<std::string>{"e1:tDBInput_2>tLogRow_3"}));
  // A start that produced no node gets no edge: it would point at nothing.
  TriggerJob gone({"tDBInput_2", "tLogRow_3"}, {{"tDBInput_2", "tLogRow_3", "FLOW"}}, {"tDBInput_2", "tJava_9"});
  EXPECT_EQ(gone.rewired(), (std::vector<std::string>{"e1:tDBInput_2>tLogRow_3"}));
  // Lone components are subjobs too.
  TriggerJob lone({"tPrejob_1", "tJava_1"}, {}, {"tPrejob_1", "tJava_1"});
  EXPECT_EQ(lone.rewired(), (std::vector<std::string>{"order-tPrejob_1-tJava_1:tPrejob_1>tJava_1"}));
}

}  // namespace
}  // namespace sorbel
