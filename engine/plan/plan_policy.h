#pragma once
// The workspace policy held against a pipeline document before anything is planned: denied
// components, hosts outside the allowed domains, sinks writing where the policy does not allow,
// and components that would advance saved state where that is not permitted.

#include <optional>
#include <string>
#include <vector>

#include "engine/context/policy.h"
#include "engine/doc/pipeline_doc.h"
#include "engine/error.h"

namespace sorbel {

// One node the policy forbids, and why (the message names the node by its label).
struct PolicyFinding {
  std::string node_id;
  std::string message;
  bool operator==(const PolicyFinding&) const = default;
};

// Every finding of `policy` against the enabled nodes of `doc` that have a component id, nodes
// in document order and, within a node, checks in a fixed order (component, domains, sinks,
// saved state). Nothing when the policy was built from no file at all.
std::vector<PolicyFinding> plan_policy_findings(const PipelineDoc& doc, const Policy& policy);

// The gate's verdict without its side effect: nothing when the document passes silently; in
// report mode with findings, the report text for standard error; in enforce mode with findings,
// the Config error "policy: this pipeline is not permitted in this environment (policy from
// {}):\n{}" listing every finding.
Result<std::optional<std::string>> judge_plan_policy(const PipelineDoc& doc, const Policy& policy);

// Loads the policy for SORBEL_WORKSPACE (a loading error passes through unchanged) and applies
// judge_plan_policy; a report is written to standard error and the document passes.
Result<void> check_plan_policy(const PipelineDoc& doc);

}  // namespace sorbel
