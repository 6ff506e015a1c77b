#pragma once
// The compiled plan of a run: its stages in run order and the inputs that feed them.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/json_value.h"
#include "engine/builders/node_inputs.h"

namespace sorbel {

// A stage that runs in the engine's own code rather than as DuckDB SQL. `kind` names the
// executor; `settings` carries what the compiler read for it.
struct NativeStage {
  std::string kind;
  JsonValue settings;
  bool operator==(const NativeStage&) const = default;
};

// One compiled node. Filled by compile_node_stage; owned by the plan from then on.
struct PlanStage {
  std::string node_id;       // also the relation the stage creates in the run database
  std::string component_id;
  std::string label;
  std::string sql;           // setup SQL, body and materialisation; empty for most native stages
  std::optional<NativeStage> native;  // absent: a SQL stage
  std::optional<std::string> input_relation;
  std::optional<std::string> main_input;  // relation wired into "main"; set for sinks
  std::string cache_key;
  std::optional<std::string> cache_input;
  bool cache_output = false;
  std::optional<std::string> publish_group;
  std::optional<std::string> sink_path;
  std::optional<std::string> sink_mode;
  std::optional<std::string> sink_target;
  std::optional<std::string> sink_compression;
  bool direct_write = false;
  bool is_sink = false;
  std::optional<std::string> sql_alias;
  std::optional<std::uint32_t> memory_limit_mb;
  std::optional<std::uint64_t> time_limit_ms;
  std::uint32_t retry_attempts = 1;  // at least 1
  std::uint64_t retry_backoff_ms = 0;
  bool continue_on_failure = false;
  std::optional<std::uint64_t> wait_ms;
  bool inline_candidate = false;
  bool no_relation = false;
  bool shared_session_source = false;
};

struct RunPlan {
  std::vector<PlanStage> stages;  // run order
  std::vector<std::string> outputs;  // terminal node ids, in run order
};

}  // namespace sorbel
