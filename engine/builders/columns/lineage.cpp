#include "engine/builders/columns/lineage.h"

#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/base/sql/text.h"

namespace sorbel {

namespace {

const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> column_lineage_entry(const Json& props) {
  std::vector<std::pair<std::string, std::string>> pairs;
  const Json* taken = member(props, "renames");
  if (!taken) taken = member(props, "columns");
  if (taken && taken->is_array()) {
    for (const Json& element : *taken) {
      const Json* from = member(element, "from");
      if (!from) from = member(element, "source");
      const Json* to = member(element, "to");
      if (!to) to = member(element, "target");
      if (!from || !to || !from->is_string() || !to->is_string()) continue;
      const auto& f = from->get_ref<const std::string&>();
      const auto& t = to->get_ref<const std::string&>();
      if (!f.empty() && !t.empty()) pairs.emplace_back(f, t);
    }
  }
  if (!pairs.empty()) return pairs;
  const Json* mapping = member(props, "mapping");
  if (mapping && mapping->is_array()) {
    for (const Json& element : *mapping) {
      auto key = json_get_string(element, "key");
      auto value = json_get_string(element, "value");
      if (key && value && !key->empty() && !value->empty()) pairs.emplace_back(*key, *value);
    }
  }
  return pairs;
}

}  // namespace sorbel
