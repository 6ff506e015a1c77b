#pragma once
// The node compiler's branches for the git source (src.git) and the shell step (code.shell):
// they check the node's properties and fill the settings of the native stages. Nothing is
// started at compile time; a missing program or a failing command shows when the stage runs.

#include <string_view>

#include "engine/base/json/value.h"
#include "engine/error.h"
#include "engine/plan/compilers/node_compile_args.h"
#include "engine/plan/plan_stage.h"

namespace sorbel {

inline constexpr std::string_view kGitSourceKind = "run_git_source";
inline constexpr std::string_view kShellStepKind = "run_shell_transform";

// {"node_id", "repo", "mode", "revision", "path_filter" (text or null), "max_rows"}.
// "mode" defaults to "log" and "revision" to "HEAD" (when absent, not text or empty); any other
// mode is carried and refused by the stage. "max_rows" is `maxRows` when a JSON integer above 0,
// else 1000. Config "{component}: repo required (path to local clone)" without a non-empty repo.
Result<Json> git_source_settings(std::string_view component_id, std::string_view node_id,
                                 const Json& props);

// {"node_id", "command", "shell" (text or null), "working_dir" (text or null), "timeout_ms"
// (integer or null)}. The command is `code` when that is a text, else `command`; an empty code is
// not replaced by `command`. Config "{component}: command required" when it is missing or empty.
// "timeout_ms" is set only for a JSON integer above 0.
Result<Json> shell_step_settings(std::string_view component_id, std::string_view node_id,
                                 const Json& props);

// The native stages of src.git and code.shell (settings only): they start a program and land
// what it printed.
Result<PlanStage> compile_git_source_stage(const NodeCompileArgs& args);
Result<PlanStage> compile_shell_step_stage(const NodeCompileArgs& args);

}  // namespace sorbel
