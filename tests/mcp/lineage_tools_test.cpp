// The lineage and verification tools on inline pipelines, with our duckdb program and with a
// "program" that cannot be started.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "mcp/tools/lineage/lineage_tools.h"
#include "tests/e2e/e2e_support.h"
#include "tests/mcp/mcp_server_process.h"

namespace sorbel::mcp {
namespace {

// Checks pipeline_lineage and verify_pipeline, and in one test pipeline_impact, by calling the
// tool functions directly or by sending JSON-RPC lines to a real server process. Small builders
// assemble nodes, edges and whole pipelines, lineage_call_args wraps them as tool arguments, and
// lineage_ok unwraps the outcome. The tests draw a line between failures that are tool errors and
// failures that verify_pipeline reports inside a successful verdict. None of the source paths
// under /nonexistent can be read, so those pipelines must be resolved from their SQL or declared
// columns alone.
Json lineage_node(const std::string& id, const std::string& component, Json props,
                  const std::string& label = "") {
  return Json{{"id", id}, {"position", {{"x", 0}, {"y", 0}}},
              {"data", {{"label", label.empty() ? id : label}, {"componentId", component}, {"properties", std::move(props)}}}};
}

Json lineage_edge(const std::string& source, const std::string& target) {
  return Json{{"id", source + "-" + target}, {"source", source}, {"target", target}};
}

// src1 (a CSV file) -> t1 (SQL: email and the domain taken from it) -> out (a CSV file).
Json lineage_email_pipeline() {
  Json doc = Json::object();
  doc["nodes"] = Json::array(
      {lineage_node("src1", "src.csv", {{"path", "/nonexistent/in.csv"}}),
       lineage_node("t1", "code.sql", {{"sql", "SELECT email, split_part(email, '@', 2) AS email_domain FROM input"}}),
       lineage_node("out", "snk.csv", {{"path", "/nonexistent/out.csv"}})});
  doc["edges"] = Json::array({lineage_edge("src1", "t1"), lineage_edge("t1", "out")});
  return doc;
}

// An empty `duckdb` leaves the argument out altogether, so that a caller can add a value of its
// own to the result.
Json lineage_call_args(Json pipeline, const std::string& duckdb = e2e::duckdb_bin().string()) {
  Json args = Json::object();
  args["pipeline"] = std::move(pipeline);
  if (!duckdb.empty()) args["duckdb"] = duckdb;
  return args;
}

// A failed outcome is recorded without ending the test, and null is returned in place of the
// answer.
Json lineage_ok(const ToolOutcome& outcome) {
  EXPECT_TRUE(outcome.has_value()) << (outcome ? "" : outcome.error());
  return outcome ? *outcome.value() : Json();
}

// Returns the keys in the order the object stores them, so comparisons with it also fix the member
// order of an answer.
std::vector<std::string> lineage_keys(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// A file that exists but is no program: the lookup takes it and every start fails.
class LineageNoProgram : public testing::Test {
 protected:
  void SetUp() override { e2e::write_text(not_a_program_, "not a program\n"); }
  e2e::TempDir dir_;
  // Initialised from dir_, and members are initialised in the order of their declaration, so this
  // one must stay below dir_.
  std::filesystem::path not_a_program_ = dir_.path() / "duckdb";
};

// The nodes come in name order, "out" before "t1", and src1 is absent because it is a source. The
// sink repeats the columns of t1, and each root goes all the way back: out.email_domain comes from
// t1.email_domain, which split_part takes from src1.email, so its root is src1.email and not a
// column of t1.
constexpr const char* kEmailLineage =
    R"({"out":[{"column":"email","roots":[{"node":"src1","column":"email"}]},)"
    R"({"column":"email_domain","roots":[{"node":"src1","column":"email"}]}],)"
    R"("t1":[{"column":"email","roots":[{"node":"src1","column":"email"}]},)"
    R"({"column":"email_domain","roots":[{"node":"src1","column":"email"}]}]})";

TEST(PipelineLineage, EveryNonSourceNodeWithItsRootColumns) {
  Json result = lineage_ok(pipeline_lineage_tool(lineage_call_args(lineage_email_pipeline())));
  EXPECT_EQ(json_to_compact(result), std::string(R"({"ok":true,"lineage":)") + kEmailLineage + R"(,"unresolved":[]})");
}

TEST(PipelineLineage, FromAFileAndFromTheServersOwnProgram) {
  // Through the real server with no duckdb argument and no SORBEL_DUCKDB_BIN: it finds the
  // duckdb beside itself, and the pipeline comes from a file relative to its working folder.
  e2e::TempDir dir;
  e2e::write_text(dir.path() / "emails.json", json_to_compact(lineage_email_pipeline()));
  // The newline ends the request; the server's messages are one JSON text per line.
  const std::string call =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"pipeline_lineage","arguments":{"path":"emails.json"}}})"
      "\n";
  // nullopt stands for a variable that must not be set, and the PATH leads nowhere, so neither can
  // supply a duckdb and hide a failed search beside the server.
  auto run = mcp_test::run_mcp_server(call, dir.path(), {{"SORBEL_DUCKDB_BIN", std::nullopt}, {"PATH", "/nonexistent"}});
  ASSERT_EQ(run.code, 0) << run.err;
  auto reply = parse_json_text(run.out.substr(0, run.out.find('\n')));
  ASSERT_TRUE(reply.has_value()) << run.out;
  const Json& result = (*reply)["result"];
  EXPECT_EQ(result["isError"], false) << run.out;
  // The tool's answer is JSON carried as a string inside the JSON-RPC reply, so it has to be
  // parsed a second time.
  auto text = parse_json_text(result["content"][0]["text"].get<std::string>());
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(json_to_compact((*text)["lineage"]), kEmailLineage);
}

