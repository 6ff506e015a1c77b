/*
 * Runs uv as a child process in the workspace, then reads the environment it left behind. A
 * missing uv.lock ends the call before a process starts; a failed start, a timeout, too much
 * output and a failed exit each get their own error text. On success the caller receives uv's
 * messages with a fresh fingerprint, which python_prepared_text turns into the printed summary.
 */
#include "engine/exec/python/env_prepare.h"

#include <chrono>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "engine/base/process/child_process.h"
#include "engine/base/text.h"
#include "engine/base/utf8.h"

namespace sorbel {

namespace {

constexpr const char* kUvInstallPage = "https://docs.astral.sh/uv/getting-started/installation/";
// uv resolves nothing with --frozen, but a download of many wheels can take a while; a uv that
// hangs on a lock or a network must still end.
constexpr std::chrono::minutes kUvTimeLimit{60};
// 16777216 bytes, the figure the error message prints.
constexpr std::size_t kUvOutputLimit = 16 * 1024 * 1024;

// A folder as a message names it: absolute and without "." parts, so that "." does not read as
// the end of a sentence.
std::string shown_folder(const std::string& folder) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(folder.empty() ? "." : folder, ec);
  if (ec) return utf8_lossy(folder);
  absolute = absolute.lexically_normal();
  // Normalizing "/work/." leaves "/work/", which has no file name, so its parent "/work" is shown.
  // The root "/" has no relative part and stays as it is.
  if (!absolute.has_filename() && absolute.has_relative_path()) absolute = absolute.parent_path();
  return utf8_lossy(absolute.string());
}

}  // namespace

std::expected<PythonPrepared, std::string> prepare_python_env(const std::string& workspace) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(std::filesystem::path(workspace) / "uv.lock", ec)) {
    return std::unexpected(fmt::format(
        "no uv.lock in the workspace {}. Create one with `uv lock` and commit it - without a lock "
        "there is nothing to reproduce.",
        shown_folder(workspace)));
  }
  ChildSpec spec;
  spec.program = "uv";
  spec.args = {"sync", "--frozen"};
  spec.working_dir = workspace;
  spec.input = ChildInput::Null;
  spec.out = ChildOutput::Null;
  spec.err = ChildOutput::Capture;
  spec.err_limit = kUvOutputLimit;
  ChildWatch watch;
  watch.deadline = std::chrono::steady_clock::now() + kUvTimeLimit;
  auto child = run_child(spec, watch);
  if (!child) {
    return std::unexpected(fmt::format(
        "cannot run uv: {}. Install it from {} - Sorbel does not install dependencies during a "
        "pipeline run, so this is the step that has to happen first.",
        os_error_text(child.error().os_error), kUvInstallPage));
  }
  std::string err = utf8_lossy(child->err);
  // Both forced stops are tested before succeeded(), so that they are reported as stops and not as
  // a general failure with uv's partial output.
  if (child->end == ChildEnd::TimedOut)
    return std::unexpected(fmt::format(
        "uv sync --frozen did not finish within {} minutes and was stopped", kUvTimeLimit.count()));
  if (child->end == ChildEnd::OutputLimit)
    return std::unexpected(fmt::format(
        "uv sync --frozen printed more than {} bytes and was stopped", kUvOutputLimit));
  if (!child->succeeded()) {
    std::string shown(trim_view(err));
    // A child killed by a signal may have written nothing; the signal number then gives the
    // message some content.
    if (shown.empty() && child->term_signal != 0)
      shown = fmt::format("killed by signal {}", child->term_signal);
    return std::unexpected(fmt::format("uv sync --frozen failed:\n{}", shown));
  }
  PythonPrepared prepared;
  prepared.uv_output = std::move(err);
  // Must follow the end of uv: this reads .venv from disk and would otherwise describe the state
  // before the sync.
  prepared.env = python_env_fingerprint(workspace);
  return prepared;
}

std::string python_prepared_text(const PythonPrepared& prepared) {
  return prepared.uv_output +
         fmt::format("\nprepared: {} package(s), environment hash {}\n",
                     prepared.env.installed.size(), prepared.env.environmentHash.value_or("none"));
}

}  // namespace sorbel
