/*
 * Builds the native stage of a Python step: the shared code-step check turns the node's properties
 * into a spec, whose JSON form becomes the settings.
 */
#include "engine/plan/compilers/code/python_compiler.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/base/sql/text.h"

namespace sorbel {

Result<PlanStage> compile_python_stage(const NodeCompileArgs& args) {
  TRY_ASSIGN(CodeStepSpec spec, compile_code_step_spec(args.component_id, args.node.id, args.props,
                                                       main_input_relation(args.inputs)));
  return native_stage(args.common, kPythonTransformKind, code_step_spec_to_json(spec));
}

}  // namespace sorbel