TEST_F(LineageNoProgram, SourcesOnlyOrNoProgramGiveAnEmptyLineage) {
  Json sources = Json::object();
  sources["nodes"] = Json::array({lineage_node("a", "src.csv", {{"path", "/nonexistent/a.csv"}})});
  sources["edges"] = Json::array();
  // This first call passes the real duckdb: the lineage is empty because sources are left out of
  // it, not because the program is missing.
  EXPECT_EQ(json_to_compact(lineage_ok(pipeline_lineage_tool(lineage_call_args(sources)))),
            R"({"ok":true,"lineage":{},"unresolved":[]})");
  // Without a program nothing of the SQL can be read: the answer says so rather than ok.
  EXPECT_EQ(json_to_compact(lineage_ok(
                pipeline_lineage_tool(lineage_call_args(lineage_email_pipeline(), not_a_program_.string())))),
            R"({"ok":false,"lineage":{},"unresolved":[{"node":"t1","column":"*","reason":"t1: its columns cannot be told without running it"}]})");
}

TEST(PipelineLineage, EmptyOrNonStringDuckdbMeansTheUsualSearch) {
  const char* before = std::getenv("SORBEL_DUCKDB_BIN");
  // Copied into a string before setenv runs, because the pointer from getenv need not stay valid
  // once the variable changes.
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("SORBEL_DUCKDB_BIN", e2e::duckdb_bin().c_str(), 1);
  for (Json duckdb : {Json(""), Json(5)}) {
    // The empty string only keeps the helper from adding the argument; the value under test is set
    // on the next line.
    Json args = lineage_call_args(lineage_email_pipeline(), "");
    args["duckdb"] = duckdb;
    EXPECT_EQ(json_to_compact(lineage_ok(pipeline_lineage_tool(args))["lineage"]), kEmailLineage)
        << json_to_compact(duckdb);
  }
  // The environment belongs to the whole process, so the old state is put back, including the
  // state of not being set. The checks in the loop are EXPECTs, which do not leave the test, so a
  // mismatch above does not skip this.
  if (saved) ::setenv("SORBEL_DUCKDB_BIN", saved->c_str(), 1);
  else ::unsetenv("SORBEL_DUCKDB_BIN");
}

