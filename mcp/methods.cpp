#include "mcp/methods.h"

#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "mcp/catalog_access.h"
#include "mcp/tools/dispatch.h"
#include "mcp/tools/table.h"

namespace sorbel::mcp {

const std::string_view kServerInstructions =
    "Sorbel MCP: generate, validate, run and build Sorbel ETL pipelines.\n"
    "\n"
    "A pipeline is JSON: { \"name\", \"nodes\": [...], \"edges\": [...] }.\n"
    "- node: { \"id\": \"n1\", \"type\": \"source|transform|sink\", \"position\": {\"x\":0,\"y\":0}, \"data\": { \"label\": \"...\", \"componentId\": \"src.csv\", \"properties\": { ... } } }\n"
    "- edge: { \"id\": \"e1\", \"source\": \"n1\", \"target\": \"n2\", \"sourceHandle\": \"main\", \"targetHandle\": \"main\", \"data\": { \"connectionType\": \"main\" } }\n"
    "\n"
    "Workflow: call list_components to find component ids, get_component_schema for a component's property keys, then create_pipeline (it validates before writing). Use validate_pipeline to compile-check without running and run_pipeline to execute headlessly. Never hardcode secrets: use ${ENV:KEY} placeholders in properties and supply the value via the environment at run time. run_pipeline and build_pipeline need a DuckDB binary (SORBEL_DUCKDB_BIN env or a 'duckdb' arg); build_pipeline also needs the sorbel-runner binary.";

const std::string_view kPipelineFormatDoc =
    "# Sorbel pipeline format\n"
    "\n"
    "```json\n"
    "{\n"
    "  \"name\": \"my pipeline\",\n"
    "  \"nodes\": [\n"
    "    { \"id\": \"src\", \"type\": \"source\", \"position\": {\"x\":0,\"y\":0},\n"
    "      \"data\": { \"label\": \"orders\", \"componentId\": \"src.csv\",\n"
    "                  \"properties\": { \"path\": \"orders.csv\", \"hasHeader\": true } } },\n"
    "    { \"id\": \"snk\", \"type\": \"sink\", \"position\": {\"x\":300,\"y\":0},\n"
    "      \"data\": { \"label\": \"out\", \"componentId\": \"snk.csv\",\n"
    "                  \"properties\": { \"path\": \"out.csv\" } } }\n"
    "  ],\n"
    "  \"edges\": [\n"
    "    { \"id\": \"e1\", \"source\": \"src\", \"target\": \"snk\",\n"
    "      \"sourceHandle\": \"main\", \"targetHandle\": \"main\",\n"
    "      \"data\": { \"connectionType\": \"main\" } }\n"
    "  ]\n"
    "}\n"
    "```\n"
    "\n"
    "- Find component ids + property keys with list_components / get_component_schema.\n"
    "- Handles: most nodes use the `main` port; transforms add ports like `reject`,\n"
    "  `lookup_1`, `case_1`, `main_1`. Edge `data.connectionType` mirrors the handle.\n"
    "- Secrets: put `${ENV:KEY}` in a property and set the env var at run time; never\n"
    "  inline real credentials.";

namespace {

constexpr std::string_view kCatalogUri = "sorbel://catalog";
constexpr std::string_view kPipelineFormatUri = "sorbel://pipeline-format";
constexpr std::string_view kPromptName = "generate_pipeline";

// The member `key` of `params` when it is a string; params that are not an object have none.
const std::string* method_string_param(const Json& params, const char* key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

Json initialize_result() {
  Json capabilities = Json::object();
  capabilities["tools"] = Json::object();
  capabilities["resources"] = Json::object();
  capabilities["prompts"] = Json::object();
  Json server_info = Json::object();
  server_info["name"] = "sorbel-mcp";
  server_info["version"] = "0.0.1";
  Json result = Json::object();
  result["protocolVersion"] = "2024-11-05";
  result["capabilities"] = std::move(capabilities);
  result["serverInfo"] = std::move(server_info);
  result["instructions"] = std::string(kServerInstructions);
  return result;
}

Json resource_row(std::string_view uri, std::string_view name, std::string_view description,
                  std::string_view mime_type) {
  Json row = Json::object();
  row["uri"] = std::string(uri);
  row["name"] = std::string(name);
  row["description"] = std::string(description);
  row["mimeType"] = std::string(mime_type);
  return row;
}

Json resources_list_result() {
  Json resources = Json::array();
  resources.push_back(resource_row(kCatalogUri, "Component catalog",
                                   "All Sorbel components with property schemas + ports.", "application/json"));
  resources.push_back(resource_row(kPipelineFormatUri, "Pipeline JSON format",
                                   "The shape of a Sorbel pipeline file.", "text/markdown"));
  return Json::object({{"resources", std::move(resources)}});
}

MethodOutcome read_resource(const Json& params) {
  const std::string* uri = method_string_param(params, "uri");
  if (!uri) return std::unexpected(RpcError{kInvalidParams, "missing 'uri'"});
  std::string text;
  std::string_view mime_type;
  if (*uri == kCatalogUri) {
    try {
      text = json_to_pretty(component_catalog());
    } catch (const std::exception&) {
      text = "{}";
    }
    mime_type = "application/json";
  } else if (*uri == kPipelineFormatUri) {
    text = std::string(kPipelineFormatDoc);
    mime_type = "text/markdown";
  } else {
    return std::unexpected(RpcError{kInvalidParams, fmt::format("unknown resource: {}", *uri)});
  }
  Json entry = Json::object();
  entry["uri"] = *uri;
  entry["mimeType"] = std::string(mime_type);
  entry["text"] = std::move(text);
  return JsonValue(Json::object({{"contents", Json::array({std::move(entry)})}}));
}

Json prompts_list_result() {
  Json argument = Json::object();
  argument["name"] = "goal";
  argument["description"] = "What the pipeline should do.";
  argument["required"] = true;
  Json prompt = Json::object();
  prompt["name"] = std::string(kPromptName);
  prompt["description"] = "Generate a Sorbel pipeline from a plain-English goal.";
  prompt["arguments"] = Json::array({std::move(argument)});
  return Json::object({{"prompts", Json::array({std::move(prompt)})}});
}

MethodOutcome get_prompt(const Json& params) {
  const std::string* name = method_string_param(params, "name");
  if (!name) return std::unexpected(RpcError{kInvalidParams, "missing prompt name"});
  if (*name != kPromptName) return std::unexpected(RpcError{kInvalidParams, fmt::format("unknown prompt: {}", *name)});
  std::string goal;
  if (auto args = params.find("arguments"); args != params.end()) {
    if (const std::string* g = method_string_param(*args, "goal")) goal = *g;
  }
  // Concatenated, not formatted: the text holds "${ENV:KEY}", whose braces a format string
  // would read as a field.
  std::string text = "Build a Sorbel pipeline that: ";
  text += goal;
  text += "\n\nFirst call list_components and get_component_schema to choose components and property keys. Then call create_pipeline to write and validate it. Keep credentials as ${ENV:KEY} placeholders. ";
  text += kServerInstructions;
  Json content = Json::object();
  content["type"] = "text";
  content["text"] = std::move(text);
  Json message = Json::object();
  message["role"] = "user";
  message["content"] = std::move(content);
  return JsonValue(Json::object({{"messages", Json::array({std::move(message)})}}));
}

}  // namespace

const std::string* fixed_method_result(std::string_view method, const Json& params) {
  if (method == "tools/list") {
    static const std::string tools_text = json_to_compact(*handle_method(method, params).value());
    return &tools_text;
  }
  if (method == "resources/read") {
    const std::string* uri = method_string_param(params, "uri");
    if (!uri || *uri != kCatalogUri) return nullptr;
    static const std::string catalog_text = json_to_compact(*handle_method(method, params).value());
    return &catalog_text;
  }
  return nullptr;
}

MethodOutcome handle_method(std::string_view method, const Json& params) {
  if (method == "initialize") return JsonValue(initialize_result());
  if (method == "ping") return JsonValue(Json::object());
  if (method == "tools/list") return JsonValue(Json::object({{"tools", tool_definitions()}}));
  if (method == "tools/call") return call_tool(params);
  if (method == "resources/list") return JsonValue(resources_list_result());
  if (method == "resources/read") return read_resource(params);
  // Resources are advertised; none is a template.
  if (method == "resources/templates/list") return JsonValue(Json::object({{"resourceTemplates", Json::array()}}));
  if (method == "prompts/list") return JsonValue(prompts_list_result());
  if (method == "prompts/get") return get_prompt(params);
  return std::unexpected(RpcError{kMethodNotFound, fmt::format("method not found: {}", method)});
}

}  // namespace sorbel::mcp
