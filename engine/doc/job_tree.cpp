/*
 * Tests a node for the row-returning path and a value against an optional text filter, keeping no
 * state.
 */
#include "engine/doc/job_tree.h"

#include <nlohmann/json.hpp>

#include "engine/base/text.h"

namespace sorbel {

bool node_returns_rows(const PipelineNode& node) {
  if (!node.data.properties) return false;
  const Json& props = node.data.properties->get();
  if (!props.is_object()) return false;
  auto path = props.find("path");
  // The is_string test must come before get_ref, which throws on another type; a numeric path
  // gives false.
  return path != props.end() && path->is_string() &&
         path->get_ref<const std::string&>() == "${SORBEL_RETURN}";
}

bool text_filter_matches(std::optional<std::string_view> filter, std::string_view value) {
  if (!filter) return true;
  return iequals_ascii(*filter, value);
}

}  // namespace sorbel
