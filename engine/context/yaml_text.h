#pragma once
// YAML texts through the YAML bridge (engine/context/yaml_bridge/yaml_bridge.h): the bridge
// itself, loaded on first use, and the few steps every caller takes over its tree.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "engine/context/yaml_bridge/yaml_bridge.h"
#include "engine/error.h"

namespace sorbel {

// The YAML bridge, loaded once per process. Errors: Other "yaml support could not be loaded:
// {why}" when the module is missing or does not load.
Result<const YamlBridge*> yaml_bridge();

// Appends a node to `tree` and returns its index (a scalar's text, written double-quoted when
// `quoted`). Children are added by index afterwards: the node may move as the tree grows.
std::size_t yaml_add_node(YamlTree& tree, YamlKind kind, std::string text = {}, bool quoted = false);

// The value of the first entry of mapping `map` whose key is a scalar with text `key`, or none
// (also when `map` is not a mapping).
std::optional<std::size_t> yaml_map_value(const YamlTree& tree, std::size_t map, std::string_view key);

}  // namespace sorbel
