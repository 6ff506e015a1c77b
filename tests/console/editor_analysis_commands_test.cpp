#include "console/editor/command_bridge.h"

#include <stdlib.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/console/editor_command_workspace.h"
#include "tests/support/test_files.h"

namespace fs = std::filesystem;

namespace sorbel {
namespace {

using testing_support::write_file;

class EditorAnalysisCommands : public testing_support::EditorCommandWorkspace {};

// source `src` (declared columns id:int64, seller:string) -> SQL node `q`.
Json editor_analysis_pipeline(const std::string& sql) {
  return Json::parse(R"({"nodes":[
    {"id":"src","type":"source","position":{"x":0,"y":0},"data":{"label":"Orders","componentId":"src.csv",
      "properties":{"path":"orders.csv"},
      "schema":[{"name":"id","type":"int64"},{"name":"seller","type":"string"}]}},
    {"id":"q","type":"transform","position":{"x":200,"y":0},"data":{"label":"Query","componentId":"code.sql",
      "properties":{"sql":""}}}],
    "edges":[{"id":"e1","source":"src","target":"q"}],
    "parameters":{"region":{"type":"string"},"retries":{"type":"integer"},"Rate":{"type":"string"}}})")
      .patch(Json::array({{{"op", "replace"}, {"path", "/nodes/1/data/properties/sql"}, {"value", sql}}}));
}

Json editor_orders_input() {
  return Json::array({Json::array(
      {"orders", Json::parse(R"([{"name":"id","type":"int64"},{"name":"seller","type":"string"}])")})});
}

std::vector<std::string> editor_completion_texts(const Json& list) {
  std::vector<std::string> out;
  for (const Json& item : list) out.push_back(item["text"].get<std::string>());
  return out;
}

struct EditorCompletionCase {
  const char* name;
  std::string sql;
  Json cursor;  // null: absent
  Json limit;   // null: absent
  std::vector<std::string> expected_first;
  std::size_t expected_count;
  friend void PrintTo(const EditorCompletionCase& c, std::ostream* out) { *out << c.name; }
};

class EditorCompletionCases : public EditorAnalysisCommands,
                              public testing::WithParamInterface<EditorCompletionCase> {};

TEST_P(EditorCompletionCases, AnswersTheRankedCandidates) {
  const EditorCompletionCase& c = GetParam();
  Json args = {{"pipeline", editor_analysis_pipeline(c.sql)}, {"nodeId", "q"}, {"inputs", editor_orders_input()}};
  if (!c.cursor.is_null()) args["cursor"] = c.cursor;
  if (!c.limit.is_null()) args["limit"] = c.limit;
  ConsoleResponse answer = call("complete_node_sql", args);
  ASSERT_EQ(answer.status, "200 OK") << answer.body;
  const std::vector<std::string> texts = editor_completion_texts(body(answer));
  EXPECT_EQ(texts.size(), c.expected_count) << answer.body;
  ASSERT_GE(texts.size(), c.expected_first.size()) << answer.body;
  for (std::size_t i = 0; i < c.expected_first.size(); ++i)
    EXPECT_EQ(texts[i], c.expected_first[i]) << i << ": " << answer.body;
}

