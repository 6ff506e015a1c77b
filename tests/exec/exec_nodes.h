#pragma once
// Pipeline nodes for the exec tests, labelled "L<id>" unless told, so that texts naming a node
// are easy to predict.

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "engine/base/json/value.h"
#include "engine/doc/pipeline_doc.h"

namespace sorbel::testing_support {

inline PipelineNode node(std::string id, std::string component, Json props = Json::object(),
                         std::string label = "") {
  PipelineNode n;
  n.id = std::move(id);
  n.data.label = label.empty() ? "L" + n.id : label;
  n.data.componentId = std::move(component);
  n.data.properties = JsonValue(std::move(props));
  return n;
}

}  // namespace sorbel::testing_support
