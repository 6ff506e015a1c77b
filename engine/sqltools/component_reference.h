#pragma once
// The component reference (docs/components.md): every component of the embedded catalog with
// what it does, its ports, and per property its kind, the values it takes, its default, whether
// it is required or secret and its help text, followed by the components a builder compiles
// without a catalog entry. Generated, never written by hand: the catalog tests compare the
// committed file with this text.

#include <optional>
#include <string>

#include "engine/error.h"

namespace sorbel {

// The whole Markdown document, with a final line break. Availability is this process's answer
// (component_availability), so a program that has bound its runtimes (the runner, the catalog
// tests) gets the runner's view.
std::string component_reference_markdown();

// The `components schema` answer: per catalog component (all of them, or the one `component`
// names) every property with its kind, the values it takes, its default and whether it is
// required or secret, as the reference shows them. JSON keeps the property index's
// "properties" key lists and adds "fields"; the count is the catalog's, as `capabilities`
// counts; the components a builder compiles without a catalog entry are listed apart. A named
// component that is neither is a Config error with the nearest id.
Result<std::string> component_schema(const std::optional<std::string>& component, bool json);

}  // namespace sorbel
