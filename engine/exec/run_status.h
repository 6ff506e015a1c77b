#pragma once
// The closed sets of outcomes a run and its nodes report, and the words that stand for them in
// every text the engine writes (JSON forms, receipts, the run log, the runner's summary).

#include <optional>
#include <string_view>

namespace sorbel {

// How a whole run ended.
enum class RunStatus { Ok, Error, Cancelled };

// How one node ended; a stage's finished event carries the same outcome as its node.
// Unchanged: the node's inputs had not moved since its saved position, so it wrote nothing.
// Skipped: the node never ran: an earlier stage failed or stopped the run at its budget, the run
// was stopped first, or what it reads had no rows to pass on. Its note says which.
// Stopped: the node was running when the run was cancelled or reached its time limit; what it
// wrote may be partial, unless its stage says what the stop left (stopped_stage_status).
enum class NodeStatus { Ok, Unchanged, Error, Skipped, Stopped };

// The word written for a status: "ok", "error", "cancelled" / "ok", "unchanged", "error",
// "skipped", "stopped". The views point at static text.
std::string_view status_name(RunStatus status);
std::string_view status_name(NodeStatus status);

// The status a written word stands for; nullopt for any other text (matched exactly, so
// "OK" is not "ok").
std::optional<RunStatus> parse_run_status(std::string_view word);
std::optional<NodeStatus> parse_node_status(std::string_view word);

}  // namespace sorbel
