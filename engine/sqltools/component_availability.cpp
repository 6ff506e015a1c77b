#include "engine/sqltools/component_availability.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "engine/exec/loop/native.h"
#include "engine/plan/compilers/node_compiler.h"
#include "engine/readers/catalog_entries.h"

namespace sorbel {

namespace {

bool is_component_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

// The component ids a native step row serves, when its list is nothing but ids ("src.kafka,
// src.redpanda"). A row whose list says more ("... in write mode upsert", "src.ftp over FTP")
// serves its components under conditions, so it decides nothing for the component as a whole.
std::vector<std::string_view> plain_component_list(std::string_view text) {
  std::vector<std::string_view> ids;
  while (!text.empty()) {
    std::size_t comma = text.find(", ");
    std::string_view piece = text.substr(0, comma);
    const bool plain = piece.find('.') != std::string_view::npos &&
                       std::all_of(piece.begin(), piece.end(), is_component_id_char);
    if (!plain) return {};
    ids.push_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 2);
  }
  return ids;
}

// Steps the run loop carries out itself, without an executor: the control steps and the run
// events source.
bool runs_in_loop(const NativeKind& kind) { return is_control_kind(kind) || kind.name == "RunEvents"; }

// Whether a native step row serves exactly this component (its list names it plainly): its
// nodes run in the engine's own code.
bool served_by_native_step(std::string_view component_id) {
  for (const NativeKind& kind : native_kind_table()) {
    if (kind.components.find(component_id) == std::string_view::npos || runs_in_loop(kind)) continue;
    for (std::string_view id : plain_component_list(kind.components))
      if (id == component_id) return true;
  }
  return false;
}

bool has_unbound_step(std::string_view component_id) {
  for (const NativeKind& kind : native_kind_table()) {
    // A row whose text does not even hold the id cannot serve it: skipping it first keeps the
    // executor lookups to the few rows that matter, as `validate` asks once per node.
    if (kind.components.find(component_id) == std::string_view::npos) continue;
    if (runs_in_loop(kind) || native_executor(kind) != nullptr) continue;
    for (std::string_view id : plain_component_list(kind.components))
      if (id == component_id) return true;
  }
  return false;
}

}  // namespace

const char* component_availability_name(ComponentAvailability availability) {
  switch (availability) {
    case ComponentAvailability::Available: return "available";
    case ComponentAvailability::Planned: return "planned";
    case ComponentAvailability::Preview: return "preview";
    case ComponentAvailability::NotInBuild: return "not-in-build";
    case ComponentAvailability::NeedsExtension: return "needs-extension";
  }
  return "preview";
}

const char* component_path_name(ComponentPath path) {
  switch (path) {
    case ComponentPath::DuckDb: return "duckdb";
    case ComponentPath::Engine: return "engine";
    case ComponentPath::Layer: return "layer";
    case ComponentPath::Unavailable: return "unavailable";
  }
  return "duckdb";
}

ComponentRuntime component_runtime(std::string_view component_id, std::string_view catalog_word,
                                   const NodeExtensionRoute& route) {
  ComponentRuntime out;
  out.availability = component_availability(component_id, catalog_word);
  // A planned or preview component runs nowhere.
  if (out.availability == ComponentAvailability::Planned || out.availability == ComponentAvailability::Preview) {
    out.path = ComponentPath::Unavailable;
    return out;
  }
  switch (route.route) {
    case ExtensionRoute::Layer: out.path = ComponentPath::Layer; break;
    case ExtensionRoute::Unavailable:
      out.path = ComponentPath::Unavailable;
      out.missing = route.missing;
      if (out.availability == ComponentAvailability::Available) out.availability = ComponentAvailability::NeedsExtension;
      break;
    case ExtensionRoute::DuckDb:
      out.path = served_by_native_step(component_id) ? ComponentPath::Engine : ComponentPath::DuckDb;
      break;
  }
  return out;
}

ComponentAvailability component_availability(std::string_view component_id, std::string_view catalog_word) {
  if (catalog_word == "planned") return ComponentAvailability::Planned;
  if (catalog_word != "available") return ComponentAvailability::Preview;
  if (component_id.starts_with("ext.")) return ComponentAvailability::Available;
  if (!compiles_in_this_build(component_id) || has_unbound_step(component_id))
    return ComponentAvailability::NotInBuild;
  return ComponentAvailability::Available;
}

ComponentAvailability catalog_component_availability(std::string_view component_id) {
  if (const CatalogEntry* entry = find_catalog_entry(component_id))
    return component_availability(component_id, entry->availability);
  return component_availability(component_id);
}

}  // namespace sorbel
