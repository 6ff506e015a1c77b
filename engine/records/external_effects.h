#pragma once
// Which components act outside the run: sinks write destinations, ctl.file moves and deletes
// files, code.shell runs commands. Their results cannot be reused by a retry, and a run that
// must leave the world as it was (a review's data run) leaves them out.

#include <string_view>

namespace sorbel {

// True for a component id beginning "snk.", and for "ctl.file" and "code.shell".
bool component_acts_outside_run(std::string_view component_id);

// True for what a run that must write nothing leaves out besides those: the control steps that
// start other pipelines as child runs (ctl.runpipeline, ctl.trigger, ctl.runjob, ctl.iterate,
// ctl.foreach, and ctl.try's fallback pipeline), whose own sinks are out of the caller's reach,
// and ctl.deadletter, which writes the rows it receives to a file.
bool component_writes_through_other_runs(std::string_view component_id);

}  // namespace sorbel
