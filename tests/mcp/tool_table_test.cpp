// The published tool table and its entries: names, order, key orders and the texts agents rely
// on, checked against the facts an agent would notice first.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "mcp/tools/entry.h"
#include "mcp/tools/table.h"

namespace sorbel::mcp {
namespace {

std::vector<std::string> member_keys(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

const std::vector<std::string> kToolOrder = {
    "list_components", "asset_freshness", "component_capabilities", "get_component_schema",
    "create_pipeline", "update_pipeline", "validate_pipeline", "run_pipeline", "run_tests",
    "pipeline_lineage", "verify_pipeline", "check_node_sql", "backfill", "complete_node_sql",
    "suggest_contracts", "pipeline_impact", "workspace_impact", "diff_pipelines", "trust_report",
    "schema_drift", "list_pipelines", "read_pipeline", "backfill_list", "backfill_set",
    "backfill_clear", "baseline_list", "baseline_inspect", "baseline_accept", "baseline_clear",
    "read_run_logs", "build_pipeline", "list_connections", "create_connection"};

TEST(ToolTable, ThirtyThreeToolsInPublishedOrderEachWithAHandler) {
  Json tools = tool_definitions();
  ASSERT_EQ(tools.size(), kToolOrder.size());
  for (std::size_t i = 0; i < tools.size(); ++i) {
    EXPECT_EQ(tools[i]["name"], kToolOrder[i]);
    EXPECT_NE(find_tool_handler(kToolOrder[i]), nullptr) << kToolOrder[i];
  }
  EXPECT_EQ(find_tool_handler("List_Components"), nullptr);
  EXPECT_EQ(find_tool_handler("list_components "), nullptr);
  EXPECT_EQ(find_tool_handler(""), nullptr);
}

// Every property is described; what a tool needs is said by "required" and, for a choice
// between arguments, by "anyOf" (or one "anyOf" per choice under "allOf") naming properties the
// schema has; the tools that change nothing say so with readOnlyHint.
TEST(ToolTable, KeyOrdersRequiredListsChoicesAndHints) {
  Json tools = tool_definitions();
  const std::set<std::string> without_required = {
      "list_components", "component_capabilities", "validate_pipeline", "run_pipeline", "run_tests",
      "pipeline_lineage", "verify_pipeline", "check_node_sql", "suggest_contracts", "pipeline_impact",
      "workspace_impact", "diff_pipelines", "trust_report", "schema_drift", "list_pipelines"};
  const std::set<std::string> read_only = {
      "list_components", "asset_freshness", "component_capabilities", "get_component_schema", "validate_pipeline",
      "pipeline_lineage", "verify_pipeline", "check_node_sql", "complete_node_sql", "suggest_contracts",
      "pipeline_impact", "workspace_impact", "diff_pipelines", "trust_report", "schema_drift", "list_pipelines",
      "read_pipeline", "backfill_list", "baseline_list", "baseline_inspect", "read_run_logs", "list_connections"};
  int with_required = 0, no_description = 0, enum_items = 0;
  std::set<std::string> with_choice;
  for (const Json& tool : tools) {
    const std::string name = tool["name"];
    if (read_only.contains(name)) {
      EXPECT_EQ(member_keys(tool), (std::vector<std::string>{"name", "description", "inputSchema", "annotations"}));
      EXPECT_EQ(json_to_compact(tool["annotations"]), R"({"readOnlyHint":true})") << name;
    } else {
      EXPECT_EQ(member_keys(tool), (std::vector<std::string>{"name", "description", "inputSchema"})) << name;
    }
    const Json& schema = tool["inputSchema"];
    EXPECT_EQ(schema["type"], "object");
    std::vector<std::string> keys = member_keys(schema);
    std::vector<std::string> props = member_keys(schema["properties"]);
    // Each alternative of a choice names properties of the schema.
    const auto check_alternatives = [&](const Json& any_of) {
      ASSERT_GE(any_of.size(), 2u) << name;
      for (const Json& alternative : any_of)
        for (const Json& p : alternative["required"])
          EXPECT_NE(std::find(props.begin(), props.end(), p.get<std::string>()), props.end()) << name << " " << p;
    };
    if (schema.contains("anyOf")) {
      with_choice.insert(name);
      check_alternatives(schema["anyOf"]);
      EXPECT_EQ(keys.back(), "anyOf") << name;
      keys.pop_back();
    } else if (schema.contains("allOf")) {
      with_choice.insert(name);
      for (const Json& choice : schema["allOf"]) check_alternatives(choice["anyOf"]);
      EXPECT_EQ(keys.back(), "allOf") << name;
      keys.pop_back();
    }
    if (without_required.contains(name)) {
      EXPECT_EQ(keys, (std::vector<std::string>{"type", "properties"})) << name;
    } else {
      ++with_required;
      EXPECT_EQ(keys, (std::vector<std::string>{"type", "properties", "required"})) << name;
      // Named in the order of the properties, and each one of them.
      std::size_t at = 0;
      for (const Json& r : schema["required"]) {
        auto found = std::find(props.begin() + static_cast<long>(at), props.end(), r.get<std::string>());
        ASSERT_NE(found, props.end()) << name << " " << r;
        at = static_cast<std::size_t>(found - props.begin()) + 1;
      }
      EXPECT_FALSE(schema["required"].empty());
    }
    for (auto it = schema["properties"].begin(); it != schema["properties"].end(); ++it) {
      std::vector<std::string> pk = member_keys(*it);
      std::vector<std::string> allowed = {"type", "enum", "items", "description"};
      std::size_t at = 0;
      for (const auto& k : pk) {
        auto found = std::find(allowed.begin() + static_cast<long>(at), allowed.end(), k);
        ASSERT_NE(found, allowed.end()) << name << "." << it.key() << " key " << k;
        at = static_cast<std::size_t>(found - allowed.begin()) + 1;
      }
      if (!it->contains("description")) {
        ++no_description;
        ADD_FAILURE() << name << "." << it.key() << " has no description";
      }
      if (it->contains("items") && (*it)["items"].contains("enum")) ++enum_items;
    }
  }
  EXPECT_EQ(with_required, 18);
  EXPECT_EQ(no_description, 0);
  EXPECT_EQ(enum_items, 1);
  EXPECT_EQ(with_choice, (std::set<std::string>{"create_pipeline", "update_pipeline", "validate_pipeline", "run_pipeline",
                                                "pipeline_lineage", "verify_pipeline", "check_node_sql",
                                                "complete_node_sql", "suggest_contracts", "pipeline_impact",
                                                "diff_pipelines", "trust_report", "schema_drift", "list_pipelines",
                                                "build_pipeline"}));
}

TEST(ToolTable, TextsThatLookAlikeKeepTheirOwnWords) {
  Json tools = tool_definitions();
  auto prop = [&](std::string_view tool, std::string_view p) -> const Json& {
    for (const Json& t : tools)
      if (t["name"] == tool) return t["inputSchema"]["properties"][std::string(p)];
    ADD_FAILURE() << tool;
    static const Json none;
    return none;
  };
  std::set<std::string> duckdb_texts;
  for (const Json& t : tools)
    if (t["inputSchema"]["properties"].contains("duckdb") && t["inputSchema"]["properties"]["duckdb"].contains("description"))
      duckdb_texts.insert(t["inputSchema"]["properties"]["duckdb"]["description"].get<std::string>());
  EXPECT_EQ(duckdb_texts.size(), 7u) << json_to_compact(Json(duckdb_texts));
  EXPECT_EQ(prop("backfill", "duckdb")["description"], "DuckDB CLI path. Defaults to SORBEL_DUCKDB_BIN or 'duckdb'.");
  EXPECT_EQ(prop("build_pipeline", "duckdb")["description"], prop("run_pipeline", "duckdb")["description"]);
  EXPECT_EQ(prop("asset_freshness", "workspace")["description"], "Workspace directory. Required.");
  EXPECT_EQ(prop("backfill", "workspace")["description"], "Workspace directory.");
  EXPECT_EQ(json_to_compact(prop("backfill", "action")["enum"]), R"(["create","status","retry","cancel"])");
  EXPECT_EQ(json_to_compact(prop("run_tests", "paths")),
            R"({"type":"array","items":{"type":"string"},"description":"Specific .test.json files to run. Omit to run every test in the workspace."})");
  EXPECT_EQ(prop("update_pipeline", "patch")["description"],
            R"(Partial pipeline to merge, e.g. {"nodes":[{"id":"k1","data":{"properties":{"path":"out2.csv"}}}]} or {"name":"New"}.)");
  EXPECT_EQ(prop("component_capabilities", "supports")["items"]["enum"].size(), 11u);
}

TEST(ToolTable, EachCallBuildsAFreshTable) {
  Json a = tool_definitions();
  Json b = tool_definitions();
  EXPECT_EQ(a, b);
  a[0]["name"] = "changed";
  a.erase(1);
  EXPECT_EQ(tool_definitions(), b);
}

struct EntryCase {
  std::string name;
  std::string description;
  std::string schema;
  std::string expected;
};

class ToolEntry : public testing::TestWithParam<EntryCase> {};

TEST_P(ToolEntry, KeysInOrderSchemaCarriedAsGiven) {
  Json schema = *parse_json_text(GetParam().schema);
  EXPECT_EQ(json_to_compact(tool_entry(GetParam().name, GetParam().description, std::move(schema))),
            GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ToolEntry,
    testing::Values(
        EntryCase{"schema_members_keep_their_order", "d", R"({"z":1,"type":"object","a":[]})",
                  R"({"name":"schema_members_keep_their_order","description":"d","inputSchema":{"z":1,"type":"object","a":[]}})"},
        EntryCase{"escaped_only_where_json_needs", "say \"hi\"\n\xC3\xA9 / \x01", "{}",
                  "{\"name\":\"escaped_only_where_json_needs\",\"description\":\"say \\\"hi\\\"\\n\xC3\xA9 / \\u0001\",\"inputSchema\":{}}"},
        EntryCase{"", "", "null", R"({"name":"","description":"","inputSchema":null})"}),
    [](const auto& info) { return info.param.name.empty() ? std::string("empty_name") : info.param.name; });

}  // namespace
}  // namespace sorbel::mcp
