#pragma once
// The shell step (code.shell): runs one command line through a command interpreter and lands
// what happened as one row: "stdout", "stderr", "exit_code" and "duration_ms".

#include <string>

#include "engine/error.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

// Each output stream is kept up to this many bytes; more kills the command and fails the step.
inline constexpr std::size_t kShellOutputLimit = 64u << 20;

// The settings are those of shell_step_settings (engine/plan/compilers/code/shell_git_compiler.h). The script
// is one argument after "-c" of "/bin/sh" or of the named interpreter; no other shell sees it.
// The command runs in its own process group with empty standard input; cancel and the time
// limit kill the whole group, so what the script started in turn dies with it. A non-zero exit
// is recorded, not a failure. Errors (Query): "shell spawn: {}", "shell: stdout not captured",
// "shell: stderr not captured", "shell wait: {}", "shell: timeout after {}ms",
// "shell: output over {} bytes"; Cancelled when the run's cancel flag is seen.
Result<std::string> run_shell_transform(const NativeCall& call);

}  // namespace sorbel