INSTANTIATE_TEST_SUITE_P(
    Cursors, EditorCompletionCases,
    testing::Values(
        // No cursor: an empty prefix at offset 0 whatever the SQL holds.
        EditorCompletionCase{"no_cursor", "SELECT * FROM ", nullptr, nullptr, {"id", "seller", "${Rate}"}, 12},
        // Past the end counts as the end, which is a relation position.
        EditorCompletionCase{"cursor_past_end", "SELECT * FROM ", 999, nullptr, {"input", "orders"}, 2},
        EditorCompletionCase{"after_where_not_relation", "SELECT a FROM t WHERE ", 22, nullptr, {"id", "seller"}, 12},
        EditorCompletionCase{"limit_zero_is_one", "SELECT ", 7, 0, {"id"}, 1},
        EditorCompletionCase{"negative_limit_is_default", "SELECT ", 7, -3, {"id"}, 12},
        EditorCompletionCase{"text_cursor_is_absent", "SELECT * FROM ", "14", nullptr, {"id"}, 12},
        EditorCompletionCase{"parameter_prefix", "SELECT ${re", 11, nullptr, {"${region}", "${retries}"}, 2},
        EditorCompletionCase{"parameter_prefix_any_case", "SELECT ${ra", 11, nullptr, {"${Rate}"}, 1},
        EditorCompletionCase{"dollar_alone_lists_all", "SELECT $", 8, nullptr, {"${Rate}", "${region}", "${retries}"}, 3},
        // "é" is two bytes at offsets 10-11; offset 11 falls inside it and stands before it,
        // so the prefix is "s" (the cursor never splits a character).
        EditorCompletionCase{"cursor_inside_utf8", "SELECT  sé", 10, 2, {"seller"}, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EditorAnalysisCommands, CompletionCursorInsideACharacterSnapsToItsStart) {
  // "é" is bytes 8-9 of "SELECT sé": offset 9 falls inside it and answers as offset 8, the
  // cursor before the character (prefix "s"), never a failure.
  const std::string sql = "SELECT sé";
  for (int cursor : {8, 9}) {
    ConsoleResponse answer = call("complete_node_sql",
        {{"pipeline", editor_analysis_pipeline(sql)}, {"nodeId", "q"}, {"inputs", editor_orders_input()},
         {"cursor", cursor}, {"limit", 1}});
    ASSERT_EQ(answer.status, "200 OK") << answer.body;
    EXPECT_EQ(editor_completion_texts(body(answer)), std::vector<std::string>{"seller"}) << cursor;
  }
}

TEST_F(EditorAnalysisCommands, CompletionColumnsCarryTheTypeNameAndRepeatPerInput) {
  Json inputs = editor_orders_input();
  inputs.push_back(Json::array({"refunds", Json::parse(R"([{"name":"id","type":"string"}])")}));
  ConsoleResponse answer = call("complete_node_sql",
      {{"pipeline", editor_analysis_pipeline("SELECT id")}, {"nodeId", "q"}, {"inputs", inputs},
       {"cursor", 9}, {"limit", 2}});
  ASSERT_EQ(answer.status, "200 OK") << answer.body;
  EXPECT_EQ(body(answer), Json::parse(R"([{"text":"id","kind":"column","detail":"Int64"},
                                          {"text":"id","kind":"column","detail":"String"}])"));
}

TEST_F(EditorAnalysisCommands, CompletionOfAMalformedInputListOffersOnlyTheInputRelation) {
  Json inputs = editor_orders_input();
  inputs.push_back(Json::array({"three", Json::array(), "members"}));
  ConsoleResponse answer = call("complete_node_sql",
      {{"pipeline", editor_analysis_pipeline("SELECT * FROM ")}, {"nodeId", "q"}, {"inputs", inputs},
       {"cursor", 14}});
  ASSERT_EQ(answer.status, "200 OK") << answer.body;
  EXPECT_EQ(body(answer), Json::parse(R"([{"text":"input","kind":"relation","detail":"upstream"}])"));
}

TEST_F(EditorAnalysisCommands, CompletionWithoutAReadablePipelineIsABadRequest) {
  for (const Json& args : {Json(), Json{{"pipeline", "text"}}, Json{{"nodeId", "q"}}}) {
    ConsoleResponse answer = call("complete_node_sql", args);
    EXPECT_EQ(answer.status, "400 Bad Request") << args.dump();
    EXPECT_TRUE(body(answer)["error"].get<std::string>().starts_with("bad pipeline: ")) << answer.body;
  }
}

TEST_F(EditorAnalysisCommands, PipelineFromAWithQueryGivesTwoStepsAndOneSource) {
  ConsoleResponse answer = call("pipeline_from_sql",
      {{"sql", "WITH a AS (SELECT * FROM orders) SELECT * FROM a"}});
  ASSERT_EQ(answer.status, "200 OK") << answer.body;
  const Json made = body(answer);
  ASSERT_TRUE(made.contains("keptWhole"));
  EXPECT_TRUE(made["keptWhole"].is_null());
  EXPECT_EQ(made.begin().key(), "pipeline");
  std::vector<std::string> ids;
  for (const Json& node : made["pipeline"]["nodes"]) ids.push_back(node["id"].get<std::string>());
  EXPECT_EQ(ids, (std::vector<std::string>{"src_orders", "step_a", "result"}));
  EXPECT_EQ(made["pipeline"]["nodes"][1]["data"]["properties"]["sql"].get<std::string>().find("orders") !=
                std::string::npos,
            true)
      << answer.body;
}

TEST_F(EditorAnalysisCommands, PipelineFromARecursiveQueryIsKeptWhole) {
  ConsoleResponse answer = call("pipeline_from_sql",
      {{"sql",
        "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 3) "
        "SELECT * FROM r"}});
  ASSERT_EQ(answer.status, "200 OK") << answer.body;
  EXPECT_EQ(body(answer)["keptWhole"], "it uses WITH RECURSIVE, which cannot be split into steps");
}

struct EditorFromSqlFailure {
  const char* name;
  Json args;
  std::string error;
  friend void PrintTo(const EditorFromSqlFailure& c, std::ostream* out) { *out << c.name; }
};

class EditorFromSqlFailures : public EditorAnalysisCommands,
                              public testing::WithParamInterface<EditorFromSqlFailure> {};

TEST_P(EditorFromSqlFailures, AnswerTheEngineErrorInDisplayForm) {
  ConsoleResponse answer = call("pipeline_from_sql", GetParam().args);
  EXPECT_EQ(answer.status, "400 Bad Request");
  EXPECT_EQ(body(answer)["error"].get<std::string>().substr(0, GetParam().error.size()),
            GetParam().error)
      << answer.body;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EditorFromSqlFailures,
    testing::Values(
        EditorFromSqlFailure{"two_statements", {{"sql", "SELECT 1; SELECT 2"}},
                       "query: paste one SELECT; this has 2 statements"},
        // An absent or non-text "sql" is the empty text, which holds no statement at all.
        EditorFromSqlFailure{"sql_not_text", {{"sql", 5}}, "query: paste one SELECT; this has 0 statements"},
        EditorFromSqlFailure{"does_not_parse", {{"sql", "SELEC nothing"}}, "query: the SQL could not be read: "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EditorAnalysisCommands, CompileFillsTheWorkspaceAndRefusesAMissingConnection) {
  Json pipeline = editor_analysis_pipeline("SELECT '${workspace}' AS w FROM input");
  ConsoleResponse answer = call("compile_pipeline", {{"pipeline", pipeline}});
  ASSERT_EQ(answer.status, "200 OK") << answer.body;
  const Json stages = body(answer);
  ASSERT_EQ(stages.size(), 2u) << answer.body;
  EXPECT_EQ(stages[1]["node_id"], "q");
  EXPECT_NE(stages[1]["sql"].get<std::string>().find(state_.workspace.string()), std::string::npos)
      << answer.body;
  std::vector<std::string> keys;
  for (auto it = stages[0].begin(); it != stages[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"node_id", "label", "kind", "sql"}));

  // A Salesforce source must have its connection; other components pass over a missing one.
  pipeline["nodes"][0]["data"]["properties"]["connectionRef"] = "nowhere";
  pipeline["nodes"][0]["data"]["componentId"] = "src.salesforce";
  ConsoleResponse refused = call("compile_pipeline", {{"pipeline", pipeline}});
  EXPECT_EQ(refused.status, "400 Bad Request") << refused.body;
  EXPECT_NE(body(refused)["error"].get<std::string>().find("nowhere"), std::string::npos)
      << refused.body;

  ConsoleResponse bad = call("compile_pipeline", Json::parse("[1]"));
  EXPECT_EQ(bad.status, "400 Bad Request");
  EXPECT_TRUE(body(bad)["error"].get<std::string>().starts_with("bad pipeline: ")) << bad.body;
}

TEST_F(EditorAnalysisCommands, AnalysisPicksTheNodeByNodeIdThenNode) {
  Json pipeline = editor_analysis_pipeline("SELECT seller FROM input");
  Json inputs = Json::array({Json::array({"src", editor_orders_input()[0][1]})});
  struct Pick {
    Json args;
    std::string status;
    std::string node;
  };
  const std::vector<Pick> picks = {
      {{{"node", "q"}}, "200 OK", "q"},
      {{{"nodeId", "q"}, {"node", "missing"}}, "200 OK", "q"},
      // A "nodeId" that is not text is the empty id; "node" is not consulted.
      {{{"nodeId", 7}, {"node", "q"}}, "400 Bad Request", ""},
  };
  for (const Pick& pick : picks) {
    Json args = pick.args;
    args["pipeline"] = pipeline;
    args["inputs"] = inputs;
    ConsoleResponse answer = call("analyze_node_sql", args);
    ASSERT_EQ(answer.status, pick.status) << pick.args.dump() << answer.body;
    if (pick.status != "200 OK") {
      EXPECT_EQ(body(answer)["error"], "config: no stage for node ") << answer.body;
      continue;
    }
    Json analysis = body(answer);
    EXPECT_EQ(analysis["nodeId"], pick.node);
    EXPECT_EQ(analysis["validated"], true) << answer.body;
    EXPECT_TRUE(analysis["diagnostics"].empty()) << answer.body;
  }
}

TEST_F(EditorAnalysisCommands, AnalysisWithAMalformedInputListBindsAgainstNoRelations) {
  // With the relation given, the SQL binds; with a three-member element the whole list is
  // dropped and DuckDB reports the missing table as a diagnostic, still with 200.
  Json inputs = Json::array({Json::array({"src", editor_orders_input()[0][1], "extra"})});
  ConsoleResponse answer = call("analyze_node_sql",
      {{"pipeline", editor_analysis_pipeline("SELECT seller FROM input")}, {"nodeId", "q"}, {"inputs", inputs}});
  ASSERT_EQ(answer.status, "200 OK") << answer.body;
  EXPECT_FALSE(body(answer)["diagnostics"].empty()) << answer.body;
}

TEST_F(EditorAnalysisCommands, ExternalComponentsListTheLoadedAndTheRefused) {
  ConsoleResponse none = call("external_components", Json());
  ASSERT_EQ(none.status, "200 OK");
  EXPECT_EQ(none.body, R"({"components":[],"problems":[]})");

  fs::create_directories(state_.workspace / "components" / "bad");
  fs::create_directories(state_.workspace / "components" / "good");
  write_file(state_.workspace / "components" / "bad" / "sorbel-component.json",
             R"({"id":"src.thing","version":"1","runtime":{"command":["run"]}})");
  write_file(state_.workspace / "components" / "good" / "sorbel-component.json",
             R"({"id":"ext.tool","version":"1","runtime":{"command":["run"]}})");
  ConsoleResponse listed = call("external_components", Json());
  ASSERT_EQ(listed.status, "200 OK");
  const Json answer = body(listed);
  ASSERT_EQ(answer["components"].size(), 1u) << listed.body;
  EXPECT_EQ(answer["components"][0]["id"], "ext.tool");
  ASSERT_EQ(answer["problems"].size(), 1u) << listed.body;
  EXPECT_NE(answer["problems"][0].get<std::string>().find("src.thing"), std::string::npos) << listed.body;
}

}  // namespace
}  // namespace sorbel
