#pragma once
// What a run reports: its events while it goes and its result when it ends.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/exec/run_status.h"

namespace sorbel {

struct RunStarted { std::uint32_t total_stages = 0; };
struct StageStarted { std::string node_id, label, kind; };
struct StageFinished {
  std::optional<std::uint64_t> rows;
  std::string node_id, kind;
  NodeStatus status = NodeStatus::Ok;
  std::optional<std::string> error;
  std::optional<std::string> sql;
  std::uint64_t duration_ms = 0;
};
struct RunCancelled {};
struct LogMessage { std::string node_id, level, message; };
struct RunFinished { RunStatus status = RunStatus::Ok; std::uint64_t duration_ms = 0; };

// One progress event of a run; alternatives in their fixed order.
using RunLogEvent =
    std::variant<RunStarted, StageStarted, StageFinished, RunCancelled, LogMessage, RunFinished>;

// Receives each event of a run on the run's thread, in order.
using EventCallback = std::function<void(RunLogEvent)>;

struct NodeRunStatus {
  NodeStatus status = NodeStatus::Ok;
  std::optional<std::string> kind;
  std::optional<std::string> component;
  std::optional<std::string> note;
  std::optional<std::uint64_t> rows;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::string> error;
  std::optional<std::string> category;
  std::optional<std::string> sql;
  // The stage makes no relation (it hands its rows to the outside, or only sets something):
  // there are no rows of its own to count. Not part of the record's stored forms.
  bool no_relation = false;
};

struct NodePreview {
  std::string node_id;
  std::vector<std::string> columns;
  std::vector<JsonValue> rows;  // at most 100
  std::vector<std::string> sql_types;
};

struct ArtifactRef {
  std::string node, role, uri, name;
  std::optional<std::string> mediaType;
  std::optional<std::uint64_t> sizeBytes;
  std::optional<std::string> sha256, etag, modifiedAt;
};

struct RunResult {
  std::map<std::string, std::string> cache_keys;
  RunStatus status = RunStatus::Ok;
  std::uint64_t duration_ms = 0;
  std::map<std::string, NodeRunStatus> nodes;
  std::vector<NodePreview> preview;
  std::optional<std::string> error;
  std::optional<std::string> category;
  bool unchanged = false;
  bool incomplete = false;
  std::optional<std::string> incomplete_reason;
  std::vector<ArtifactRef> artifacts;
  bool artifacts_truncated = false;
};

}  // namespace sorbel
