#include "engine/doc/catalog_field_kinds.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/doc/catalog.h"

namespace sorbel {
namespace {

using FieldKinds = std::vector<std::pair<std::string, FieldKind>>;

// The field kinds of one component, read from that component's object alone: a run asks about
// the few components it has, and parsing the whole catalog for them cost each run milliseconds.
FieldKinds component_field_kinds(std::string_view component_id) {
  FieldKinds kinds;
  const std::optional<std::string_view> text = catalog_component_text(component_id);
  if (!text) return kinds;
  const Json component = Json::parse(*text, nullptr, false);
  if (!component.is_object()) return kinds;
  auto manifest = component.find("manifest");
  if (manifest == component.end()) return kinds;
  for_each_manifest_field(*manifest, [&](const Json& field) {
    if (auto parsed = catalog_field_of(field)) kinds.emplace_back(parsed->key, parsed->kind);
  });
  return kinds;
}

}  // namespace

const FieldKinds& catalog_field_kinds(std::string_view component_id) {
  // Entries are made once and never removed, so a reference to one stays valid.
  static std::mutex mutex;
  static std::map<std::string, FieldKinds, std::less<>> index;
  std::lock_guard lock(mutex);
  auto it = index.find(component_id);
  if (it == index.end()) it = index.emplace(std::string(component_id), component_field_kinds(component_id)).first;
  return it->second;
}

std::optional<FieldKind> catalog_field_kind(std::string_view component_id, std::string_view key) {
  for (const auto& [name, kind] : catalog_field_kinds(component_id))
    if (name == key) return kind;
  return std::nullopt;
}

}  // namespace sorbel
