/*
 * Recognises the two properties of an xf.jq node that the placeholder passes treat apart, and
 * gathers the values of its filter's placeholders into an object beside the filter, whose text it
 * only reads.
 */
#include "engine/context/placeholders/jq_filter_values.h"

#include <nlohmann/json.hpp>

namespace sorbel {

bool is_jq_filter_property(std::optional<std::string_view> component_id, std::string_view key) {
  return component_id == std::optional<std::string_view>("xf.jq") && key == "filter";
}

bool is_jq_filter_values_property(std::optional<std::string_view> component_id, std::string_view key) {
  return component_id == std::optional<std::string_view>("xf.jq") && key == kFilterValuesKey;
}

void keep_jq_filter_values(Json& properties, const std::string& filter, PlaceholderForm form,
                           const PlaceholderFill& fill) {
  Json kept = Json::object();
  if (auto it = properties.find(kFilterValuesKey); it != properties.end() && it->is_object()) kept = *it;
  bool added = false;
  for (const PlaceholderMatch& m : find_placeholders(filter, form)) {
    // Kept by the name the step finds the placeholder by, whatever form this pass looks for.
    const std::string_view whole = std::string_view(filter).substr(m.begin, m.end - m.begin);
    // With the Env form, "${ENV:HOME}" has m.name "HOME" but is kept as "ENV:HOME": 11 characters
    // less "${" and "}" leave 8.
    const std::string name(trim_unicode_space(whole.substr(2, whole.size() - 3)));
    if (kept.contains(name)) continue;
    if (auto value = fill(m.name, whole)) {
      kept[name] = std::move(*value);
      added = true;
    }
  }
  // Stored only when a value was added, so a pass that fills nothing leaves the properties as they
  // were.
  if (added) properties[std::string(kFilterValuesKey)] = std::move(kept);
}

}  // namespace sorbel
