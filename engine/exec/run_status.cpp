#include "engine/exec/run_status.h"

namespace sorbel {

std::string_view status_name(RunStatus status) {
  switch (status) {
    case RunStatus::Ok: return "ok";
    case RunStatus::Error: return "error";
    case RunStatus::Cancelled: return "cancelled";
  }
  return "error";
}

std::string_view status_name(NodeStatus status) {
  switch (status) {
    case NodeStatus::Ok: return "ok";
    case NodeStatus::Unchanged: return "unchanged";
    case NodeStatus::Error: return "error";
    case NodeStatus::Skipped: return "skipped";
    case NodeStatus::Stopped: return "stopped";
  }
  return "error";
}

std::optional<RunStatus> parse_run_status(std::string_view word) {
  for (RunStatus s : {RunStatus::Ok, RunStatus::Error, RunStatus::Cancelled}) {
    if (status_name(s) == word) return s;
  }
  return std::nullopt;
}

std::optional<NodeStatus> parse_node_status(std::string_view word) {
  for (NodeStatus s : {NodeStatus::Ok, NodeStatus::Unchanged, NodeStatus::Error, NodeStatus::Skipped,
                       NodeStatus::Stopped}) {
    if (status_name(s) == word) return s;
  }
  return std::nullopt;
}

}  // namespace sorbel
