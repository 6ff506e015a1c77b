#pragma once
// The node compiler's branch for code.python: checks the node and fills its native stage.

#include <optional>
#include <string>
#include <string_view>

#include "engine/base/json/value.h"
#include "engine/error.h"
#include "engine/plan/compilers/code/code_step_spec.h"
#include "engine/plan/compilers/node_compile_args.h"
#include "engine/plan/plan_stage.h"

namespace sorbel {

inline constexpr std::string_view kPythonTransformKind = "run_python_transform";

// The native stage of a code.python node (no SQL of its own). Errors (Config, in this order):
// "{component}: upstream input required", "{component}: code required" (property "code", else
// "script"; an empty "code" is not replaced by "script").
Result<PlanStage> compile_python_stage(const NodeCompileArgs& args);

}  // namespace sorbel
