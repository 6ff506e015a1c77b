#pragma once
// Compares each node's property keys with its catalog component's manifest.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/exec/run_types.h"

namespace sorbel {

struct PipelineNode;

// One lint result. `fails` is set for "unknown_component_property" and for the value findings
// of properties/values.h ("invalid_property_value", "missing_required_property").
struct Finding {
  std::string code;  // unknown_component_property, deprecated_component_property,
                     // component_not_in_catalog, behaviour_changed, invalid_property_value,
                     // missing_required_property; validate adds extension_unavailable and
                     // unfilled_placeholder
  std::string node;
  std::string component;
  std::optional<std::string> property;
  std::optional<std::string> suggestion;
  std::string message;
  bool fails = false;
  std::string label;  // the node's label, filled by lint_pipeline_properties
  bool operator==(const Finding&) const = default;
};

// How a finding names its node in text: node_display_name of its label, component and id.
std::string finding_subject(const Finding& finding);

// The keys the engine itself reads on every node (materialize, cache, retryAttempts, ...), in
// their fixed order; no manifest lists them and the lint never reports them.
std::vector<std::string_view> engine_property_keys();

// Component id -> the property keys it accepts (byte order). Built once per process from the
// embedded catalog and the components a builder compiles without a catalog entry
// (builder_described_components); shared read-only by all threads.
const std::map<std::string, std::set<std::string>>& catalog_property_index();

// Findings in node order, within a node in check order. Never fails; never changes the nodes.
std::vector<Finding> lint_component_props(const std::vector<PipelineNode>& nodes);

// Everything `validate` reports about node properties: lint_component_props and
// check_property_values together, in node order, the key findings of a node before its value
// findings.
std::vector<Finding> lint_pipeline_properties(const std::vector<PipelineNode>& nodes);

// True exactly when SORBEL_STRICT_PROPERTIES is "1" (no trimming).
bool strict_properties_enabled();

// The JSON form of a finding: code, node, label? (when set and unlike the id), component,
// property?, suggestion?, message, fails.
Json finding_to_json(const Finding& finding);

// What a run does with the property checks. Keys a component does not read: under strict
// properties they make the run's failure text ("{node}: {message}" joined by "; ") without
// anything being sent; otherwise one LogMessage (level "warn", node, message) per such finding is
// sent to `on_event` (may be empty). Values a field does not take and required fields left unset
// (check_property_values) always fail the run, as a configuration error naming each node (label,
// component and id) and property, added after the strict text. nullopt when the run may go on.
std::optional<std::string> run_property_lint(const std::vector<PipelineNode>& nodes,
                                             const EventCallback& on_event);

}  // namespace sorbel
