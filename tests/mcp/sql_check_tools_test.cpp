// The node SQL check tool: the report's shape, its scoping to one node and its errors.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "mcp/tools/authoring/sql_check_tools.h"
#include "mcp/tools/authoring/sql_completion_tools.h"
#include "mcp/tools/governance/contract_tools.h"
#include "tests/e2e/e2e_support.h"

namespace sorbel::mcp {
namespace {

// Builds one node in the document shape the tools parse, with the id doubling as the label. The
// `schema` key is written only for a non-null schema, so a node that declares no columns has no
// such key at all, rather than a null one.
Json sql_check_node(const std::string& id, const std::string& component, Json props, Json schema = nullptr) {
  Json data = {{"label", id}, {"componentId", component}, {"properties", std::move(props)}};
  if (!schema.is_null()) data["schema"] = std::move(schema);
  return Json{{"id", id}, {"position", {{"x", 0}, {"y", 0}}}, {"data", std::move(data)}};
}

// up (a CSV file declaring name and naam) -> good (SQL that binds) and bad (a misspelt column).
Json sql_check_pipeline() {
  Json doc = Json::object();
  // Later tests reach these nodes by index (1 is good, 2 is bad), so their order matters. The CSV
  // path does not exist: the columns that good and bad bind against come from the schema declared
  // on up.
  doc["nodes"] = Json::array(
      {sql_check_node("up", "src.csv", {{"path", "/nonexistent/up.csv"}},
                      Json::array({{{"name", "name"}, {"type", "string"}}, {{"name", "naam"}, {"type", "int32"}}})),
       sql_check_node("good", "code.sql", {{"sql", "SELECT name, naam + 1 AS next FROM input"}}),
       sql_check_node("bad", "code.sql", {{"sql", "SELECT nam FROM input"}})});
  doc["edges"] = Json::array({Json{{"id", "e1"}, {"source", "up"}, {"target", "good"}},
                              Json{{"id", "e2"}, {"source", "up"}, {"target", "bad"}}});
  return doc;
}

// The pipeline and the duckdb path are set after `extra` is moved in, so `extra` can add arguments
// such as `node` but cannot replace those two. A test that needs a different pipeline edits the
// returned object.
Json sql_check_args(Json extra = Json::object()) {
  Json args = std::move(extra);
  args["pipeline"] = sql_check_pipeline();
  args["duckdb"] = e2e::duckdb_bin().string();
  return args;
}

// Unwraps a successful call: the first dereference takes the value out of the outcome, the second
// reaches the Json it holds. A failed call is recorded with its error text and gives a null Json,
// so the calling test goes on without touching a value that is absent.
Json sql_check_ok(const Json& args) {
  auto outcome = check_node_sql_tool(args);
  EXPECT_TRUE(outcome.has_value()) << (outcome ? "" : outcome.error());
  return outcome ? **outcome : Json();
}

// Keys come in iteration order, so comparing the result with a list checks order as well as
// presence. A list such as checked, ok, problems, nodes is not alphabetical and matches only while
// Json keeps insertion order.
std::vector<std::string> sql_check_keys(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// A column that does not bind is a finding inside the report, not a failed call: `checked` stays
// true while `ok` turns false and `problems` counts the one bad node.
TEST(CheckNodeSql, EveryStageInOrderWithColumnsAndDiagnostics) {
  Json report = sql_check_ok(sql_check_args());
  EXPECT_EQ(sql_check_keys(report), (std::vector<std::string>{"checked", "ok", "problems", "nodes"}));
  EXPECT_EQ(report["checked"], true);
  EXPECT_EQ(report["ok"], false);
  EXPECT_EQ(report["problems"], 1);
  // Asserted rather than expected, because the checks below index nodes 1 and 2.
  ASSERT_EQ(report["nodes"].size(), 3u) << json_to_compact(report);
  std::vector<std::string> ids;
  for (const Json& n : report["nodes"]) ids.push_back(n["nodeId"].get<std::string>());
  EXPECT_EQ(ids, (std::vector<std::string>{"up", "good", "bad"}));

  const Json& good = report["nodes"][1];
  // The exact key list also shows that a node without findings has no `diagnostics` key, not an
  // empty array.
  EXPECT_EQ(sql_check_keys(good),
            (std::vector<std::string>{"nodeId", "component", "dialect", "columns", "validated"}));
  EXPECT_EQ(good["component"], "code.sql");
  EXPECT_EQ(good["dialect"], "duckdb");
  EXPECT_EQ(good["validated"], true);
  ASSERT_EQ(good["columns"].size(), 2u);
  // Columns follow the SELECT list: name is at 0, and naam + 1 is at 1 under its alias.
  EXPECT_EQ(good["columns"][1]["name"], "next");

  const Json& bad = report["nodes"][2];
  EXPECT_FALSE(bad.contains("columns"));
  ASSERT_EQ(bad["diagnostics"].size(), 1u) << json_to_compact(bad);
  const Json& d = bad["diagnostics"][0];
  EXPECT_EQ(d["kind"], "schema") << json_to_compact(d);
  EXPECT_EQ(d["line"], 1);
  // Columns count from 1: "SELECT " fills 1 to 7, so nam starts at 8.
  EXPECT_EQ(d["column"], 8);
  // Only membership is checked, so the number and ranking of the candidates may change without
  // failing this test.
  EXPECT_NE(std::find(d["candidates"].begin(), d["candidates"].end(), Json("name")), d["candidates"].end())
      << json_to_compact(d);
}

// `ok` and `problems` are worked out from the reported node alone. The pipeline still contains
// bad, yet asking for good gives true and 0.
TEST(CheckNodeSql, ScopedToOneNodeCountsOnlyThatNode) {
  Json good = sql_check_ok(sql_check_args(Json{{"node", "good"}}));
  EXPECT_EQ(good["ok"], true);
  EXPECT_EQ(good["problems"], 0);
  ASSERT_EQ(good["nodes"].size(), 1u);
  EXPECT_EQ(good["nodes"][0]["nodeId"], "good");

  Json bad = sql_check_ok(sql_check_args(Json{{"node", "bad"}}));
  EXPECT_EQ(bad["ok"], false);
  EXPECT_EQ(bad["problems"], 1);

  // An empty or non-string node is no node: every stage is reported.
  for (Json node : {Json(""), Json(3)})
    EXPECT_EQ(sql_check_ok(sql_check_args(Json{{"node", node}}))["nodes"].size(), 3u) << json_to_compact(node);
}

TEST(CheckNodeSql, ErrorsNameTheArgumentOrTheCompileFault) {
  // The id holds two quotes and a trailing backslash. The message shows it quoted with each of
  // them escaped, so the raw id would not match.
  auto ghost = check_node_sql_tool(sql_check_args(Json{{"node", "Good \"one\"\\"}}));
  ASSERT_FALSE(ghost.has_value());
  EXPECT_EQ(ghost.error(), R"(no node "Good \"one\"\\" in this pipeline)");

  // The pipeline is refused before the node or the program is looked at.
  auto invalid = check_node_sql_tool(Json{{"pipeline", Json::object()}, {"node", "ghost"}});
  ASSERT_FALSE(invalid.has_value());
  EXPECT_TRUE(invalid.error().starts_with("not a valid pipeline: ")) << invalid.error();

  Json broken = sql_check_args();
  // A single space counts as empty SQL. With no `node` argument the fault in good fails the whole
  // call, unlike the misspelt column in bad, which still yields a report.
  broken["pipeline"]["nodes"][1]["data"]["properties"]["sql"] = " ";
  auto compile = check_node_sql_tool(broken);
  ASSERT_FALSE(compile.has_value());
  EXPECT_NE(compile.error().find("Custom SQL is empty"), std::string::npos) << compile.error();
}

// A node whose SQL belongs to a remote database is reported as not validated, with a note. That is
// neither a problem nor a reason for `ok` to be false.
TEST(CheckNodeSql, UnvalidatedNodesAreNoProblems) {
  Json doc = Json::object();
  // The .invalid top-level domain is reserved and never resolves, so this host name cannot lead to
  // a real database.
  doc["nodes"] = Json::array({sql_check_node("pg", "src.postgres", {{"host", "db.invalid"}, {"sql", "SELECT 1"}, {"tableName", "t"}})});
  doc["edges"] = Json::array();
  Json report = sql_check_ok(Json{{"pipeline", doc}, {"duckdb", e2e::duckdb_bin().string()}});
  EXPECT_EQ(report["ok"], true) << json_to_compact(report);
  EXPECT_EQ(report["problems"], 0);
  ASSERT_EQ(report["nodes"].size(), 1u);
  const Json& pg = report["nodes"][0];
  EXPECT_EQ(pg["dialect"], "remote");
  EXPECT_EQ(pg["validated"], false);
  // Only the type of the note is fixed here; its wording is free to change.
  EXPECT_TRUE(pg["note"].is_string());
  EXPECT_EQ(sql_check_keys(pg), (std::vector<std::string>{"nodeId", "component", "dialect", "validated", "note"}));
}

}  // namespace
}  // namespace sorbel::mcp

namespace sorbel::mcp {
namespace {

// A workspace pipeline reads its sources by paths relative to the workspace, wherever the server
// was started: with `workspace`, the analysis tools read them there (check_node_sql binds the
// filter, complete_node_sql offers the source's columns, suggest_contracts sees them through
// the lineage); without it, they are read from the server's folder, where they are not.
TEST(AnalysisToolsInAWorkspace, ReadTheSourcesWhereARunReadsThem) {
  e2e::TempDir dir;
  const std::filesystem::path ws = dir.path() / "ws";
  e2e::write_text(ws / "data" / "orders.csv", "id,amount,email\n1,10,a@example.com\n");
  Json doc = Json::object();
  // src declares no schema, so its columns have to come from the CSV header. That makes the folder
  // against which data/orders.csv is resolved decide the outcome.
  doc["nodes"] = Json::array({sql_check_node("src", "src.csv", {{"path", "data/orders.csv"}}),
                              sql_check_node("keep", "xf.filter", {{"predicate", "amount > 1"}}),
                              sql_check_node("mail", "code.sql", {{"sql", "SELECT "}})});
  doc["edges"] = Json::array({Json{{"id", "e1"}, {"source", "src"}, {"target", "keep"}},
                              Json{{"id", "e2"}, {"source", "keep"}, {"target", "mail"}}});
  // Both variants carry the same pipeline and program and differ only in the `workspace` key, so a
  // different result can be put down to that key.
  const auto args = [&](bool in_workspace) {
    Json a = Json::object();
    a["pipeline"] = doc;
    a["duckdb"] = e2e::duckdb_bin().string();
    if (in_workspace) a["workspace"] = ws.string();
    return a;
  };

  Json check = args(false);
  // Scoping to keep leaves the unfinished "SELECT " of mail out of the verdict.
  check["node"] = "keep";
  // A source that cannot be found still gives a report with `ok` false, so taking the value here
  // is expected to succeed.
  Json outside = *check_node_sql_tool(check).value();
  EXPECT_EQ(outside["ok"], false) << outside.dump();
  EXPECT_NE(outside.dump().find("No files found"), std::string::npos) << outside.dump();
  check["workspace"] = ws.string();
  Json inside = *check_node_sql_tool(check).value();
  EXPECT_EQ(inside["ok"], true) << inside.dump();

  // No cursor is given, so completion happens at the end of "SELECT ". For email to be offered
  // there, it must travel from the CSV header through the filter to mail.
  Json at = args(true);
  at["node"] = "mail";
  std::vector<std::string> offered;
  const Json completed = *complete_node_sql_tool(at).value();
  for (const Json& c : completed["completions"]) offered.push_back(c["text"].get<std::string>());
  EXPECT_NE(std::find(offered.begin(), offered.end(), "email"), offered.end()) << json_to_compact(Json(offered));

  Json contracts = *suggest_contracts_tool(args(true)).value();
  EXPECT_EQ(contracts["columnsKnown"], true) << contracts.dump();
  EXPECT_EQ(contracts["lineageUsed"], true);
  // dump() without arguments writes no spaces, so this text matches only while `category` directly
  // follows `column` in the same object.
  EXPECT_NE(contracts.dump().find(R"("column":"email","category")"), std::string::npos) << contracts.dump();
  // The server's own folder is where it was: each call went back out of the workspace.
  EXPECT_NE(std::filesystem::current_path(), std::filesystem::canonical(ws));
}

}  // namespace
}  // namespace sorbel::mcp