// A code.sql node whose SQL is blank: the plan builder refuses the pipeline.
Json lineage_uncompilable_pipeline() {
  Json doc = lineage_email_pipeline();
  // Node 1 is t1. Three spaces rather than an empty string show that SQL of nothing but whitespace
  // counts as empty.
  doc["nodes"][1]["data"]["properties"]["sql"] = "   ";
  return doc;
}

struct LineageErrorCase {
  const char* name;
  Json args;
  // Only the start of the message is compared, since the rest may hold the text of a system or
  // parser error.
  std::string starts_with;
};

class LineageToolErrors : public testing::TestWithParam<LineageErrorCase> {};

TEST_P(LineageToolErrors, BothToolsFailWithTheArgumentsText) {
  auto lineage = pipeline_lineage_tool(GetParam().args);
  ASSERT_FALSE(lineage.has_value());
  EXPECT_TRUE(lineage.error().starts_with(GetParam().starts_with)) << lineage.error();
  auto verify = verify_pipeline_tool(GetParam().args);
  ASSERT_FALSE(verify.has_value());
  // Both tools must give the same text for the same bad arguments, so a change to the message in
  // one of them alone fails here.
  EXPECT_EQ(verify.error(), lineage.error());
}

// These inputs never become a pipeline, so verify_pipeline has nothing to judge and fails like the
// lineage tool. A pipeline given as JSON text is not parsed: it counts as missing and gets the
// same message as no argument at all. An empty object does count as given, but it is refused for
// having no nodes.
INSTANTIATE_TEST_SUITE_P(
    Cases, LineageToolErrors,
    testing::Values(
        LineageErrorCase{"no_pipeline", Json::object(), "provide either 'pipeline' (object) or 'path' (string)"},
        LineageErrorCase{"pipeline_as_text", Json{{"pipeline", "{\"nodes\":[]}"}},
                         "provide either 'pipeline' (object) or 'path' (string)"},
        LineageErrorCase{"missing_file", Json{{"path", "/nonexistent/p.json"}}, "read /nonexistent/p.json: "},
        LineageErrorCase{"no_nodes", Json{{"pipeline", Json::object()}}, "not a valid pipeline: "}),
    [](const auto& i) { return std::string(i.param.name); });

// The lineage tool turns a compile failure into a tool error, whereas verify_pipeline puts the
// same failure into its verdict.
TEST(PipelineLineage, APipelineThatDoesNotCompileIsAnError) {
  auto outcome = pipeline_lineage_tool(lineage_call_args(lineage_uncompilable_pipeline()));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_NE(outcome.error().find("Custom SQL is empty"), std::string::npos) << outcome.error();
}

TEST(VerifyPipeline, ACleanPipelinePassesWithItsLineage) {
  Json verdict = lineage_ok(verify_pipeline_tool(lineage_call_args(lineage_email_pipeline())));
  EXPECT_EQ(lineage_keys(verdict), (std::vector<std::string>{"ok", "mode", "executed", "compile",
                                                             "lineageResolved", "lineage", "risks"}));
  EXPECT_EQ(verdict["ok"], true);
  EXPECT_EQ(verdict["mode"], "static");
  EXPECT_EQ(verdict["executed"], false);
  // The three stages match the three nodes src1, t1 and out.
  EXPECT_EQ(json_to_compact(verdict["compile"]), R"({"ok":true,"stageCount":3})");
  EXPECT_EQ(verdict["lineageResolved"], true);
  EXPECT_EQ(json_to_compact(verdict["lineage"]), kEmailLineage);
  EXPECT_EQ(verdict["risks"], Json::array());
}

