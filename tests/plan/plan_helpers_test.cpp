/*
 * Pins down the small helpers that planning uses to read names, environment values, table names
 * and stages, mostly at blank, missing and wrongly typed input. The tests share no state, apart
 * from the setvar prefix that one helper builds and another strips off again.
 */
#include "engine/plan/plan_helpers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace sorbel {
namespace {

// The value is trimmed and then compared with the id without regard to case, so "  Orders " is no
// alias for orders. Blank text counts as absent, and a real alias comes back trimmed.
TEST(PlanHelpers, AliasOnlyCountsWhenItIsNotTheId) {
  EXPECT_EQ(json_str_if_not(std::string("  Orders "), "orders"), std::nullopt);
  EXPECT_EQ(json_str_if_not(std::string("orders_clean"), "orders"), "orders_clean");
  EXPECT_EQ(json_str_if_not(std::string(" clean\t"), "orders"), "clean");
  EXPECT_EQ(json_str_if_not(std::string("   "), "orders"), std::nullopt);
  EXPECT_EQ(json_str_if_not(std::nullopt, "orders"), std::nullopt);
}

TEST(PlanHelpers, EnvTextIsTrimmedAndBlankMeansAbsent) {
  ::setenv("SORBEL_PLAN_HELPERS_T", "  value \n", 1);
  EXPECT_EQ(env_text("SORBEL_PLAN_HELPERS_T"), "value");
  ::setenv("SORBEL_PLAN_HELPERS_T", "  ", 1);
  EXPECT_EQ(env_text("SORBEL_PLAN_HELPERS_T"), std::nullopt);
  ::setenv("SORBEL_PLAN_HELPERS_T", "bad \xff byte", 1);
  // The byte 0xff can't occur in UTF-8, and the whole value is then treated as absent, not
  // repaired.
  EXPECT_EQ(env_text("SORBEL_PLAN_HELPERS_T"), std::nullopt);
  ::unsetenv("SORBEL_PLAN_HELPERS_T");
  EXPECT_EQ(env_text("SORBEL_PLAN_HELPERS_T"), std::nullopt);
}

// Passing nullopt for props leaves the properties unset, which differs from an empty object; the
// setvar test needs both.
PipelineNode pipeline_node(std::string id, std::optional<std::string> component,
                           std::optional<Json> props) {
  PipelineNode n;
  n.id = std::move(id);
  n.data.componentId = std::move(component);
  if (props) n.data.properties = JsonValue(std::move(*props));
  return n;
}

TEST(PlanHelpers, SetvarNamesAreSortedTrimmedAndUnique) {
  std::vector<PipelineNode> nodes{
      pipeline_node("1", "ctl.setvar", Json{{"name", " b "}}),
      pipeline_node("2", "ctl.setvar", Json{{"name", "b"}}),
      pipeline_node("3", "ctl.setvar", Json{{"name", "a"}}),
      pipeline_node("4", "ctl.setvar", Json{{"name", 7}}),
      pipeline_node("5", "ctl.setvar", Json::object()),
      pipeline_node("6", "CTL.SETVAR", Json{{"name", "c"}}),
      pipeline_node("7", "ctl.setvar", std::nullopt),
      pipeline_node("8", "ctl.setvar", Json{{"name", "  "}})};
  // Nodes 1 and 2 both give b after trimming, and node 3 gives a. A number, a missing or blank
  // name and absent properties add nothing, and CTL.SETVAR is skipped because component ids are
  // compared exactly.
  EXPECT_EQ(setvar_names(nodes), (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(setvar_relation_name("limit"), "sorbel_var__limit");
  EXPECT_EQ(setvar_relation_name(""), "sorbel_var__");
}

TEST(PlanHelpers, TableNamesAfterPrefix) {
  std::vector<JsonValue> rows{JsonValue(Json{{"table_name", "sorbel_var__limit"}}),
                              JsonValue(Json{{"table_name", "orders"}}),
                              JsonValue(Json{{"table_name", 3}}), JsonValue(Json::array()),
                              JsonValue(Json{{"table_name", "sorbel_var__"}})};
  // An empty variable name yields the bare prefix. The last row equals that prefix and so gives
  // "", which is kept. Results follow row order, and rows that are no object, hold no text or lack
  // the prefix are passed over.
  EXPECT_EQ(table_names_after_prefix(rows, setvar_relation_name("")),
            (std::vector<std::string>{"limit", ""}));
}

// Takes the first entry of "main"; a lookup input never stands in for it.
TEST(PlanHelpers, MainInputRelation) {
  EXPECT_EQ(main_input_relation(NodeInputs{{"main", {"a", "b"}}, {"lookup", {"c"}}}), "a");
  EXPECT_EQ(main_input_relation(NodeInputs{{"main", {}}}), std::nullopt);
  EXPECT_EQ(main_input_relation(NodeInputs{{"lookup", {"c"}}}), std::nullopt);
}

// One stage is changed step by step, so each check depends on the assignments above it.
TEST(PlanHelpers, StageTests) {
  PlanStage s;
  s.node_id = "orders";
  s.component_id = "xf.filter";
  EXPECT_TRUE(is_plain_sql_stage(s));
  s.component_id = "snk.excel";
  EXPECT_FALSE(is_plain_sql_stage(s));
  s.component_id = "xf.filter";
  // A native part rules out plain SQL even though the component id is one that passed before.
  s.native = NativeStage{"run_python", JsonValue()};
  EXPECT_FALSE(is_plain_sql_stage(s));

  EXPECT_TRUE(uses_legacy_counters("rows: ${tFileInput_1_NB_LINE}"));
  EXPECT_TRUE(uses_legacy_counters("x_NB_FILE}"));
  EXPECT_TRUE(uses_legacy_counters("x_DURATION} y"));
  // Without the closing brace the text is not a counter reference.
  EXPECT_FALSE(uses_legacy_counters("x_NB_LINE"));

  const std::set<std::string> skipped{"orders"};
  // A stage of a skipped node is left out unless it has a sink; a stage of a node outside the set
  // is kept either way.
  EXPECT_FALSE(keep_stage(skipped, s));
  s.sink.emplace();
  EXPECT_TRUE(keep_stage(skipped, s));
  s.sink.reset();
  s.node_id = "other";
  EXPECT_TRUE(keep_stage(skipped, s));
}

}  // namespace
}  // namespace sorbel
