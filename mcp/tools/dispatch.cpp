#include "mcp/tools/dispatch.h"

#include <exception>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "engine/base/secrecy.h"
#include "engine/doc/secret_fields.h"
#include "mcp/tools/argument_check.h"
#include "mcp/tools/progress.h"
#include "mcp/tools/table.h"

namespace sorbel::mcp {
namespace {

Json text_envelope(std::string text, bool is_error) {
  Json item = Json::object();
  item["type"] = "text";
  item["text"] = std::move(text);
  Json envelope = Json::object();
  envelope["content"] = Json::array({std::move(item)});
  envelope["isError"] = is_error;
  return envelope;
}

}  // namespace

// A handler that throws must not take the server down with it: the agent gets the fault as the
// tool's error and the next request is served as usual.
ToolOutcome run_tool_handler(ToolHandler handler, const Json& arguments) {
  try {
    return handler(arguments);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("internal error: {}", e.what()));
  } catch (...) {
    return std::unexpected(std::string("internal error: unknown fault"));
  }
}

Json tool_result_envelope(const ToolOutcome& outcome) {
  // What a tool answers goes into the agent's context: a credential in its own form never does,
  // whichever tool found it (an asset id, a lineage, a DuckDB message quoting an address).
  if (!outcome) return text_envelope(mask_credentials(outcome.error()), true);
  Json value = *outcome.value();
  mask_record_credentials(value);
  std::string text;
  try {
    text = json_to_pretty(value);
  } catch (const std::exception&) {
    text = json_to_compact(value);
  }
  return text_envelope(std::move(text), false);
}

MethodOutcome call_tool(const Json& params) {
  const Json* name = nullptr;
  if (params.is_object()) {
    if (auto it = params.find("name"); it != params.end() && it->is_string()) name = &*it;
  }
  if (!name) return std::unexpected(RpcError{kInvalidParams, "missing tool name"});
  const auto& tool = name->get_ref<const std::string&>();
  const ToolRow* row = find_tool_row(tool);
  if (!row) return std::unexpected(RpcError{kInvalidParams, fmt::format("unknown tool: {}", tool)});
  Json arguments = Json::object();
  if (auto it = params.find("arguments"); it != params.end()) arguments = *it;
  // An argument of the wrong type, or a value its enum does not hold, is refused by name: a tool
  // would otherwise read it as absent and answer something else than what was asked.
  if (auto fault = tool_argument_fault(*row, arguments)) return JsonValue(tool_result_envelope(std::unexpected(*fault)));
  ToolCallProgressScope progress(params);
  return JsonValue(tool_result_envelope(run_tool_handler(row->handler, arguments)));
}

}  // namespace sorbel::mcp
