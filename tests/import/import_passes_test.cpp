// The passes over converted jobs: Java assignment chains inside one job, and across all jobs
// of a run joblet expansion, the child-job return check and the Snowflake staging mirror
// selection; and the sentences of the findings.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/import/across_jobs/child_job_returns.h"
#include "engine/import/output/issue_text.h"
#include "engine/import/java/rewrites.h"
#include "tests/import/import_test_support.h"
#include "engine/import/across_jobs/joblet_expansion.h"
#include "engine/import/across_jobs/staging_mirror_selection.h"

namespace sorbel {
namespace {

using import_test::edge_summary;
using import_test::node_ids;

PipelineNode node_of(const std::string& id, std::optional<std::string> component = std::nullopt,
                     std::optional<Json> props = std::nullopt, std::string label = {}) {
  PipelineNode n;
  n.id = id;
  n.data.label = label.empty() ? id : label;
  n.data.componentId = std::move(component);
  if (props) n.data.properties = std::move(*props);
  return n;
}

PipelineEdge edge_of(const std::string& id, const std::string& from, const std::string& to,
                     std::optional<std::string> label = std::nullopt) {
  PipelineEdge e;
  e.id = id;
  e.source = from;
  e.target = to;
  e.sourceHandle = "main";
  e.targetHandle = "main";
  e.data = EdgeData{"main", std::move(label), std::nullopt};
  return e;
}


PipelineNode call_of(const std::string& id, const std::string& ref) {
  return node_of(id, "ctl.runjob", Json{{"pipelineRef", ref}});
}

TalendJob joblet_job(const std::string& name, std::vector<PipelineNode> inner, std::vector<PipelineEdge> edges) {
  TalendJob j;
  j.name = name;
  j.nodes = {node_of("INPUT_1", std::nullopt, std::nullopt, "INPUT (unmapped)")};
  for (PipelineNode& n : inner) j.nodes.push_back(std::move(n));
  j.nodes.push_back(node_of("OUTPUT_1", std::nullopt, std::nullopt, "OUTPUT (unmapped)"));
  j.nodes.push_back(node_of("OUTPUT_2", std::nullopt, std::nullopt, "OUTPUT (unmapped)"));
  j.edges = std::move(edges);
  j.issues = {ImportIssue::Unmapped{"INPUT_1", "INPUT"}, ImportIssue::Unmapped{"OUTPUT_1", "OUTPUT"}};
  j.componentCounts = {{"INPUT", 1}, {"OUTPUT", 2}};
  return j;
}

TEST(JobletExpansion, ACallIsReplacedByTheJobletsNodesAndEdges) {
  TalendJob joblet = joblet_job("J", {node_of("tA", "xf.log"), node_of("tB", "xf.sort")},
                                {edge_of("j1", "INPUT_1", "tA"), edge_of("j2", "tA", "tB"), edge_of("j3", "tB", "OUTPUT_1")});
  joblet.issues.push_back(ImportIssue::JavaBody{"tA", false});
  joblet.componentCounts["tLogRow"] = 1;
  TalendJob job;
  job.name = "P";
  job.nodes = {node_of("S", "src.csv"), call_of("R", "J.json"), node_of("T", "snk.csv")};
  job.edges = {edge_of("e1", "S", "R"), edge_of("e2", "R", "T")};
  job.issues = {ImportIssue::ReturnsRows{"R"}, ImportIssue::Unmapped{"S", "tS"}, ImportIssue::ReturnsRows{"T"}};
  job.componentCounts = {{"tLogRow", 2}, {"J", 1}};
  TalendJob* jobs[] = {&joblet, &job};
  const auto expanded = expand_joblets(jobs);

  EXPECT_EQ(expanded, (std::set<std::string>{"J.json"}));
  EXPECT_EQ(node_ids(job.nodes), (std::vector<std::string>{"S", "T", "R__tA", "R__tB"}));
  EXPECT_EQ(job.nodes[2].data.label, "R__tA");
  EXPECT_EQ(job.nodes[2].data.componentId, "xf.log");
  EXPECT_EQ(edge_summary(job.edges), (std::vector<std::string>{"e4:S>R__tA", "e2:R__tB>T", "e3:R__tA>R__tB"}));
  EXPECT_EQ(job.issues, (std::vector<ImportIssue>{ImportIssue::Unmapped{"S", "tS"}, ImportIssue::ReturnsRows{"T"},
                                                  ImportIssue::JavaBody{"tA", false}}));
  EXPECT_EQ(job.componentCounts, (std::map<std::string, std::size_t>{{"INPUT", 1}, {"J", 1}, {"OUTPUT", 2}, {"tLogRow", 3}}));
  EXPECT_EQ(node_ids(joblet.nodes).size(), 5u);  // the joblet itself is left as it was
}

TEST(JobletExpansion, EntriesExitsAndTwoUses) {
  TalendJob joblet = joblet_job("K", {node_of("a", "xf.log"), node_of("b", "xf.log")},
                                {edge_of("k1", "INPUT_1", "a"), edge_of("k2", "INPUT_1", "b"),
                                 edge_of("k3", "a", "OUTPUT_1"), edge_of("k4", "b", "OUTPUT_2")});
  TalendJob job;
  job.name = "P";
  job.nodes = {node_of("S"), call_of("C1", "K.json"), node_of("X"), node_of("Y"), call_of("C2", "K.json"),
               call_of("Other", "plain.json")};
  job.edges = {edge_of("e1", "S", "C1"), edge_of("e2", "C1", "X", "OUTPUT_2"), edge_of("e3", "C1", "Y"),
               edge_of("e4", "C2", "X", "OUTPUT_1")};
  TalendJob plain;
  plain.name = "plain";
  plain.nodes = {node_of("z", "xf.log")};
  TalendJob* jobs[] = {&job, &joblet, &plain};
  expand_joblets(jobs);

  EXPECT_EQ(node_ids(job.nodes), (std::vector<std::string>{"S", "X", "Y", "Other", "C1__a", "C1__b", "C2__a", "C2__b"}));
  // Two entries: the edge in becomes two, numbered on; an edge out follows its port's label (and
  // loses it), and one without a label has no exit to take when there are two.
  EXPECT_EQ(edge_summary(job.edges),
            (std::vector<std::string>{"e5:S>C1__a", "e6:S>C1__b", "e2:C1__b>X", "e4:C2__a>X"}));
  EXPECT_FALSE(job.edges[2].data->label);
}

std::string note_text(const ImportIssue& issue) {
  const auto* note = issue.as<ImportIssue::Note>();
  return note ? note->text : std::string();
}

TEST(JobletExpansion, AJobletThatUsesItselfIsExpandedOnceAndTheLoopNamed) {
  // Self calls itself; Ping and Pong call each other. A job using either gets one copy, and the
  // call that would start the loop again stays a call with a finding naming the loop.
  TalendJob self = joblet_job("Self", {node_of("work", "xf.log"), call_of("again", "Self.json")},
                              {edge_of("s1", "INPUT_1", "work"), edge_of("s2", "work", "again")});
  TalendJob ping = joblet_job("Ping", {call_of("to_pong", "Pong.json")}, {edge_of("p1", "INPUT_1", "to_pong")});
  TalendJob pong = joblet_job("Pong", {call_of("to_ping", "Ping.json")}, {edge_of("q1", "INPUT_1", "to_ping")});
  TalendJob job;
  job.name = "P";
  job.nodes = {call_of("R", "Self.json"), call_of("G", "Ping.json")};
  TalendJob* jobs[] = {&job, &self, &ping, &pong};
  const auto left_out = expand_joblets(jobs);

  EXPECT_EQ(node_ids(job.nodes), (std::vector<std::string>{"R__work", "R__again", "G__to_pong__to_ping"}));
  ASSERT_EQ(job.issues.size(), 2u);
  EXPECT_EQ(job.issues[0].node(), "R__again");
  EXPECT_NE(note_text(job.issues[0]).find("the joblet Self.json uses itself (Self.json -> Self.json)"), std::string::npos)
      << note_text(job.issues[0]);
  EXPECT_EQ(job.issues[1].node(), "G__to_pong__to_ping");
  EXPECT_NE(note_text(job.issues[1]).find("(Ping.json -> Pong.json -> Ping.json)"), std::string::npos)
      << note_text(job.issues[1]);
  // In its own file the self call is refused at once: the joblet keeps its one node of work.
  EXPECT_EQ(node_ids(self.nodes), (std::vector<std::string>{"INPUT_1", "work", "again", "OUTPUT_1", "OUTPUT_2"}));
  EXPECT_EQ(self.issues.back().node(), "again");
  // Every joblet lives on in P, which nothing expands: all three are left out.
  EXPECT_EQ(left_out, (std::set<std::string>{"Ping.json", "Pong.json", "Self.json"}));
}

TEST(JobletExpansion, OnlyJobletsExpandedIntoAWrittenJobAreLeftOut) {
  // Self uses only itself and Ping and Pong only each other: nothing else uses them, so each is
  // written with its finding instead of vanishing. Inner is used only by Outer, which nothing
  // uses: Outer is written and Inner lives on in it.
  TalendJob self = joblet_job("Self", {call_of("again", "Self.json")}, {edge_of("s1", "INPUT_1", "again")});
  TalendJob ping = joblet_job("Ping", {call_of("to_pong", "Pong.json")}, {edge_of("p1", "INPUT_1", "to_pong")});
  TalendJob pong = joblet_job("Pong", {call_of("to_ping", "Ping.json")}, {edge_of("q1", "INPUT_1", "to_ping")});
  TalendJob inner = joblet_job("Inner", {node_of("w", "xf.log")}, {edge_of("i1", "INPUT_1", "w")});
  TalendJob outer = joblet_job("Outer", {call_of("in", "Inner.json")}, {edge_of("o1", "INPUT_1", "in")});
  TalendJob* jobs[] = {&self, &ping, &pong, &inner, &outer};
  EXPECT_EQ(expand_joblets(jobs), (std::set<std::string>{"Inner.json"}));
  EXPECT_NE(note_text(self.issues.back()).find("uses itself (Self.json -> Self.json)"), std::string::npos);
  EXPECT_NE(note_text(ping.issues.back()).find("(Ping.json -> Pong.json -> Ping.json)"), std::string::npos);
  EXPECT_NE(note_text(pong.issues.back()).find("(Pong.json -> Ping.json -> Pong.json)"), std::string::npos);
}

TEST(JobletExpansion, DeepNestingAndManyCallsStopAtTheirLimits) {
  // A chain of distinct joblets L1 -> L2 -> ... -> L6 nested past the limit of 3.
  std::vector<TalendJob> chain;
  for (int i = 1; i <= 6; ++i) {
    std::vector<PipelineNode> inner = {node_of("w", "xf.log")};
    if (i < 6) inner.push_back(call_of("c", "L" + std::to_string(i + 1) + ".json"));
    chain.push_back(joblet_job("L" + std::to_string(i), std::move(inner), {edge_of("l1", "INPUT_1", "w")}));
  }
  TalendJob deep;
  deep.name = "P";
  deep.nodes = {call_of("R", "L1.json")};
  std::vector<TalendJob*> jobs = {&deep};
  for (TalendJob& j : chain) jobs.push_back(&j);
  expand_joblets(jobs, {.nesting = 3, .expansions = 1000});
  ASSERT_EQ(deep.issues.size(), 1u);
  EXPECT_EQ(deep.issues[0].node(), "R__c__c__c");
  EXPECT_NE(note_text(deep.issues[0]).find("nested more than 3 levels"), std::string::npos) << note_text(deep.issues[0]);

  // Twenty-five uses of one joblet with room for twenty: the five calls left each get a finding.
  TalendJob leaf = joblet_job("Leaf", {node_of("w", "xf.log")}, {edge_of("f1", "INPUT_1", "w")});
  TalendJob wide;
  wide.name = "Wide";
  for (int i = 0; i < 25; ++i) wide.nodes.push_back(call_of("C" + std::to_string(i), "Leaf.json"));
  TalendJob* both[] = {&wide, &leaf};
  expand_joblets(both, {.nesting = 16, .expansions = 20});
  std::size_t calls_left = 0;
  for (const PipelineNode& n : wide.nodes) calls_left += n.data.componentId == "ctl.runjob";
  EXPECT_EQ(calls_left, 5u);
  ASSERT_EQ(wide.issues.size(), 5u);
  EXPECT_NE(note_text(wide.issues[0]).find("more than 20 joblet calls"), std::string::npos);
}

TEST(ChildJobReturns, CallsThatExpectRowsFromAChildThatReturnsNone) {
  auto call = [](const std::string& id, Json returns, const std::string& ref) {
    Json props = Json{{"pipelineRef", ref}};
    if (!returns.is_null()) props["returnsRows"] = returns;
    return node_of(id, "ctl.runjob", props);
  };
  TalendJob parent;
  parent.name = "P";
  parent.nodes = {call("silent", true, "C.json"), call("returning", true, "R.json"), call("no_flag", false, "C.json"),
                  call("text_flag", "true", "C.json"), call("missing", nullptr, "C.json"),
                  call("elsewhere", true, "Unconverted.json")};
  TalendJob body;
  body.name = "P__loop";
  body.nodes = {call("in_body", true, "C.json")};
  parent.bodies = {body};
  TalendJob silent_child;
  silent_child.name = "C";
  silent_child.nodes = {node_of("x", "xf.log")};
  TalendJob returning_child;
  returning_child.name = "R";
  TalendJob deep;
  deep.name = "R__loop";
  deep.nodes = {node_of("ret", "snk.parquet", Json{{"path", "${SORBEL_RETURN}"}})};
  returning_child.nodes = {node_of("y", "xf.log")};
  returning_child.bodies = {deep};
  TalendJob* jobs[] = {&parent, &silent_child, &returning_child};
  check_child_job_returns(jobs);
  EXPECT_EQ(parent.issues, (std::vector<ImportIssue>{ImportIssue::ReturnsRows{"silent"}, ImportIssue::ReturnsRows{"in_body"}}));
  EXPECT_TRUE(parent.bodies[0].issues.empty());
  EXPECT_TRUE(silent_child.issues.empty());
}

// A child converted twice under one name: the one beside the caller is the one a run finds
// first; of several elsewhere none is taken, and the finding says where they are.
TEST(ChildJobReturns, TheChildBesideTheCallerIsJudgedAndSeveralElsewhereAreNamed) {
  auto caller = [](const std::string& name) {
    TalendJob job;
    job.name = name;
    job.nodes = {node_of("run_1", "ctl.runjob", Json{{"pipelineRef", "C.json"}, {"returnsRows", true}})};
    return job;
  };
  TalendJob here = caller("P"), away = caller("Q");
  TalendJob returning, silent, other;
  returning.name = silent.name = other.name = "C";
  returning.nodes = {node_of("ret", "snk.parquet", Json{{"path", "${SORBEL_RETURN}"}})};
  const PlacedJob jobs[] = {{&here, "a"}, {&away, "q"}, {&returning, "a"}, {&silent, "b"}, {&other, "c"}};
  check_child_job_returns(jobs);
  EXPECT_TRUE(here.issues.empty());
  EXPECT_EQ(away.issues, (std::vector<ImportIssue>{ImportIssue::Note{
                             "run_1", "the child job C.json was written 3 times, at a/C.json, b/C.json, c/C.json, and "
                                      "none lies beside this job, so neither is taken for it. Set pipelineRef to the "
                                      "one meant"}}));
}

PipelineNode snowflake_sink(const std::string& id, const std::string& table) {
  return node_of(id, "snk.snowflake", Json{{"tableName", table}});
}
PipelineNode snowflake_query(const std::string& id, const std::string& query) {
  return node_of(id, "src.snowflake", Json{{"query", query}, {"tableName", "ignored"}});
}

TEST(StagingMirror, SourceTablesComeFromTheQueryOrTheTableName) {
  struct TablesCase {
    const char* query;
    std::vector<std::string> tables;
  };
  const TablesCase cases[] = {
      {"SELECT * FROM STG_ORDERS", {"STG_ORDERS"}},
      {"select o.* From STG o\njoin ITEMS i on o.id = i.id", {"STG", "ITEMS"}},
      {"SELECT * FROM db.schema.STG;", {"db.schema.STG"}},
      {"SELECT * FROM A, B WHERE x IN (SELECT y FROM C)", {"A", "C"}},
      {"SELECT * FROM (SELECT 1) t", {}},
      {"SELECT * FROM f(x)", {}},
      {"SELECT * FROM ${stage_table}", {"${stage_table}"}},
      {"SELECT * FROM \"Quoted\"", {"\"Quoted\""}},
      {"SELECT 1 FROM", {}},
  };
  for (const TablesCase& c : cases) EXPECT_EQ(snowflake_source_tables(snowflake_query("s", c.query)), c.tables) << c.query;
  EXPECT_EQ(snowflake_source_tables(node_of("s", "src.snowflake", Json{{"query", "  "}, {"tableName", " T "}})),
            (std::vector<std::string>{"T"}));
  EXPECT_TRUE(snowflake_source_tables(node_of("s", "src.snowflake")).empty());
  EXPECT_TRUE(is_kept_mirror_source_key("limit"));
  EXPECT_FALSE(is_kept_mirror_source_key("warehouse"));
}

TEST(StagingMirror, ATableIsMirroredOnlyWhenOneSinkWritesItAndItsReadersReadOnlyMirroredTables) {
  struct MirrorCase {
    const char* name;
    std::vector<PipelineNode> writers;  // job A
    std::vector<PipelineNode> readers;  // job B
    std::vector<PipelineNode> in_body;  // a loop body of job B
    std::set<std::string> mirrored;
  };
  const MirrorCase cases[] = {
      {"one_writer_one_reader", {snowflake_sink("w", "STG_ORDERS")}, {snowflake_query("r", "SELECT * FROM STG_ORDERS")}, {},
       {"STG_ORDERS"}},
      {"writer_in_a_loop_body", {}, {snowflake_query("r", "SELECT * FROM STG_ORDERS")}, {snowflake_sink("w", "STG_ORDERS")},
       {"STG_ORDERS"}},
      {"two_writers", {snowflake_sink("w1", "STG"), snowflake_sink("w2", "STG")}, {snowflake_query("r", "select * from STG")},
       {}, {}},
      {"joined_with_a_warehouse_table", {snowflake_sink("w", "STG_ORDERS")},
       {snowflake_query("r", "SELECT * FROM STG_ORDERS o JOIN CUSTOMERS c ON o.c = c.id")}, {}, {}},
      {"chained_drops", {snowflake_sink("w1", "T1"), snowflake_sink("w2", "T2")},
       {snowflake_query("r1", "SELECT * FROM T1 JOIN WAREHOUSE_T"), snowflake_query("r2", "SELECT * FROM T1 join T2")}, {}, {}},
      {"subquery_neither_blocks_nor_mirrors", {snowflake_sink("w", "STG")},
       {snowflake_query("r1", "SELECT * FROM (SELECT * FROM STG) s JOIN OTHER"), snowflake_query("r2", "SELECT * FROM STG")},
       {}, {"STG"}},
      {"qualified_names_match_exactly", {snowflake_sink("w1", "db.schema.STG"), snowflake_sink("w2", "STG")},
       {snowflake_query("r", "SELECT * FROM db.schema.STG;")}, {}, {"db.schema.STG"}},
      {"written_but_never_read", {snowflake_sink("w", "STG")}, {node_of("csv", "src.csv")}, {}, {}},
  };
  for (const MirrorCase& c : cases) {
    TalendJob a, b, body;
    a.nodes = c.writers;
    b.nodes = c.readers;
    body.nodes = c.in_body;
    b.bodies = {body};
    TalendJob* jobs[] = {&a, &b};
    EXPECT_EQ(select_staging_mirror(jobs), c.mirrored) << c.name;
  }
}

TEST(ImportIssueText, EveryVariantReadsAsItsSentence) {
  struct TextCase {
    ImportIssue issue;
    const char* text;
  };
  const TextCase cases[] = {
      {ImportIssue::Unmapped{"n", "tFoo"},
       "n: no Sorbel equivalent for tFoo; the node was imported as a placeholder and needs replacing by hand"},
      {ImportIssue::Repository{"n", "tMysqlInput"},
       "n (tMysqlInput) uses a repository connection, so its host and credentials are not in this job file. Fill "
       "them in, or point the node at a saved connection"},
      {ImportIssue::EncryptedValue{"n", "PASS", "${ENV:N_PASS}"},
       "n: PASS is encrypted with a Studio key and cannot be read. Set ${ENV:N_PASS} in the environment before running"},
      {ImportIssue::UntranslatedColumn{"n", "total", "a.b()"},
       "n: output column total is computed by Java (`a.b()`), which does not translate. Rewrite it as a SQL expression"},
      {ImportIssue::ReturnsRows{"n"},
       "n: the job it calls hands rows back to this one. A child pipeline runs for its side effects and returns "
       "nothing, so this node would stand in an empty relation. Have the child write a table this job reads, or "
       "fold the child's work in here"},
      {ImportIssue::JavaBody{"n", true},
       "n: the Java body only prints, so it carries no rules to port. Drop the node, or replace it with a log"},
      {ImportIssue::JavaBody{"n", false}, "n: the Java body has to be rewritten as SQL before this job runs"},
      {ImportIssue::SetsFromRow{"n", {"last"}},
       "n: sets last from the row it is given. The Java ran once per row, so the last row decided what they held; a "
       "node sets them once, from the first row. The same thing for a single row, a different one for more"},
      {ImportIssue::WriteAction{"n", "UPDATE", "upsert"},
       "n: the legacy write action UPDATE amends rows that match the key and drops the rest. The nearest write mode "
       "here is 'upsert', which also inserts the rows that do not match. Check that is what the table should hold"},
      {ImportIssue::DatabaseChange{"n", "DELETE"},
       "n: this step runs a DELETE, which changes the database rather than returning rows. A SQL step here is read "
       "as a query and becomes a view, so the DELETE would not run. Move it into the sink that writes the table, or "
       "run it outside the pipeline"},
      {ImportIssue::UnlabelledLink{"tMap_1", "b", {"out1", "out2"}},
       "tMap_1: the link to b does not say which of its outputs it carries (out1, out2). It was attached to the "
       "first; check that is the one intended, because the outputs of a mapper are usually alternatives"},
      {ImportIssue::Note{"n", "something to look at"}, "n: something to look at"},
  };
  for (const TextCase& c : cases) EXPECT_EQ(import_issue_text(c.issue), c.text) << c.issue.tag();
}

TEST(ImportIssueText, AnUntranslatedExpressionIsCutAtTheCapWithANote) {
  // 100 KB of generated Java, with a character of two bytes across the cut.
  const std::string head = std::string(kShownExpressionChars - 1, 'x') + "\xc3\xa9";
  const std::string expression = head + std::string(100 * 1024, 'y');
  const std::string text = import_issue_text(ImportIssue::UntranslatedColumn{"n", "total", expression});
  EXPECT_EQ(text, "n: output column total is computed by Java (`" + head + "... (cut at 200 of " +
                      std::to_string(kShownExpressionChars + 100 * 1024) +
                      " characters; the whole expression is in the job file)`), which does not translate. Rewrite "
                      "it as a SQL expression");
  // At the cap it is shown whole.
  const std::string fits(kShownExpressionChars, 'z');
  EXPECT_NE(import_issue_text(ImportIssue::UntranslatedColumn{"n", "c", fits}).find("(`" + fits + "`)"), std::string::npos);
}

// A tJava* component with its CODE and the node and edges the reader made for it.
struct JavaJob {
  TalendJobModel model;
  std::vector<PipelineNode> nodes;
  std::vector<PipelineEdge> edges;
  std::vector<ImportIssue> issues;
  explicit JavaJob(const std::string& code, const std::string& component = "tJava") {
    TalendComponent c;
    c.componentName = component;
    c.uniqueName = "tJava_1";
    c.params["CODE"] = code;
    model.components = {c};
    nodes = {node_of("before"), node_of("tJava_1", "code.sql", Json{{"untranslatedSource", code}}), node_of("after")};
    nodes[1].position = {5, 10};
    nodes[1].type = "transform";
    edges = {edge_of("e1", "before", "tJava_1"), edge_of("e2", "tJava_1", "after")};
    issues = {ImportIssue::JavaBody{"tJava_1", false}, ImportIssue::JavaBody{"other", false}};
    convert_java_assignment_chains(model, nodes, edges, issues);
  }
};

TEST(JavaAssignmentChains, AssignmentsBecomeAChainOfVariableNodes) {
  for (const char* code : {"context.start = \"2024-01-01\";\ncontext.n = 5;",
                           "\"context.start = \"2024-01-01\"; /* the window */\r\ncontext.n = 5; // rows\"",
                           "context.start=\"2024-01-01\" ; context.n =5"}) {
    JavaJob job(code);
    EXPECT_EQ(node_ids(job.nodes), (std::vector<std::string>{"before", "after", "tJava_1__start", "tJava_1__n"})) << code;
    ASSERT_EQ(job.nodes.size(), 4u);
    EXPECT_EQ(job.nodes[2].data.componentId, "ctl.setvar");
    EXPECT_EQ(job.nodes[2].data.properties->get(), Json::parse(R"({"name":"start","value":"'2024-01-01'"})")) << code;
    EXPECT_EQ(job.nodes[3].data.properties->get(), Json::parse(R"({"name":"n","value":"5"})"));
    EXPECT_EQ(job.nodes[3].position, (Position{5, 80}));
    EXPECT_EQ(job.nodes[3].type, "transform");
    EXPECT_EQ(edge_summary(job.edges), (std::vector<std::string>{"e1:before>tJava_1__start", "e2:tJava_1__n>after",
                                                                 "tJava_1__tJava_1__start-to-tJava_1__n:tJava_1__start>tJava_1__n"}));
    EXPECT_EQ(job.issues, (std::vector<ImportIssue>{ImportIssue::JavaBody{"other", false}}));
  }
}

TEST(JavaAssignmentChains, AnythingButAssignmentsLeavesTheNode) {
  for (const char* code : {"context.a = 1; /* open", "if (x) { context.a = 1; }", "System.out.println(\"hi\");",
                           "context.n == 5;", "context.a = someCall(1, 2).chain();", "context.a = 1; context.a = 2;",
                           "context. = 1;", "", "// only a comment"}) {
    JavaJob job(code);
    EXPECT_EQ(node_ids(job.nodes), (std::vector<std::string>{"before", "tJava_1", "after"})) << code;
    EXPECT_EQ(job.issues.size(), 2u) << code;
  }
}

TEST(JavaAssignmentChains, ARowBodySetsItsVariablesFromTheRow) {
  JavaJob job("context.last = input_row.id;", "tJavaRow");
  ASSERT_EQ(node_ids(job.nodes), (std::vector<std::string>{"before", "after", "tJava_1__last"}));
  EXPECT_EQ(job.issues.back(), ImportIssue(ImportIssue::SetsFromRow{"tJava_1", {"last"}}));
}

}  // namespace
}  // namespace sorbel
