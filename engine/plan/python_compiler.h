#pragma once
// The node compiler's branch for code.python: checks the node and fills its native stage.

#include <optional>
#include <string>
#include <string_view>

#include "engine/base/json_value.h"
#include "engine/error.h"
#include "engine/plan/code_step_spec.h"
#include "engine/plan/plan_stage.h"

namespace sorbel {

inline constexpr std::string_view kPythonTransformKind = "run_python_transform";

// Errors (Config, in this order): "{component}: upstream input required", "{component}: code
// required" (property "code", else "script"; an empty "code" is not replaced by "script").
Result<CodeStepSpec> compile_code_step_spec(std::string_view component_id, std::string_view node_id,
                                            const Json& props,
                                            const std::optional<std::string>& upstream);

// The spec as stage settings, and back (a settings value of the wrong shape is a Config error).
Json code_step_settings(const CodeStepSpec& spec);
Result<CodeStepSpec> code_step_from_settings(const Json& settings);

// Fills `stage.native` for a code.python node.
Result<void> compile_python_step(std::string_view component_id, std::string_view node_id,
                                 const Json& props, const std::optional<std::string>& upstream,
                                 PlanStage& stage);

}  // namespace sorbel
