/*
 * Answers three questions about components from two views of the catalog. Listing and schema
 * lookup walk the catalog's JSON objects, while the capability query works on typed CatalogEntry
 * records, into which external components are converted first. In each handler a `workspace`
 * argument is what brings in external components, and they pass through the same filters as the
 * built-in ones. The handlers keep no state between calls; the row functions at the end publish
 * them with the words their filters understand.
 */
#include "mcp/tools/authoring/catalog_tools.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/doc/catalog.h"
#include "engine/doc/catalog_manifests.h"
#include "engine/readers/catalog_entries.h"
#include "mcp/catalog_access.h"
#include "mcp/tools/args.h"

namespace sorbel::mcp {
namespace {

// A catalog whose "components" is missing or not an array reads as having none. The result is a
// reference, which is why the empty array is static: a local one would be gone by the time the
// caller loops over it.
const Json& catalog_component_list() {
  static const Json no_components = Json::array();
  const Json& catalog = component_catalog();
  auto it = catalog.find("components");
  return it != catalog.end() && it->is_array() ? *it : no_components;
}

// Byte-for-byte, case-sensitive; a component without a string kind never passes.
bool catalog_kind_matches(const Json& component, const std::optional<std::string>& kind) {
  if (!kind) return true;
  auto it = component.find("kind");
  return it != component.end() && it->is_string() && it->get_ref<const std::string&>() == *kind;
}

// `lowered_query` is already lower-cased. For catalog components a missing or non-string
// member reads as ""; external components skip such members (the same outcome for a query,
// which is never empty here).
bool catalog_query_matches(const Json& component, const std::optional<std::string>& lowered_query) {
  if (!lowered_query) return true;
  // One matching member is enough, and the query must lie within a single member: "csv" matches
  // the id "src.csv", but text that runs from the label into the summary does not match.
  for (const char* key : {"id", "label", "summary"}) {
    auto it = component.find(key);
    if (it == component.end() || !it->is_string()) continue;
    if (unicode_lower_text(it->get_ref<const std::string&>()).find(*lowered_query) != std::string::npos) return true;
  }
  return false;
}

// The five keys are present in each summary; one the component lacks is null, so a reader can tell
// "not stated" from an empty text.
Json component_summary_of(const Json& component) {
  Json summary = Json::object();
  for (const char* key : {"id", "label", "kind", "availability", "summary"}) {
    auto it = component.find(key);
    summary[key] = it != component.end() ? *it : Json(nullptr);
  }
  return summary;
}

// Flags answer directly, while chunking, writeModes and extensions are lists that count as a
// capability when not empty. The words must stay equal to items_enum in
// component_capabilities_tool_row: a word added there alone passes the argument check and then
// matches no component.
bool entry_has_capability(const CatalogEntry& e, std::string_view word) {
  if (word == "customSql") return e.customSql;
  if (word == "incremental") return e.incremental;
  if (word == "pushdown") return e.pushdown;
  if (word == "chunking") return !e.chunking.empty();
  if (word == "rejectOutput") return e.rejectOutput;
  if (word == "artifactIo") return e.artifactIo;
  if (word == "connectionRef") return e.connectionRef;
  if (word == "credentials") return e.credentials;
  if (word == "cacheable") return e.cacheable;
  if (word == "writeModes") return !e.writeModes.empty();
  if (word == "extensions") return !e.extensions.empty();
  // Any other word is a capability no component has.
  return false;
}

}  // namespace

ToolOutcome list_components_tool(const Json& arguments) {
  auto kind = string_arg(arguments, "kind");
  auto query = string_arg(arguments, "query");
  auto workspace = string_arg(arguments, "workspace");
  std::optional<std::string> lowered;
  // Lower-cased once here, because catalog_query_matches lowers only the component's side; a query
  // handed over as typed, such as "CSV", would find nothing.
  if (query) lowered = unicode_lower_text(*query);
  Json components = Json::array();
  for (const Json& component : catalog_component_list()) {
    if (!component.is_object()) continue;
    if (catalog_kind_matches(component, kind) && catalog_query_matches(component, lowered))
      components.push_back(component_summary_of(component));
  }
  // Taken before external components are appended, so it covers catalog matches alone: with 3 of
  // those and 2 external ones, "count" is 3 and "components" holds 5 objects. Moving this line
  // below the loop would change what the number means.
  const std::size_t count = components.size();
  if (workspace) {
    for (JsonValue& external : external_components_json(std::filesystem::path(*workspace))) {
      if (catalog_kind_matches(*external, kind) && catalog_query_matches(*external, lowered))
        components.push_back(std::move(*external));
    }
  }
  Json result = Json::object();
  result["count"] = count;
  result["components"] = std::move(components);
  return JsonValue(std::move(result));
}

// With `component` the answer is that one record by itself and `kind` and `supports` have no
// effect; otherwise both filters apply together and the answer is a counted list.
ToolOutcome component_capabilities_tool(const Json& arguments) {
  auto workspace = string_arg(arguments, "workspace");
  auto component = string_arg(arguments, "component");
  auto kind = string_arg(arguments, "kind");
  std::vector<std::string> words;
  if (arguments.is_object()) {
    if (auto it = arguments.find("supports"); it != arguments.end() && it->is_array()) {
      for (const Json& w : *it)
        if (w.is_string()) words.push_back(w.get<std::string>());
    }
  }
  // A local vector, so appending external entries and sorting below leave the shared catalog as it
  // is for later calls.
  std::vector<CatalogEntry> records = shared_component_catalog();
  if (workspace) {
    for (const JsonValue& external : external_components_json(std::filesystem::path(*workspace)))
      records.push_back(build_catalog_entry(*external));
    // Stable, and external entries were appended last, so where two records share an id the
    // built-in one stays in front and is the one the `component` lookup below returns. Without a
    // workspace nothing is sorted and the catalog's own order stands.
    std::stable_sort(records.begin(), records.end(),
                     [](const CatalogEntry& a, const CatalogEntry& b) { return a.component < b.component; });
  }
  if (component) {
    for (const auto& record : records)
      if (record.component == *component) return JsonValue(catalog_entry_json(record));
    return std::unexpected(fmt::format("no component {}", *component));
  }
  Json list = Json::array();
  for (const auto& record : records) {
    if (kind && record.kind != *kind) continue;
    // A record must have all the words: ["incremental", "pushdown"] drops a source that has just
    // one of them. With no words all_of is true, so leaving out `supports` filters nothing.
    bool all = std::all_of(words.begin(), words.end(),
                           [&](const std::string& w) { return entry_has_capability(record, w); });
    if (all) list.push_back(catalog_entry_json(record));
  }
  Json result = Json::object();
  // Must be read before the list is moved on the next line. Unlike the count of list_components,
  // this one includes external components.
  result["count"] = list.size();
  result["components"] = std::move(list);
  return JsonValue(std::move(result));
}

// The workspace is asked before the built-in catalog, and an id not found there falls through to
// the catalog, so passing `workspace` never hides a built-in component.
ToolOutcome get_component_schema_tool(const Json& arguments) {
  auto id = string_arg(arguments, "componentId");
  if (!id) return std::unexpected(std::string("missing 'componentId'"));
  if (auto workspace = string_arg(arguments, "workspace")) {
    // Only the manifest of this id is looked up. It is wrapped in a one-element vector because the
    // conversion takes a list; if the conversion yields no object, the search goes on in the
    // built-in catalog.
    if (auto installed = find_component_manifest(std::filesystem::path(*workspace), *id)) {
      auto objects = external_components_json(std::vector<InstalledComponent>{std::move(*installed)});
      if (!objects.empty()) return std::move(objects.front());
    }
  }
  for (const Json& component : catalog_component_list()) {
    if (!component.is_object()) continue;
    auto it = component.find("id");
    if (it != component.end() && it->is_string() && it->get_ref<const std::string&>() == *id) return JsonValue(component);
  }
  return std::unexpected(fmt::format("unknown componentId: {}", *id));
}

// The enum of `kind` is enforced by tool_argument_fault, not by the handler, which would answer an
// unknown kind with an empty list rather than an error.
ToolRow list_components_tool_row() {
  return {.name = "list_components",
          .handler = list_components_tool,
          .description =
              "List Sorbel components (sources, transforms, sinks, control, quality, custom code). Optionally filter by kind or a search query.",
          .properties = {
              {.name = "kind", .type = "string", .enum_values = {"source", "transform", "sink", "control", "quality", "custom"}, .description = "Filter to one kind."},
              {.name = "query", .type = "string", .description = "Case-insensitive substring over id/label/summary."},
              {.name = "workspace", .type = "string", .description = "Workspace directory. Include it to also list the external components installed there (#307)."}},
          .read_only = true};
}

ToolRow component_capabilities_tool_row() {
  return {.name = "component_capabilities",
          .handler = component_capabilities_tool,
          .description =
              "Answer capability questions about components without guessing from their names: which sources support custom SQL, incremental reads, pushdown or chunked extraction; which sinks offer which write modes; which components emit rejects, take a saved connection, or need a DuckDB extension. Derived from the same manifests the editor and the engine use.",
          .properties = {
              {.name = "kind", .type = "string", .enum_values = {"source", "transform", "sink", "control", "quality", "custom"}, .description = "Filter to one kind."},
              {.name = "component", .type = "string", .description = "One component id, for its full record."},
              {.name = "supports", .type = "array", .has_items = true, .items_enum = {"customSql", "incremental", "pushdown", "chunking", "rejectOutput", "artifactIo", "connectionRef", "credentials", "cacheable", "writeModes", "extensions"}, .description = "Keep only components that have ALL of these."},
              {.name = "workspace", .type = "string", .description = "Workspace directory, to include the external components installed there."}},
          .read_only = true};
}

// `required` here is part of the published schema; the refusal of a call without componentId comes
// from the handler.
ToolRow get_component_schema_tool_row() {
  return {.name = "get_component_schema",
          .handler = get_component_schema_tool,
          .description =
              "Get the full property schema (form fields + input/output ports) for one component id, so you know which properties to set.",
          .properties = {
              {.name = "componentId", .type = "string", .description = "e.g. src.csv, xf.map, snk.postgres", .required = true},
              {.name = "workspace", .type = "string", .description = "Workspace directory, for an external ext.* component installed there (#307)."}},
          .read_only = true};
}

}  // namespace sorbel::mcp
