// The catalog tools over the catalog built into the program and a workspace's installed
// external components.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "mcp/tools/authoring/catalog_tools.h"
#include "tests/e2e/e2e_support.h"

namespace sorbel::mcp {
namespace {

Json tool_args_of(std::string_view text) { return *parse_json_text(text); }

Json ok_result(const ToolOutcome& outcome) {
  EXPECT_TRUE(outcome.has_value()) << (outcome ? "" : outcome.error());
  return outcome ? *outcome.value() : Json();
}

std::vector<std::string> component_ids(const Json& result, const char* key = "id") {
  std::vector<std::string> ids;
  for (const Json& c : result["components"]) ids.push_back(c[key].is_string() ? c[key].get<std::string>() : "");
  return ids;
}

// A workspace with one installed external component, ext.tool.
class CatalogToolsWorkspace : public testing::Test {
 protected:
  void SetUp() override {
    e2e::write_text(ws_.path() / "components/tool/sorbel-component.json",
                    R"({"id":"ext.tool","version":"1.2","label":"A CSV Tool","runtime":{"command":["run"],"lock":"tool.lock"}})");
    e2e::write_text(ws_.path() / "components/tool/tool.lock", "pinned\n");
  }
  Json with_workspace(std::string_view args) {
    Json a = tool_args_of(args);
    a["workspace"] = ws_.path().string();
    return a;
  }
  e2e::TempDir ws_;
};

TEST(ListComponents, EveryComponentAsASummary) {
  Json all = ok_result(list_components_tool(Json::object()));
  EXPECT_EQ(all["count"], 417);
  ASSERT_EQ(all["components"].size(), 417u);
  EXPECT_TRUE(json_to_compact(all["components"][0]).starts_with(R"({"id":"src.csv","label":"CSV File","kind":"source",)"));
  std::vector<std::string> keys;
  for (auto it = all["components"][0].begin(); it != all["components"][0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "label", "kind", "availability", "summary"}));
  // Arguments that are not an object are no arguments.
  EXPECT_EQ(ok_result(list_components_tool(Json::array({1, 2}))), all);
}

TEST(ListComponents, KindAndQueryFilters) {
  Json upper = ok_result(list_components_tool(tool_args_of(R"({"query":"CSV"})")));
  Json lower = ok_result(list_components_tool(tool_args_of(R"({"query":"csv"})")));
  EXPECT_EQ(upper, lower);
  EXPECT_GT(upper["count"].get<int>(), 1);
  EXPECT_EQ(upper["count"], upper["components"].size());
  Json sources = ok_result(list_components_tool(tool_args_of(R"({"kind":"source","query":"csv"})")));
  for (const Json& c : sources["components"]) EXPECT_EQ(c["kind"], "source");
  EXPECT_LT(sources["count"].get<int>(), upper["count"].get<int>());
  EXPECT_EQ(json_to_compact(ok_result(list_components_tool(tool_args_of(R"({"kind":"Source"})")))),
            R"({"count":0,"components":[]})");
  // An empty query is no query.
  EXPECT_EQ(ok_result(list_components_tool(tool_args_of(R"({"query":""})")))["count"], 417);
}

TEST_F(CatalogToolsWorkspace, ExternalComponentsJoinTheListUncounted) {
  Json listed = ok_result(list_components_tool(with_workspace(R"({"query":"csv tool"})")));
  EXPECT_EQ(listed["count"], 0);
  ASSERT_EQ(listed["components"].size(), 1u);
  EXPECT_EQ(listed["components"][0]["id"], "ext.tool");
  EXPECT_TRUE(listed["components"][0].contains("manifestHash"));
  Json all = ok_result(list_components_tool(with_workspace("{}")));
  EXPECT_EQ(all["count"], 417);
  EXPECT_EQ(all["components"].size(), 418u);
}

TEST(ComponentCapabilities, SupportsWordsMustAllHold) {
  Json custom = ok_result(component_capabilities_tool(tool_args_of(R"({"supports":["customSql"]})")));
  Json both = ok_result(component_capabilities_tool(tool_args_of(R"({"supports":["customSql","connectionRef"]})")));
  EXPECT_GT(both["count"].get<int>(), 0);
  EXPECT_LT(both["count"].get<int>(), custom["count"].get<int>());
  for (const Json& c : both["components"]) {
    EXPECT_EQ(c["customSql"], true) << c["component"];
    EXPECT_EQ(c["connectionRef"], true) << c["component"];
  }
  for (const char* args : {R"({"supports":["customsql"]})", R"({"supports":["lookupInput"]})",
                           R"({"supports":["customSql",""]})"})
    EXPECT_EQ(ok_result(component_capabilities_tool(tool_args_of(args)))["count"], 0) << args;
  Json chunked = ok_result(component_capabilities_tool(tool_args_of(R"({"kind":"source","supports":["chunking",7]})")));
  EXPECT_GT(chunked["count"].get<int>(), 0);
  for (const Json& c : chunked["components"]) EXPECT_FALSE(c["chunking"].empty());
  // Not an array: no words at all.
  Json all = ok_result(component_capabilities_tool(tool_args_of(R"({"supports":"customSql"})")));
  EXPECT_EQ(all["count"], 417);
  EXPECT_EQ(component_ids(all, "component").front(), "src.csv");
}

TEST_F(CatalogToolsWorkspace, CapabilitiesWithAWorkspaceAreSortedById) {
  Json all = ok_result(component_capabilities_tool(with_workspace("{}")));
  EXPECT_EQ(all["count"], 418);
  auto ids = component_ids(all, "component");
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_NE(std::find(ids.begin(), ids.end(), "ext.tool"), ids.end());
}

TEST(ComponentCapabilities, OneNamedComponent) {
  Json one = ok_result(component_capabilities_tool(tool_args_of(R"({"component":"src.csv","kind":"sink"})")));
  EXPECT_EQ(one["component"], "src.csv");
  EXPECT_FALSE(one.contains("count"));
  auto none = component_capabilities_tool(tool_args_of(R"({"component":"src.nope"})"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no component src.nope");
}

TEST_F(CatalogToolsWorkspace, ComponentSchema) {
  Json csv = ok_result(get_component_schema_tool(tool_args_of(R"({"componentId":"src.csv"})")));
  std::vector<std::string> keys;
  for (auto it = csv.begin(); it != csv.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "label", "kind", "availability", "summary", "ports", "manifest"}));
  EXPECT_EQ(get_component_schema_tool(tool_args_of(R"({"componentId":""})")).error(), "missing 'componentId'");
  EXPECT_EQ(get_component_schema_tool(tool_args_of("null")).error(), "missing 'componentId'");
  EXPECT_EQ(get_component_schema_tool(tool_args_of(R"({"componentId":"SRC.CSV"})")).error(), "unknown componentId: SRC.CSV");
  EXPECT_EQ(get_component_schema_tool(tool_args_of(R"({"componentId":"ext.tool"})")).error(), "unknown componentId: ext.tool");
  Json external = ok_result(get_component_schema_tool(with_workspace(R"({"componentId":"ext.tool"})")));
  EXPECT_EQ(external["id"], "ext.tool");
  EXPECT_EQ(external["version"], "1.2");
  // A workspace without that id falls back to the catalog.
  EXPECT_EQ(ok_result(get_component_schema_tool(with_workspace(R"({"componentId":"src.csv"})"))), csv);
}

}  // namespace
}  // namespace sorbel::mcp