TEST(VerifyPipeline, APipelineThatDoesNotCompileIsAVerdictWithItsRisks) {
  // Two separate faults are combined: the blank SQL breaks the compilation, and the changed edges
  // leave the sink without input. The risks are still listed, which shows that they are worked out
  // from the graph and do not need a compiled plan.
  Json doc = lineage_uncompilable_pipeline();
  doc["edges"] = Json::array({lineage_edge("src1", "t1")});  // the sink loses its input
  Json verdict = lineage_ok(verify_pipeline_tool(lineage_call_args(doc)));
  EXPECT_EQ(verdict["ok"], false);
  EXPECT_EQ(verdict["compile"]["ok"], false);
  EXPECT_EQ(lineage_keys(verdict["compile"]), (std::vector<std::string>{"ok", "error"}));
  EXPECT_NE(verdict["compile"]["error"].get<std::string>().find("Custom SQL is empty"), std::string::npos);
  EXPECT_EQ(verdict["lineageResolved"], false);
  // Null means that the lineage was never worked out, as opposed to an empty object, which means
  // it was worked out and holds nothing.
  EXPECT_TRUE(verdict["lineage"].is_null());
  EXPECT_EQ(json_to_compact(verdict["risks"]),
            R"([{"severity":"error","node":"out","label":"out","code":"sink_without_input",)"
            R"("message":"sink has no incoming edge, so it would write nothing"}])");
}

// For the same pipeline and the same unusable program, pipeline_lineage answers ok false and names
// t1 as unresolved; the verdict here stays ok with an empty lineage object.
TEST_F(LineageNoProgram, WithoutAProgramTheLineageIsResolvedAndEmpty) {
  Json verdict = lineage_ok(verify_pipeline_tool(lineage_call_args(lineage_email_pipeline(), not_a_program_.string())));
  EXPECT_EQ(verdict["ok"], true);
  EXPECT_EQ(verdict["lineageResolved"], true);
  EXPECT_EQ(verdict["lineage"], Json::object());
}

// How the graph's risks decide the verdict. `risks` lists the codes in order.
struct VerifyRiskCase {
  const char* name;
  Json nodes;
  Json edges;  // null: the document has no "edges" member
  bool compiles;
  bool ok;
  // Compared as a whole vector, so an additional risk or a different order fails the case too.
  std::vector<std::string> risks;
};

class VerifyRisks : public testing::TestWithParam<VerifyRiskCase> {};

TEST_P(VerifyRisks, Decide) {
  Json doc = Json::object();
  doc["nodes"] = GetParam().nodes;
  // A null in the case table leaves the member out of the document; it is not passed on as a null
  // value.
  if (!GetParam().edges.is_null()) doc["edges"] = GetParam().edges;
  Json verdict = lineage_ok(verify_pipeline_tool(lineage_call_args(doc)));
  EXPECT_EQ(verdict["compile"]["ok"], GetParam().compiles) << json_to_compact(verdict["compile"]);
  EXPECT_EQ(verdict["ok"], GetParam().ok) << json_to_compact(verdict);
  std::vector<std::string> codes;
  for (const Json& r : verdict["risks"]) codes.push_back(r["code"].get<std::string>());
  EXPECT_EQ(codes, GetParam().risks) << json_to_compact(verdict["risks"]);
}

// Its columns declared, so that no file needs reading.
Json verify_source(const std::string& id) {
  Json node = lineage_node(id, "src.csv", {{"path", "/nonexistent/" + id + ".csv"}});
  // The outer braces matter: the result is an array holding one column object, with the single
  // column "k" of type string.
  node["data"]["schema"] = Json::array({{{"name", "k"}, {"type", "string"}}});
  return node;
}
Json verify_sink(const std::string& id) {
  return lineage_node(id, "snk.csv", {{"path", "/nonexistent/" + id + ".csv"}});
}
// The star takes its columns from whatever feeds the node, which is why the sources in these cases
// declare theirs.
Json verify_sql(const std::string& id) { return lineage_node(id, "code.sql", {{"sql", "SELECT * FROM input"}}); }
Json verify_lookup_edge(const std::string& source, const std::string& target) {
  // Starts from a plain edge and marks it as the second input of a join, both by its target handle
  // and by its connection type.
  Json edge = lineage_edge(source, target);
  edge["targetHandle"] = "lookup";
  edge["data"] = Json{{"connectionType", "lookup"}};
  return edge;
}
Json verify_join(const std::string& id, Json props, const std::string& component) {
  return lineage_node(id, component, std::move(props));
}

