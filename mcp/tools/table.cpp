/*
 * Gathers the rows of the server's tools into one table and derives from it both the lookup by
 * name and the published definitions with their JSON input schemas. The rows are built on first
 * use and kept for the rest of the process. Lookup and definitions read that same list, so a tool
 * that is published can also be found, under the same name.
 */
#include "mcp/tools/table.h"

#include <string>

#include <nlohmann/json.hpp>

#include "mcp/tools/runs/backfill_tools.h"
#include "mcp/tools/governance/baseline_tools.h"
#include "mcp/tools/runs/build_tools.h"
#include "mcp/tools/authoring/catalog_tools.h"
#include "mcp/tools/workspace/connection_tools.h"
#include "mcp/tools/governance/contract_tools.h"
#include "mcp/tools/lineage/freshness_tools.h"
#include "mcp/tools/lineage/impact_tools.h"
#include "mcp/tools/lineage/lineage_tools.h"
#include "mcp/tools/pipelines/create_tools.h"
#include "mcp/tools/pipelines/file_tools.h"
#include "mcp/tools/pipelines/update_tools.h"
#include "mcp/tools/governance/review_tools.h"
#include "mcp/tools/runs/run_log_tools.h"
#include "mcp/tools/runs/run_tools.h"
#include "mcp/tools/workspace/saved_state_tools.h"
#include "mcp/tools/authoring/sql_check_tools.h"
#include "mcp/tools/authoring/sql_completion_tools.h"
#include "mcp/tools/runs/test_tools.h"
#include "mcp/tools/entry.h"
#include "mcp/tools/lineage/workspace_impact_tools.h"

namespace sorbel::mcp {
namespace {

// The published order: agents and the prompts written for them rely on it, as on the rows' names
// and texts word for word (each group keeps its rows beside its handlers).
std::vector<ToolRow> make_tool_rows() {
  // A tool exists for lookup and listing only through its row here; including its header is not
  // enough.
  return {
      list_components_tool_row(),
      asset_freshness_tool_row(),
      component_capabilities_tool_row(),
      get_component_schema_tool_row(),
      create_pipeline_tool_row(),
      update_pipeline_tool_row(),
      validate_pipeline_tool_row(),
      run_pipeline_tool_row(),
      run_tests_tool_row(),
      pipeline_lineage_tool_row(),
      verify_pipeline_tool_row(),
      check_node_sql_tool_row(),
      backfill_tool_row(),
      complete_node_sql_tool_row(),
      suggest_contracts_tool_row(),
      pipeline_impact_tool_row(),
      workspace_impact_tool_row(),
      diff_pipelines_tool_row(),
      trust_report_tool_row(),
      schema_drift_tool_row(),
      list_pipelines_tool_row(),
      read_pipeline_tool_row(),
      backfill_list_tool_row(),
      backfill_set_tool_row(),
      backfill_clear_tool_row(),
      baseline_list_tool_row(),
      baseline_inspect_tool_row(),
      baseline_accept_tool_row(),
      baseline_clear_tool_row(),
      read_run_logs_tool_row(),
      build_pipeline_tool_row(),
      list_connections_tool_row(),
      create_connection_tool_row()
  };
}

Json strings_array(const std::vector<std::string_view>& values) {
  Json out = Json::array();
  for (auto v : values) out.push_back(std::string(v));
  return out;
}

// One argument's schema. A property of type "array" with has_items and no items_enum gives
// {"type": "array", "items": {"type": "string"}}, plus its description if it has one.
Json property_schema(const ToolProperty& p) {
  Json schema = Json::object();
  schema["type"] = std::string(p.type);
  // The key is left out when there are no values, since an empty enum would match nothing.
  if (!p.enum_values.empty()) schema["enum"] = strings_array(p.enum_values);
  // Elements are always declared as strings, and items_enum has no effect unless has_items is set.
  if (p.has_items) {
    Json items = Json::object();
    items["type"] = "string";
    if (!p.items_enum.empty()) items["enum"] = strings_array(p.items_enum);
    schema["items"] = std::move(items);
  }
  if (!p.description.empty()) schema["description"] = std::string(p.description);
  return schema;
}

Json input_schema(const ToolRow& row) {
  Json schema = Json::object();
  schema["type"] = "object";
  Json properties = Json::object();
  Json required = Json::array();
  for (const auto& p : row.properties) {
    properties[std::string(p.name)] = property_schema(p);
    if (p.required) required.push_back(std::string(p.name));
  }
  schema["properties"] = std::move(properties);
  if (!required.empty()) schema["required"] = std::move(required);
  // A choice is a list of name sets, and giving all names of one set satisfies it. The sets {a}
  // and {b} become [{"required": ["a"]}, {"required": ["b"]}]; anyOf also accepts a call that
  // gives both.
  const auto any_of = [](const ToolChoice& choice) {
    Json alternatives = Json::array();
    for (const auto& names : choice) alternatives.push_back(Json{{"required", strings_array(names)}});
    return alternatives;
  };
  if (row.choices.size() == 1) {
    schema["anyOf"] = any_of(row.choices.front());
  } else if (row.choices.size() > 1) {
    // An object can hold the key "anyOf" only once, so several choices are wrapped one by one
    // under allOf, and a call must satisfy each of them. A row without choices gets neither key.
    Json all = Json::array();
    for (const ToolChoice& choice : row.choices) all.push_back(Json{{"anyOf", any_of(choice)}});
    schema["allOf"] = std::move(all);
  }
  return schema;
}

}  // namespace

std::span<const ToolRow> tool_rows() {
  // Initialised once, even when threads make the first call together. The vector is not changed
  // afterwards, so the span and the row pointers taken from it stay valid between calls.
  static const std::vector<ToolRow> rows = make_tool_rows();
  return rows;
}

ToolHandler find_tool_handler(std::string_view name) {
  // An unknown name gives a null handler, which the caller must test before calling it.
  const ToolRow* row = find_tool_row(name);
  return row ? row->handler : nullptr;
}

const ToolRow* find_tool_row(std::string_view name) {
  // The match is exact, case included, and the first row wins if two share a name.
  for (const auto& row : tool_rows())
    if (row.name == name) return &row;
  return nullptr;
}

Json tool_definitions() {
  // The table depends on nothing but the rows, so it is built once; every caller gets its own
  // copy, which is several times cheaper than building the entries again for each tools/list.
  static const Json table = [] {
    Json tools = Json::array();
    for (const auto& row : tool_rows())
      tools.push_back(tool_entry(row.name, row.description, input_schema(row), row.read_only));
    return tools;
  }();
  return table;
}

}  // namespace sorbel::mcp
