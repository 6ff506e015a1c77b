#pragma once
// The node compiler's branch for xf.dbt: the dbt step's settings from the node's properties.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/error.h"
#include "engine/plan/compilers/node_compile_args.h"
#include "engine/plan/plan_stage.h"

namespace sorbel {

inline constexpr std::string_view kDbtTransformKind = "run_dbt_transform";

struct DbtStepSpec {
  std::optional<std::uint64_t> timeout_ms;
  std::string node_id;  // also the relation the step creates
  std::string model_name;
  std::string command;  // "run" unless set; untrimmed
  std::string schema;   // "main" unless set
  std::vector<std::string> input_relations;
  std::optional<std::string> project_dir;
  std::optional<std::string> model;  // the inline model's SQL
  std::optional<std::string> dbt_bin;
  std::optional<std::string> database;
  std::optional<std::string> output_model;
  std::optional<std::string> input_relation;
  bool operator==(const DbtStepSpec&) const = default;
};

// ASCII letters and digits kept, everything else "_", "_" stripped from both ends;
// "sorbel_model" when nothing is left.
std::string dbt_model_name(std::string_view text);

// Error (Config): "{component}: set either projectDir (an existing dbt project) or an inline model".
Result<DbtStepSpec> compile_dbt_step_spec(std::string_view component_id, std::string_view node_id,
                                          const Json& props, std::vector<std::string> main_inputs);

Json dbt_step_settings(const DbtStepSpec& spec);
Result<DbtStepSpec> dbt_step_from_settings(const Json& settings);

// The native stage of an xf.dbt node (no SQL of its own), reading its first main input.
Result<PlanStage> compile_dbt_stage(const NodeCompileArgs& args);

}  // namespace sorbel
