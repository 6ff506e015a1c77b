#include "engine/builders/columns/lineage.h"

#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/base/sql/text.h"
#include "engine/doc/node_props.h"

namespace sorbel {

namespace {

const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

}  // namespace

std::expected<std::vector<std::pair<std::string, std::string>>, std::string> rename_pairs_of(const Json& props) {
  std::vector<std::pair<std::string, std::string>> pairs;
  const char* list_key = member(props, "renames") != nullptr ? "renames" : "columns";
  auto list = prop_record_list_forms(props, list_key);
  if (!list) return std::unexpected(std::move(list.error()));
  if (*list) {
    for (std::size_t i = 0; i < (*list)->size(); ++i) {
      const Json& element = (**list)[i];
      const Json* from = member(element, "from");
      if (!from) from = member(element, "source");
      const Json* to = member(element, "to");
      if (!to) to = member(element, "target");
      if (!from || !to || !from->is_string() || !to->is_string() || from->get_ref<const std::string&>().empty() ||
          to->get_ref<const std::string&>().empty())
        return std::unexpected(
            list_entry_error(list_key, i, "does not name the column and its new name (give \"from\" and \"to\" as texts)"));
      pairs.emplace_back(from->get<std::string>(), to->get<std::string>());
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

std::vector<std::pair<std::string, std::string>> column_lineage_entry(const Json& props) {
  auto pairs = rename_pairs_of(props);
  return pairs ? std::move(*pairs) : std::vector<std::pair<std::string, std::string>>{};
}

}  // namespace sorbel
