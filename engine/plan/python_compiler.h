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

// Fills `stage.native` for a code.python node. Errors (Config, in this order):
// "{component}: upstream input required", "{component}: code required" (property "code", else
// "script"; an empty "code" is not replaced by "script").
Result<void> compile_python_step(std::string_view component_id, std::string_view node_id,
                                 const Json& props, const std::optional<std::string>& upstream,
                                 PlanStage& stage);

}  // namespace sorbel
