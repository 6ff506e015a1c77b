#pragma once
// The external component step (every "ext." component): runs an installed component over the
// node's main input through exchange files and makes its output the node's relation.

#include <string>

#include "engine/error.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

// Settings as plugin_step_settings (engine/plan/compilers/code/plugin_compiler.h) fills them; the run loop
// lends the workspace folder and the run id. In order: the policy's components.deny gate, the
// manifest lookup, the exchange format (Arrow only where DuckDB's arrow extension loads, probed
// once per process), the input export, one "execute" run of the component, the artifact check,
// then the output and reject tables (the reject relation is the node id and "__reject") and the
// artifacts added to the run's list. Errors: Config for the policy and a missing component,
// Other "{component}: {text}" for the component's failures, Cancelled, DuckDB's errors as
// they are.
Result<std::string> run_plugin_component(const NativeCall& call);

}  // namespace sorbel
