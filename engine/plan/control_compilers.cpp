/*
 * Answers false for each step it is given and leaves `stage` unchanged.
 */
#include "engine/plan/control_compilers.h"

namespace sorbel {

Result<bool> compile_control_step(const PipelineNode&, std::string_view, const NodeInputs&,
                                  PlanStage&) {
  return false;
}

}  // namespace sorbel
