#pragma once
// Compares each node's property keys with its catalog component's manifest.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/base/json_value.h"
#include "engine/exec/run_types.h"

namespace sorbel {

struct PipelineNode;

// One lint result. `fails` is set only for "unknown_component_property".
struct Finding {
  std::string code;  // unknown_component_property, deprecated_component_property,
                     // component_not_in_catalog, behaviour_changed
  std::string node;
  std::string component;
  std::optional<std::string> property;
  std::optional<std::string> suggestion;
  std::string message;
  bool fails = false;
  bool operator==(const Finding&) const = default;
};

// Component id -> the property keys it accepts (byte order). Built once per process from the
// embedded catalog; shared read-only by all threads.
const std::map<std::string, std::set<std::string>>& catalog_property_index();

// Findings in node order, within a node in check order. Never fails; never changes the nodes.
std::vector<Finding> lint_component_props(const std::vector<PipelineNode>& nodes);

// True exactly when SORBEL_STRICT_PROPERTIES is "1" (no trimming).
bool strict_properties_enabled();

// The JSON form of a finding: code, node, component, property?, suggestion?, message, fails.
Json finding_to_json(const Finding& finding);

// What a run does with the lint: the failing findings, and under strict properties the run's
// failure text ("{node}: {message}" joined by "; "), returned without sending anything;
// otherwise one LogMessage (level "warn", node, message) per failing finding is sent to
// `on_event` (may be empty) and nullopt is returned.
std::optional<std::string> run_property_lint(const std::vector<PipelineNode>& nodes,
                                             const EventCallback& on_event);

}  // namespace sorbel
