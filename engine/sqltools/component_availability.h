#pragma once
// Whether this build can run a component: the one answer that `capabilities` prints and that
// `validate` holds pipelines to. It comes from the node compiler's own tables (the components
// compiled as "not available in this build yet", the ids no SQL builder or sink writer knows)
// and from the run loop's native step table (steps whose executor this process has not bound),
// so it cannot drift from what a run does.

#include <string_view>

namespace sorbel {

enum class ComponentAvailability {
  Available,   // a node of it compiles and runs in this build
  Planned,     // the catalog describes it; nothing runs it yet
  Preview,     // the catalog shows it as a preview; nothing runs it yet
  NotInBuild,  // the catalog offers it, but its runtime is not part of this build
};

// "available", "planned", "preview", "not-in-build".
const char* component_availability_name(ComponentAvailability availability);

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
