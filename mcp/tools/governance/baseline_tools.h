#pragma once
// Data baselines of qa.baseline nodes: every node with an accepted history, one node's accepted
// median against the last run, promoting the last measured profile to the newest normal, and
// forgetting a node's history. Accept and clear pass the workspace's saved-state policy and are
// recorded in the audit log (engine/governance/baseline_changes.h).

#include "mcp/tools/outcome.h"
#include "mcp/tools/row.h"

namespace sorbel::mcp {

// {"baselines": [status, ...]} ordered by pipeline, then node. Error: "missing 'workspace'".
ToolOutcome baseline_list_tool(const Json& arguments);
// The node's view: status, violations and one entry per metric. Errors: "missing 'workspace'",
// "missing 'pipelineName'", "missing 'nodeId'", and a pipelineName or nodeId that is not a
// plain name.
ToolOutcome baseline_inspect_tool(const Json& arguments);
// The node's view after the observed profile was appended (keeping `history` profiles, default
// 10, at least 1). Engine errors reach the agent in their display form ("config: baseline: ...",
// "config: policy: ...").
ToolOutcome baseline_accept_tool(const Json& arguments);
// {"ok": true, "dropped": n}, n the profiles the removed history held.
ToolOutcome baseline_clear_tool(const Json& arguments);

// The published rows of these tools (name, handler, description, input schema).
ToolRow baseline_list_tool_row();
ToolRow baseline_inspect_tool_row();
ToolRow baseline_accept_tool_row();
ToolRow baseline_clear_tool_row();

}  // namespace sorbel::mcp
