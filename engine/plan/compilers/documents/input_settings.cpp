/*
 * Turns document-input options into a JSON record and back; both directions must spell the same
 * keys, since a key renamed in one alone raises no error and reads back as its default.
 */
#include "engine/plan/compilers/documents/input_settings.h"

#include <nlohmann/json.hpp>

#include "engine/plan/compilers/remote_access_settings.h"

namespace sorbel {

Json document_input_to_json(const DocumentInputOptions& options) {
  return Json{{"uriColumn", options.uri_column},
              {"shaColumn", options.sha_column},
              {"carryColumns", options.carry_columns},
              {"inputRelation", options.input_relation ? Json(*options.input_relation) : Json(nullptr)},
              {"remote", remote_access_settings(options.remote)}};
}

DocumentInputOptions document_input_from_json(const Json& value) {
  DocumentInputOptions options;
  if (!value.is_object()) return options;
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  // Assigned only when a string was found, so the struct's own default survives; an empty string
  // still replaces it.
  if (auto u = text("uriColumn")) options.uri_column = *u;
  if (auto s = text("shaColumn")) options.sha_column = *s;
  // Elements are checked singly: ["a", 3, "b"] carries a and b, in that order.
  if (auto c = value.find("carryColumns"); c != value.end() && c->is_array())
    for (const Json& name : *c)
      if (name.is_string()) options.carry_columns.push_back(name.get<std::string>());
  // The null written for no upstream is not a string, so it returns as nullopt.
  options.input_relation = text("inputRelation");
  if (auto r = value.find("remote"); r != value.end() && r->is_object()) options.remote = remote_access_from_settings(*r);
  return options;
}

}  // namespace sorbel
