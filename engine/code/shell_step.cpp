/*
 * Turns the step's settings into one child process run and its outcome into a one-row table named
 * by the node id. The settings fill a child specification and a watch that carries the cancel flag
 * and an optional deadline, and run_child works from the two. A cancel, a timeout, too much output
 * or a child that could not be started or followed returns before the landing, so a row is written
 * only for a command that ran to its end.
 */
#include "engine/code/shell_step.h"

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "engine/base/process/child_process.h"
#include "engine/base/utf8.h"
#include "engine/exec/spill/spill.h"

namespace sorbel {

namespace {

using Clock = std::chrono::steady_clock;

// Missing, not a string and empty all count as not set, so an empty "shell" still falls back to
// /bin/sh.
std::optional<std::string> shell_setting_text(const Json& settings, const char* key) {
  auto it = settings.find(key);
  if (it == settings.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

std::unexpected<EngineError> child_failure(const ChildError& error) {
  switch (error.step) {
    case ChildStep::Stdout:
      return query_error("shell: stdout not captured");
    case ChildStep::Stderr:
      return query_error("shell: stderr not captured");
    case ChildStep::Wait:
      return query_error(fmt::format("shell wait: {}", os_error_text(error.os_error)));
    case ChildStep::Stdin:
    case ChildStep::Start:
      break;
  }
  return query_error(fmt::format("shell spawn: {}", os_error_text(error.os_error)));
}

}  // namespace

Result<std::string> run_shell_transform(const NativeCall& call) {
  if (call.ctx.cancelled()) return cancelled_error();
  const Clock::time_point start = Clock::now();
  const Json& settings = call.settings.get();
  const std::string node_id = settings.value("node_id", std::string(call.relation));
  const std::string script = settings.value("command", std::string());

  ChildSpec spec;
  spec.program = shell_setting_text(settings, "shell").value_or("/bin/sh");
  spec.args = {"-c", script};
  if (auto dir = shell_setting_text(settings, "working_dir")) spec.working_dir = *dir;
  // Not the runner's own standard input: a command in its own process group that read the
  // terminal would be stopped by the terminal and never end.
  spec.input = ChildInput::Null;
  spec.out = ChildOutput::Capture;
  spec.err = ChildOutput::Capture;
  spec.out_limit = kShellOutputLimit;
  spec.err_limit = kShellOutputLimit;
  spec.own_process_group = true;

  ChildWatch watch;
  watch.cancel = call.ctx.cancel.get();
  std::optional<std::uint64_t> timeout_ms;
  // The sign is checked before the unsigned read, where -1 would turn into a huge limit. Zero,
  // negative and non-integer values leave the step without a deadline.
  if (auto it = settings.find("timeout_ms"); it != settings.end() && it->is_number_integer() &&
                                             it->get<std::int64_t>() > 0) {
    timeout_ms = it->get<std::uint64_t>();
    watch.deadline = Clock::now() + std::chrono::milliseconds(*timeout_ms);
  }

  auto ran = run_child(spec, watch);
  if (!ran) return child_failure(ran.error());
  switch (ran->end) {
    case ChildEnd::Cancelled:
      return cancelled_error();
    case ChildEnd::TimedOut:
      // The deadline is set only together with timeout_ms, so a timeout implies that it holds a
      // value.
      return query_error(fmt::format("shell: timeout after {}ms", *timeout_ms));
    case ChildEnd::OutputLimit:
      return query_error(fmt::format("shell: output over {} bytes", kShellOutputLimit));
    case ChildEnd::Finished:
      break;
  }
  // Taken before the landing, so the time to write the row is not counted.
  const auto duration_ms = static_cast<std::int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  const int exit_code = ran->shell_status();

  Json row = Json::object();
  // A command may print any bytes, while JSON text has to be UTF-8.
  row["stdout"] = utf8_lossy(ran->out);
  row["stderr"] = utf8_lossy(ran->err);
  row["exit_code"] = exit_code;
  row["duration_ms"] = duration_ms;
  TRY(spill_rows_to_table(call.ctx.duckdb_bin, call.database, node_id,
                          std::vector<JsonValue>{JsonValue(std::move(row))}));
  return fmt::format("shell: exit {} in {}ms -> {}", exit_code, duration_ms, node_id);
}

}  // namespace sorbel
