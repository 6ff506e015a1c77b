#pragma once
// Which components act outside the run: sinks write destinations, ctl.file moves and deletes
// files, code.shell runs commands. Their results cannot be reused by a retry, and a run that
// must leave the world as it was (a review's data run) leaves them out.

#include <string_view>

namespace sorbel {

// True for a component id beginning "snk.", and for "ctl.file" and "code.shell".
bool component_acts_outside_run(std::string_view component_id);

}  // namespace sorbel
