#include "engine/doc/catalog_field_kinds.h"

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/doc/catalog.h"

namespace sorbel {
namespace {

using FieldKinds = std::vector<std::pair<std::string, FieldKind>>;

const std::map<std::string, FieldKinds, std::less<>>& field_kind_index() {
  static const auto index = [] {
    std::map<std::string, FieldKinds, std::less<>> out;
    const Json& catalog = shared_catalog_document();
    if (!catalog.is_object() || !catalog.contains("components") || !catalog["components"].is_array()) return out;
    for (const Json& component : catalog["components"]) {
      if (!component.is_object()) continue;
      auto id = component.find("id");
      auto manifest = component.find("manifest");
      if (id == component.end() || !id->is_string() || manifest == component.end()) continue;
      FieldKinds& kinds = out[id->get<std::string>()];
      for_each_manifest_field(*manifest, [&](const Json& field) {
        if (auto parsed = catalog_field_of(field)) kinds.emplace_back(parsed->key, parsed->kind);
      });
    }
    return out;
  }();
  return index;
}

}  // namespace

const FieldKinds& catalog_field_kinds(std::string_view component_id) {
  static const FieldKinds kNone;
  const auto& index = field_kind_index();
  auto it = index.find(component_id);
  return it == index.end() ? kNone : it->second;
}

std::optional<FieldKind> catalog_field_kind(std::string_view component_id, std::string_view key) {
  for (const auto& [name, kind] : catalog_field_kinds(component_id))
    if (name == key) return kind;
  return std::nullopt;
}

}  // namespace sorbel
