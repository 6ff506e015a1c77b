/*
 * Fetches the YAML function table and gives callers index-based helpers for building a node tree
 * and looking up mapping entries.
 */
#include "engine/context/yaml_text.h"

#include <utility>

#include "engine/base/bridge_module.h"

namespace sorbel {

Result<const YamlBridge*> yaml_bridge() { return bridge_table<YamlBridge>("yaml"); }

std::size_t yaml_add_node(YamlTree& tree, YamlKind kind, std::string text, bool quoted) {
  YamlNode node;
  node.kind = kind;
  node.text = std::move(text);
  node.quoted = quoted;
  tree.nodes.push_back(std::move(node));
  return tree.nodes.size() - 1;
}

std::optional<std::size_t> yaml_map_value(const YamlTree& tree, std::size_t map, std::string_view key) {
  const YamlNode& node = tree.nodes.at(map);
  if (node.kind != YamlKind::Map) return std::nullopt;
  // Children alternate key and value, hence the step of two; the i + 1 bound passes over a last
  // key that has no value.
  for (std::size_t i = 0; i + 1 < node.children.size(); i += 2) {
    const YamlNode& k = tree.nodes.at(node.children[i]);
    if (k.kind == YamlKind::Scalar && k.text == key) return node.children[i + 1];
  }
  return std::nullopt;
}

}  // namespace sorbel
