#pragma once
// The retry planner: how a recorded run that did not succeed is run again, reading the
// verified outputs it left behind where that is safe. Reads the receipt and the recorded output
// files; writes nothing.

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/doc/pipeline_doc.h"

namespace sorbel {

// FirstWrite: a sink (or another step that acts outside the run) the failed run never reached,
// so running it writes nothing a second time.
enum class RetryAction { Reuse, ReExecute, RewriteSink, Skip, FirstWrite };

struct RetryDecision {
  std::string nodeId;
  RetryAction action = RetryAction::ReExecute;
  std::string text;  // the evidence of a reused node, the reason of any other action
};

struct RetryRefusal {
  std::string code, message;
};

struct RetryStartsAt {
  std::string nodeId, reason;
};

struct RetryPlan {
  std::string runId;  // the plan id; empty in a refused plan
  std::string parentRunId;
  std::optional<RetryRefusal> refusal;
  std::vector<RetryDecision> decisions;  // document node order
  std::vector<std::string> sinksToRewrite;
  std::map<std::string, std::string> bindings;  // node id -> recorded output location
  std::optional<RetryStartsAt> startsAt;
};

// Plans the retry of `run_id` under `workspace` for the document as it is now. Never fails:
// every problem is a refusal ("retry:no-receipt", "retry:unreadable-receipt",
// "retry:run-succeeded", "retry:masked-parameters", "retry:pipeline-changed",
// "retry:engine-changed", "retry:parameters-changed", "retry:would-rewrite-sinks", tested in
// that order).
RetryPlan plan_retry(const std::filesystem::path& workspace, const std::string& run_id,
                     const PipelineDoc& doc, const std::map<std::string, std::string>& retry_params,
                     bool allow_changed, bool rerun_sinks, const std::string& plan_id);

// "reuse", "reExecute", "rewriteSink", "skip", "firstWrite".
std::string_view retry_action_name(RetryAction action);

// The plan as JSON text, indented by two spaces, without a trailing newline.
std::string retry_plan_json_text(const RetryPlan& plan);

// The plan as the command line shows it: "retry of", "pipeline", then either the refusal's code
// and message or a line per decision ("reuse", "run", "WRITE", "skip", "write" and the node id in a
// 24-character column), where it starts and how many outputs are read instead of re-derived.
// Every line ends in a line break.
std::string retry_plan_text(const RetryPlan& plan, const std::string& run_id,
                            const std::string& pipeline_path);

// The ids of the nodes the plan skips.
std::set<std::string> retry_skipped_nodes(const RetryPlan& plan);

}  // namespace sorbel
