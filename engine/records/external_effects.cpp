#include "engine/records/external_effects.h"

namespace sorbel {

bool component_acts_outside_run(std::string_view component_id) {
  return component_id.starts_with("snk.") || component_id == "ctl.file" ||
         component_id == "code.shell";
}

bool component_writes_through_other_runs(std::string_view component_id) {
  return component_id == "ctl.runpipeline" || component_id == "ctl.trigger" ||
         component_id == "ctl.runjob" || component_id == "ctl.iterate" ||
         component_id == "ctl.foreach" || component_id == "ctl.try" ||
         component_id == "ctl.deadletter";
}

}  // namespace sorbel
