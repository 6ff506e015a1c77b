#pragma once
// The property keys the built-in catalog's manifests offer, for the tests that hold a builder's
// reads against the manifest of its component (so the editor can set every property the SQL
// depends on, and the property lint does not flag it as unknown).

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/doc/catalog.h"
#include "engine/base/json/text.h"

namespace sorbel::testing_util {

using ManifestKeys = std::map<std::string, std::set<std::string, std::less<>>, std::less<>>;

// The field keys of each component's manifest, by component id. A catalog that does not parse
// fails the calling test and gives an empty map.
inline ManifestKeys manifest_keys_by_component() {
  ManifestKeys out;
  auto doc = parse_json_text(component_catalog_text());
  if (!doc) {
    ADD_FAILURE() << "the catalog does not parse: " << doc.error();
    return out;
  }
  for (const Json& c : (*doc)["components"]) {
    if (!c.is_object() || !c.contains("id") || !c["id"].is_string()) continue;
    auto& keys = out[c["id"].get<std::string>()];
    for (const Json& s : c["manifest"]["sections"])
      for (const Json& f : s["fields"]) keys.insert(f["key"].get<std::string>());
  }
  return out;
}

// Expects the manifest of `id` to offer every key of `keys` (any range of string-like items);
// a component missing from the catalog fails as well.
template <class Keys>
void expect_manifest_offers(const ManifestKeys& offered, std::string_view id, const Keys& keys) {
  auto it = offered.find(id);
  if (it == offered.end()) {
    ADD_FAILURE() << id << " is not in the catalog";
    return;
  }
  for (const auto& key : keys)
    EXPECT_TRUE(it->second.contains(std::string_view(key))) << id << " lacks " << key;
}

}  // namespace sorbel::testing_util
