#pragma once
// Whether this build can run a component: the one answer that `capabilities` prints and that
// `validate` holds pipelines to. It comes from the node compiler's own tables (the components
// compiled as "not available in this build yet", the ids no SQL builder or sink writer knows)
// and from the run loop's native step table (steps whose executor this process has not bound),
// so it cannot drift from what a run does.

#include <string>
#include <string_view>
#include <vector>

#include "engine/plan/layers/extension_route.h"

namespace sorbel {

enum class ComponentAvailability {
  Available,   // a node of it compiles and runs in this build
  Planned,     // the catalog describes it; nothing runs it yet
  Preview,     // the catalog shows it as a preview; nothing runs it yet
  NotInBuild,  // the catalog offers it, but its runtime is not part of this build
  // This build runs it, but on this machine its SQL needs a DuckDB extension that cannot be
  // loaded and no layer of the engine's own stands in for it (only component_runtime says so).
  NeedsExtension,
};

// "available", "planned", "preview", "not-in-build", "needs-extension".
const char* component_availability_name(ComponentAvailability availability);

// How a node of the component runs on this machine: through DuckDB as its SQL is written, in
// the engine's own code (a native step that needs no DuckDB extension), on the engine's layer
// for an extension that cannot be loaded here, or not at all.
enum class ComponentPath { DuckDb, Engine, Layer, Unavailable };

// "duckdb", "engine", "layer", "unavailable".
const char* component_path_name(ComponentPath path);

// What every face says of a component on this machine (capabilities, validate, the MCP tools):
// whether it runs and how, decided once. `route` is the extension route of the component (from
// the extensions its catalog entry loads) or of one node (from its properties).
struct ComponentRuntime {
  ComponentAvailability availability = ComponentAvailability::Available;
  ComponentPath path = ComponentPath::DuckDb;
  std::vector<std::string> missing;  // the extensions that cannot be loaded here, for Unavailable
};
ComponentRuntime component_runtime(std::string_view component_id, std::string_view catalog_word,
                                   const NodeExtensionRoute& route);

// The availability of a catalog component whose catalog entry says `catalog_word`: "planned"
// and "preview" stand (any other word than "available" reads as preview); an available one is
// NotInBuild when compiles_in_this_build refuses it or when a native step that serves exactly
// it has no executor bound in this process. External components (ext.*) are available.
ComponentAvailability component_availability(std::string_view component_id,
                                             std::string_view catalog_word = "available");

// component_availability with the word of the embedded catalog's entry for the id ("available"
// for ids the catalog does not list, which only a builder or an external component compiles).
ComponentAvailability catalog_component_availability(std::string_view component_id);

}  // namespace sorbel
