/*
 * Matches ids case-sensitively: any id starting with "snk.", plus two exact names.
 */
#include "engine/ops/external_effects.h"

namespace sorbel {

bool component_acts_outside_run(std::string_view component_id) {
  return component_id.starts_with("snk.") || component_id == "ctl.file" ||
         component_id == "code.shell";
}

}  // namespace sorbel
