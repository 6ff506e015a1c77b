#pragma once
// The run handle every stage of a run receives.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/exec/run_types.h"

namespace sorbel {

// One recorded output of a node (a relation or a written file).
struct NodeOutput {
  std::string nodeId;
  std::optional<std::string> runId;
  std::string kind;  // "relation" or "artifact"
  std::string uri;
  std::string sha256;
  std::uint64_t bytes = 0;
  std::optional<std::uint64_t> rows;
  std::vector<std::string> columns;
  std::optional<std::string> cacheKey;
};

// The run's time limit, shared by a run and its sub-runs; `fired` is set only by the
// run entry's watchdog.
struct RunDeadline {
  std::uint64_t seconds = 0;
  std::atomic<bool> fired{false};
};

template <class T>
struct Locked {
  std::mutex mu;
  T value;
};

// What the run entry, the run loop and every executor receive. Copies made with
// clone_engine_context share the cancel flag, variables, artifacts, node outputs and deadline,
// and own their own copies of everything else.
struct EngineContext {
  std::filesystem::path duckdb_bin;
  std::optional<std::string> run_id;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<Locked<std::map<std::string, std::string>>> vars;
  std::shared_ptr<Locked<std::vector<ArtifactRef>>> component_artifacts;
  std::shared_ptr<Locked<std::vector<std::pair<std::string, NodeOutput>>>> node_outputs;
  std::map<std::string, std::string> reused_outputs;
  std::set<std::string> skipped_relations;
  std::shared_ptr<RunDeadline> deadline;
  bool capture_previews = true;
  bool no_state_commit = false;

  bool cancelled() const { return cancel && cancel->load(); }
};

// A fresh handle with the defaults: no run id, cancel false, empty shared records,
// previews on, state commit on.
EngineContext new_run_handle(std::filesystem::path duckdb_bin);
// A copy that shares the run-wide records with `ctx` (see EngineContext).
EngineContext clone_engine_context(const EngineContext& ctx);
// Stores a run id; a blank text leaves the id absent.
void set_run_id(EngineContext& ctx, std::string_view run_id);
// Records (or replaces) the output of a node.
void record_node_output(const EngineContext& ctx, NodeOutput output);

}  // namespace sorbel
