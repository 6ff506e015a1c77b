#include "engine/sqltools/component_listing.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "engine/doc/catalog_manifests.h"
#include "engine/exec/properties/lint.h"

namespace sorbel {

std::string component_schema_json() {
  const auto& index = catalog_property_index();
  Json components = Json::object();
  for (const auto& [id, keys] : index) {
    Json list = Json::array();
    for (const std::string& key : keys) list.push_back(key);
    components[id] = Json{{"properties", std::move(list)}};
  }
  Json doc = Json::object();
  doc["schemaVersion"] = 1;
  doc["componentCount"] = index.size();
  doc["components"] = std::move(components);
  doc["extensionPrefix"] = "x-";
  return json_to_pretty(doc) + "\n";
}

ExternalComponentListing list_external_components(const std::filesystem::path& workspace,
                                                  bool json) {
  const ComponentManifests loaded = load_component_manifests(workspace);
  ExternalComponentListing listing;
  if (json) {
    Json list = Json::array();
    for (const InstalledComponent& c : loaded.components)
      list.push_back(installed_component_json(c));
    listing.out = json_to_pretty(list) + "\n";
  } else if (loaded.components.empty() && loaded.problems.empty()) {
    listing.out = fmt::format("no external components installed in {}\n", workspace.string());
  } else {
    for (const InstalledComponent& c : loaded.components) {
      const ComponentManifest& m = c.manifest;
      listing.out += fmt::format("  {:<22} {:<10} {}\n", m.id, m.version, m.label);
      listing.out += fmt::format("  {:<22} manifest {}\n", "", c.manifestHash.substr(0, 16));
      if (c.lockHash)
        listing.out += fmt::format("  {:<22} lock     {}\n", "", c.lockHash->substr(0, 16));
    }
  }
  for (const std::string& problem : loaded.problems)
    listing.err += fmt::format("  problem: {}\n", problem);
  listing.problems = !loaded.problems.empty();
  return listing;
}

}  // namespace sorbel