// Warnings do not change the verdict: an orphan node, a missing sink and a join without keys all
// leave `ok` true, and only the sink without input makes it false. In "warnings_only" the node
// "alone" selects from an input it does not have and the pipeline still compiles. The last case
// has an unconnected step and no sink either, yet it reports no risks, because its document has no
// "edges" member at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, VerifyRisks,
    testing::Values(
        // The plan builder refuses a sink without input too, so this verdict fails twice over.
        VerifyRiskCase{"sink_without_input",
                       Json::array({verify_source("a"), verify_sql("t"), verify_sink("out"), verify_sink("lost")}),
                       Json::array({lineage_edge("a", "t"), lineage_edge("t", "out")}), false, false,
                       {"sink_without_input"}},
        VerifyRiskCase{"warnings_only",
                       Json::array({verify_source("a"), verify_sql("t"), verify_sql("alone")}),
                       Json::array({lineage_edge("a", "t")}), true, true, {"orphan_node", "no_sink"}},
        VerifyRiskCase{"join_without_keys",
                       Json::array({verify_source("l"), verify_source("r"),
                                    verify_join("j", Json::object(), "xf.join.cross"), verify_sink("out")}),
                       Json::array({lineage_edge("l", "j"), verify_lookup_edge("r", "j"), lineage_edge("j", "out")}),
                       true, true, {"join_without_keys"}},
        VerifyRiskCase{"no_edges_member_no_risks", Json::array({verify_source("a"), verify_sql("t")}), nullptr,
                       true, true, {}}),
    [](const auto& i) { return std::string(i.param.name); });

// src.csv -> xf.filter (`SELECT *`) -> snk.csv, the source file named relative to the workspace.
Json lineage_star_pipeline() {
  // The filter passes on every column of its input and the source declares no schema, so the
  // columns can come only from the header of data/orders.csv.
  Json doc = Json::object();
  doc["nodes"] = Json::array({lineage_node("src", "src.csv", {{"path", "data/orders.csv"}}),
                              lineage_node("keep", "xf.filter", {{"predicate", "amount >= 20"}}),
                              lineage_node("out", "snk.csv", {{"path", "out.csv"}})});
  doc["edges"] = Json::array({lineage_edge("src", "keep"), lineage_edge("keep", "out")});
  return doc;
}

