#pragma once
// The component reference (docs/components.md): every component of the embedded catalog with
// what it does, its ports, and per property its kind, the values it takes, its default, whether
// it is required or secret and its help text, followed by the components a builder compiles
// without a catalog entry. Generated, never written by hand: the catalog tests compare the
// committed file with this text.

#include <string>

namespace sorbel {

// The whole Markdown document, with a final line break. Availability is this process's answer
// (component_availability), so a program that has bound its runtimes (the runner, the catalog
// tests) gets the runner's view.
std::string component_reference_markdown();

}  // namespace sorbel
