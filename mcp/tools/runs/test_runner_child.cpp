/*
 * Runs a program as a child process under a time limit and output caps, and turns every end other
 * than a normal finish into an error that says why. Callers check their strings with
 * refuse_nul_argument while filling the call, then pass it to run_runner_child. The captured bytes
 * and the exit code of the result go through the small helpers below for messages.
 */
#include "mcp/tools/runs/test_runner_child.h"

#include <fmt/format.h>

#include "engine/base/process/child_environment.h"
#include "engine/base/text.h"
#include "engine/base/utf8.h"

namespace sorbel::mcp {

std::expected<ChildResult, RunnerChildError> run_runner_child(const RunnerChildCall& call) {
  ChildSpec spec;
  spec.program = call.program;
  spec.args = call.args;
  spec.working_dir = call.working_dir;
  // The runner is the engine again: it needs the engine's own secret variables, which children
  // are otherwise not given. The caller's entries come after them and win.
  spec.env_set = engine_secret_environment();
  spec.env_set.insert(spec.env_set.end(), call.env_set.begin(), call.env_set.end());
  spec.input = ChildInput::Null;
  spec.out = ChildOutput::Capture;
  spec.err = ChildOutput::Capture;
  spec.out_limit = kRunnerStdoutCap;
  spec.err_limit = kRunnerStderrCap;
  ChildWatch watch;
  // The limit becomes one fixed point on the steady clock, so a change of the system's time
  // neither shortens nor stretches it.
  watch.deadline = std::chrono::steady_clock::now() + call.time_limit;
  auto ran = run_child(spec, watch);
  if (!ran)
    return std::unexpected(RunnerChildError{.started = ran.error().step == ChildStep::Wait,
                                            .reason = os_error_text(ran.error().os_error)});
  switch (ran->end) {
    // Finishing says nothing about success: a child with a non-zero exit code comes back here as a
    // value too.
    case ChildEnd::Finished:
      return std::move(*ran);
    case ChildEnd::TimedOut:
      return std::unexpected(RunnerChildError{
          .started = true, .reason = fmt::format("stopped after {} seconds without finishing", call.time_limit.count())});
    case ChildEnd::OutputLimit: {
      // Standard error is blamed whenever the captured standard output is not above its own cap of
      // 67108864 bytes.
      bool on_stdout = ran->out.size() > kRunnerStdoutCap;
      return std::unexpected(RunnerChildError{
          .started = true,
          .reason = fmt::format("stopped after printing more than {} bytes on standard {}",
                                on_stdout ? kRunnerStdoutCap : kRunnerStderrCap, on_stdout ? "output" : "error")});
    }
    case ChildEnd::Cancelled:
      break;
  }
  return std::unexpected(RunnerChildError{.started = true, .reason = "stopped"});
}

std::string runner_output_text(std::string_view bytes) { return std::string(trim_view(utf8_lossy(bytes))); }

int runner_exit_code(const ChildResult& result) { return result.shell_status(); }

std::expected<void, std::string> refuse_nul_argument(std::string_view key, std::string_view value) {
  // The view carries its length, so the search goes past a NUL instead of ending there.
  if (value.find('\0') == std::string_view::npos) return {};
  return std::unexpected(fmt::format("'{}' holds a NUL character, which a command line cannot carry", key));
}

}  // namespace sorbel::mcp