// A `*` is the columns of the file the source reads, inside the workspace named; a file that
// cannot be read is said to be so, never a column made up in its place.
TEST(PipelineLineage, AStarIsTheColumnsOfTheSourceFileAndAnUnreadableFileIsAnError) {
  e2e::TempDir ws;
  // The server is started in `host`, while the data lies in `ws`. The relative source path
  // therefore leads to the file only when the request names the workspace.
  e2e::TempDir host;
  std::filesystem::create_directories(ws.path() / "data");
  e2e::write_text(ws.path() / "data" / "orders.csv", "id,amount\n1,10\n2,30\n");
  e2e::write_text(ws.path() / "p.json", json_to_compact(lineage_star_pipeline()));
  const std::string duckdb = e2e::duckdb_bin().string();
  std::string input;
  int id = 0;
  // The outer loop goes over the tools and the inner one puts the workspace first, so the results
  // come in pairs: 0 and 1 for pipeline_lineage, 2 and 3 for verify_pipeline, 4 and 5 for
  // pipeline_impact. The even one has the workspace, the odd one does not. A change to either loop
  // shifts the indexes used below.
  for (const char* tool : {"pipeline_lineage", "verify_pipeline", "pipeline_impact"})
    for (bool with_workspace : {true, false}) {
      Json a = Json{{"path", (ws.path() / "p.json").string()}, {"duckdb", duckdb}};
      if (with_workspace) a["workspace"] = ws.path().string();
      Json request = {{"jsonrpc", "2.0"}, {"id", ++id}, {"method", "tools/call"},
                      {"params", {{"name", tool}, {"arguments", a}}}};
      input += json_to_compact(request) + "\n";
    }
  // One server process answers all six requests, and the replies are matched by their position in
  // the output, not by their id.
  auto run = mcp_test::run_mcp_server(input, host.path());
  ASSERT_EQ(run.code, 0) << run.err;
  std::vector<Json> results;
  for (const std::string& line : e2e::lines_of(run.out)) results.push_back((*parse_json_text(line))["result"]);
  // An ASSERT, because the checks below index into the vector and must not run with fewer replies.
  ASSERT_EQ(results.size(), 6u) << run.out;
  auto text_of = [&](int i) { return results[i]["content"][0]["text"].get<std::string>(); };
  // The part of the message shared by the tools, up to the cause of the failed read.
  // pipeline_lineage puts "query: " in front of it, while verify_pipeline gives it bare in
  // lineageError.
  const std::string unreadable = "node 'src' (src.csv): the source could not be read, so the columns it passes on are unknown: ";

  EXPECT_EQ(results[0]["isError"], false) << text_of(0);
  // The columns keep the order of the file's header, id before amount.
  EXPECT_EQ(json_to_compact((*parse_json_text(text_of(0)))["lineage"]["keep"]),
            R"([{"column":"id","roots":[{"node":"src","column":"id"}]},{"column":"amount","roots":[{"node":"src","column":"amount"}]}])");
  // Without the workspace the server's own folder holds no data/orders.csv.
  EXPECT_EQ(results[1]["isError"], true);
  EXPECT_TRUE(text_of(1).starts_with("query: " + unreadable)) << text_of(1);

  const Json verified = *parse_json_text(text_of(2));
  EXPECT_EQ(verified["ok"], true) << text_of(2);
  EXPECT_EQ(verified["lineage"]["out"].size(), 2u);
  // The same unreadable file that makes pipeline_lineage fail gives a readable verdict here, with
  // ok and lineageResolved false and the cause in its own member.
  const Json failed = *parse_json_text(text_of(3));
  EXPECT_EQ(failed["ok"], false) << text_of(3);
  EXPECT_EQ(failed["lineageResolved"], false);
  EXPECT_TRUE(failed["lineageError"].get<std::string>().starts_with(unreadable)) << text_of(3);

  const Json impact = *parse_json_text(text_of(4));
  ASSERT_EQ(impact["roots"].size(), 2u) << text_of(4);
  // The roots are sorted by name, so amount comes before id although the file has them the other
  // way round.
  EXPECT_EQ(impact["roots"][0]["rootColumn"], "amount");
  EXPECT_EQ(impact["roots"][1]["rootColumn"], "id");
  EXPECT_EQ(results[5]["isError"], true);
  // A reader that invents names for missing headers could answer with something like "col1"; the
  // error text must not contain such a name.
  EXPECT_EQ(text_of(5).find("col1"), std::string::npos);
  // The sink's relative path would land in the server's folder if a tool ran the pipeline, so the
  // absence of the file shows that nothing was written there.
  EXPECT_FALSE(std::filesystem::exists(host.path() / "out.csv"));
}

TEST(VerifyPipeline, RiskObjectsCarryNodeAndLabelExceptThePipelineWideOne) {
  Json doc = Json::object();
  // Only "t" is reported as an orphan: the source "a" is just as unconnected but gets no entry.
  // The label has quotes in it and differs from the id, so the answer shows which of the two it
  // carries and that the quotes are escaped.
  doc["nodes"] = Json::array({verify_source("a"), lineage_node("t", "code.sql", {{"sql", "SELECT 1 AS x"}}, "Lonely \"step\"")});
  // An empty array is not the same as no member: with "edges" present the graph is checked and
  // both warnings appear.
  doc["edges"] = Json::array();
  Json verdict = lineage_ok(verify_pipeline_tool(lineage_call_args(doc)));
  EXPECT_EQ(json_to_compact(verdict["risks"]),
            R"([{"severity":"warning","node":"t","label":"Lonely \"step\"","code":"orphan_node",)"
            R"("message":"node is not connected to the rest of the pipeline"},)"
            R"({"severity":"warning","code":"no_sink","message":"pipeline has no sink, so no output is written"}])");
}

}  // namespace
}  // namespace sorbel::mcp
