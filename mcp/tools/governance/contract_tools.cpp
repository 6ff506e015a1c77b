/*
 * Suggests data contracts in two passes over a pipeline's nodes. The first gathers column names
 * per node id into one map, from the declared schemas and then from the column lineage when it can
 * be resolved. The second turns the set of each node that is not a sink into a suggestion, using
 * pii_category and the component's prefix. The map must be complete before the second pass, as
 * lineage can add columns to a node that declares none.
 */
#include "mcp/tools/governance/contract_tools.h"

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "engine/exec/engine_context.h"
#include "engine/governance/pii_columns.h"
#include "engine/sqltools/lineage.h"
#include "mcp/tools/args.h"
#include "mcp/tools/lineage/lineage_tools.h"

namespace sorbel::mcp {
namespace {

// Goes out with every successful answer, an empty suggestion list included.
constexpr std::string_view kContractsNote =
    "Heuristic name-based PII detection - review before applying. Merge each suggestedContracts "
    "into that node's data.properties.contracts (e.g. via update_pipeline), then verify_pipeline "
    "blocks a tagged column reaching a sink. To allow one, add a qa.mask upstream or set "
    "contracts.allowPii=true on the sink. Pass a DuckDB binary to also cover transform/sink "
    "columns via lineage.";

// Node id -> its column names; both ordered by bytes, which is the order the answer lists them.
using ContractKnownColumns = std::map<std::string, std::set<std::string>>;

// The node's text at data.<key>, "" when absent or not a text.
std::string contract_node_text(const Json& node, const char* key) {
  // Callers pass only nodes that got through contract_node_id, so `node` is an object here.
  auto data = node.find("data");
  if (data == node.end() || !data->is_object()) return {};
  auto it = data->find(key);
  return it != data->end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The node's non-empty text id, or null.
const std::string* contract_node_id(const Json& node) {
  // The pointer returned below leads into the document itself, so it holds only while that JSON
  // lives unchanged. A node refused here is left out of both passes.
  if (!node.is_object()) return nullptr;
  auto it = node.find("id");
  if (it == node.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// Null makes the tool skip both loops and answer with no suggestions instead of an error.
const Json* contract_nodes_of(const Json& document) {
  if (!document.is_object()) return nullptr;
  auto it = document.find("nodes");
  return it != document.end() && it->is_array() ? &*it : nullptr;
}

// Adds the output columns of every node the lineage names. False when there is no lineage: the
// value is no pipeline, or its plan cannot be built.
bool merge_contract_lineage(const PipelineDoc& doc, const Json& arguments, ContractKnownColumns& known) {
  auto lineage = resolve_lineage(arguments, doc);
  if (!lineage) return false;
  for (const auto& [node_id, columns] : *lineage) {
    // Adds to the declared columns and never replaces them: declared {id} and lineage {email, id}
    // give {email, id}. An id not yet in the map gets its own entry.
    auto& set = known[node_id];
    for (const auto& column : columns) set.insert(column.first);
  }
  // True even when the lineage names no node: "lineageUsed" says that it was resolved, not that it
  // added a column.
  return true;
}

// Returns JSON null when there is nothing to suggest. If pii_category tags email but not id, a
// "src." node with both gets pii ["email"] and requireColumns ["email", "id"]; another node gets
// pii alone, and one with only id gets null.
Json contract_suggestion(const Json& node, const std::string& id, const std::set<std::string>& columns) {
  const std::string component = contract_node_text(node, "componentId");
  Json matches = Json::array();
  Json pii = Json::array();
  for (const std::string& column : columns) {
    if (auto category = pii_category(column)) {
      Json match = Json::object();
      match["column"] = column;
      match["category"] = std::string(*category);
      matches.push_back(std::move(match));
      pii.push_back(column);
    }
  }
  Json contract = Json::object();
  // The key is left out when no column matched, so that the emptiness test below can tell a
  // contract with no content.
  if (!pii.empty()) contract["pii"] = std::move(pii);
  // Takes the whole set, PII columns included, so a source with any known column always gets a
  // suggestion.
  if (component.starts_with("src.")) contract["requireColumns"] = Json(columns);
  if (contract.empty()) return nullptr;
  Json suggestion = Json::object();
  suggestion["nodeId"] = id;
  suggestion["label"] = contract_node_text(node, "label");
  suggestion["componentId"] = component;
  suggestion["piiMatches"] = std::move(matches);
  suggestion["suggestedContracts"] = std::move(contract);
  return suggestion;
}

}  // namespace

ToolOutcome suggest_contracts_tool(const Json& arguments) {
  // With a workspace the sources are read inside it, as a run reads them.
  auto loaded = load_pipeline_arg(arguments);
  if (!loaded) return std::unexpected(loaded.error());
  // A reference into `loaded`, as are the node and id pointers taken from it later; `loaded` has
  // to outlive them all.
  const Json& document = *loaded->document;
  std::optional<LineageInput> input;
  // Used only as a test. A document that does not parse as a pipeline leaves `input` empty and
  // skips lineage, while the raw "nodes" array is still searched for declared columns.
  if (pipeline_doc_from_arg(document)) {
    auto read = load_lineage_input(arguments);
    if (!read) return std::unexpected(std::move(read.error()));
    input.emplace(std::move(*read));
  }
  const Json* nodes = contract_nodes_of(document);

  ContractKnownColumns known;
  if (nodes) {
    for (const Json& node : *nodes) {
      const std::string* id = contract_node_id(node);
      if (!id) continue;
      // Makes an entry even for a node without declared columns; nodes that share an id share one
      // set.
      auto& set = known[*id];
      for (std::string& column : declared_columns(node)) set.insert(std::move(column));
    }
  }
  const bool lineage_used = input && merge_contract_lineage(input->doc, arguments, known);

  Json suggestions = Json::array();
  if (nodes) {
    for (const Json& node : *nodes) {
      const std::string* id = contract_node_id(node);
      if (!id) continue;
      // Sinks are dropped here, not while gathering, so their columns still count for
      // columnsKnown: a pipeline with known columns on its sink alone answers true with no
      // suggestions.
      if (contract_node_text(node, "componentId").starts_with("snk.")) continue;
      auto columns = known.find(*id);
      // Without the emptiness test a source with no known columns would be offered an empty
      // requireColumns.
      if (columns == known.end() || columns->second.empty()) continue;
      if (Json suggestion = contract_suggestion(node, *id, columns->second); !suggestion.is_null())
        suggestions.push_back(std::move(suggestion));
    }
  }
  bool columns_known = false;
  for (const auto& entry : known) columns_known = columns_known || !entry.second.empty();

  Json result = Json::object();
  result["ok"] = true;
  result["columnsKnown"] = columns_known;
  result["lineageUsed"] = lineage_used;
  result["suggestions"] = std::move(suggestions);
  result["note"] = std::string(kContractsNote);
  return JsonValue(std::move(result));
}

ToolRow suggest_contracts_tool_row() {
  return {.name = "suggest_contracts",
          .handler = suggest_contracts_tool,
          .description =
              "Profile a pipeline's columns and suggest data contracts to add: PII tags (heuristic, name-based) and source requireColumns anchors. Returns per-node suggestedContracts you can merge with update_pipeline, after which verify_pipeline enforces the PII-to-sink guard. Static; uses declared schemas, and column lineage too when a DuckDB binary is available.",
          .properties = {
              {.name = "pipeline", .type = "object", .description = "Inline pipeline object."},
              {.name = "path", .type = "string", .description = "Path to a pipeline .json (use instead of 'pipeline')."},
              {.name = "duckdb", .type = "string", .description = "DuckDB CLI path - lets lineage cover transform/sink columns too. Defaults to SORBEL_DUCKDB_BIN or 'duckdb' on PATH."},
              {.name = "workspace", .type = "string", .description = kLineageWorkspaceText}},
          .choices = {kPipelineOrPath},
          .read_only = true};
}

}  // namespace sorbel::mcp
