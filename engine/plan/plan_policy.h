#pragma once
// The workspace policy held against a pipeline document and its compiled stages before anything
// runs: denied components, hosts outside the allowed domains and writes where the policy does not
// allow them (both as the stages declare them, stage_reach.h), sinks' connections and schemas,
// and components that would advance saved state where that is not permitted.

#include <optional>
#include <string>
#include <vector>

#include "engine/context/policy.h"
#include "engine/doc/pipeline_doc.h"
#include "engine/error.h"
#include "engine/plan/plan_stage.h"

namespace sorbel {

// One node the policy forbids, and why (the message names the node by its label).
struct PolicyFinding {
  std::string node_id;
  std::string message;
  bool operator==(const PolicyFinding&) const = default;
};

// Every finding of `policy` against the enabled nodes of `doc` that have a component id and the
// stages compiled from them (`stages`, found by node id; a node without one is judged on its
// component, sink settings and state alone), nodes in document order and, within a node, checks
// in a fixed order (component, the hosts its stage declares, sink connections and schemas, the
// writes its stage declares, saved state). Nothing when the policy was built from no file at all.
std::vector<PolicyFinding> plan_policy_findings(const PipelineDoc& doc, const Policy& policy,
                                                const std::vector<PlanStage>& stages);

// The gate's verdict without its side effect: nothing when the document passes silently; in
// report mode with findings, the report text for standard error; in enforce mode with findings,
// the Config error "policy: this pipeline is not permitted in this environment (policy from
// {}):\n{}" listing every finding.
Result<std::optional<std::string>> judge_plan_policy(const PipelineDoc& doc, const Policy& policy,
                                                     const std::vector<PlanStage>& stages);

// Loads the policy for SORBEL_WORKSPACE (a loading error passes through unchanged) and applies
// judge_plan_policy; a report is written to standard error and the document passes.
Result<void> check_plan_policy(const PipelineDoc& doc, const std::vector<PlanStage>& stages);

}  // namespace sorbel
