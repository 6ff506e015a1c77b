/*
 * Each call here builds one git child process, captures both of its streams and turns the way it
 * ended into either text or a GitFailure. run_git_command does that work; run_git and
 * run_git_in_workspace call it and differ only in how they word the failure kinds for their
 * callers. read_file_at_revision sits on top of run_git, with check_git_revision in front of it,
 * and goes to the disk instead when no revision is given. No state is kept between calls, so each
 * one stands alone.
 */
#include "engine/lineage/git_workspace.h"

#include <utility>

#include <fmt/format.h>

#include "engine/base/process/child_process.h"
#include "engine/base/files/pipeline_bytes.h"
#include "engine/base/text.h"
#include "engine/base/utf8.h"

namespace sorbel {

namespace {

std::string git_subcommand(const std::vector<std::string>& args) {
  return args.empty() ? std::string() : args.front();
}

}  // namespace

std::expected<std::string, GitFailure> run_git_command(const std::filesystem::path& workspace,
                                                       const std::vector<std::string>& args) {
  ChildSpec spec;
  spec.program = "git";
  // Paths with characters outside ASCII come back as they are rather than quoted and escaped,
  // so that a listing's lines are the paths themselves.
  spec.args = {"-C", workspace.string(), "-c", "core.quotePath=false"};
  // The caller's arguments go last because git takes -C and -c only ahead of the subcommand. With
  // {"show", "x"} the child gets: -C, the workspace, -c, core.quotePath=false, show, x.
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.out = ChildOutput::Capture;
  spec.err = ChildOutput::Capture;
  spec.out_limit = kGitOutputLimit;
  spec.err_limit = kGitOutputLimit;
  ChildWatch watch;
  // The deadline is a point on the steady clock, so a change of the system's wall time neither
  // shortens nor stretches the limit.
  watch.deadline = std::chrono::steady_clock::now() + kGitTimeLimit;
  watch.tick = std::chrono::milliseconds(40);
  auto child = run_child(spec, watch);
  if (!child) {
    // Only a failure in the Start step means git never ran. An error in a later step is reported
    // as Stopped, which the wrappers word differently.
    if (child.error().step == ChildStep::Start)
      return std::unexpected(GitFailure{GitFailure::Kind::NotStarted,
                                        os_error_text(child.error().os_error)});
    return std::unexpected(GitFailure{
        GitFailure::Kind::Stopped,
        fmt::format("could not be run: {}", os_error_text(child.error().os_error))});
  }
  // How the run ended is settled before the exit status is looked at. A run that was cut short may
  // have left partial output, and that must not be returned as if it were a whole listing or file.
  switch (child->end) {
    case ChildEnd::TimedOut:
      return std::unexpected(GitFailure{
          GitFailure::Kind::Stopped,
          fmt::format("did not finish within {} seconds and was stopped", kGitTimeLimit.count())});
    case ChildEnd::OutputLimit:
      return std::unexpected(GitFailure{
          GitFailure::Kind::Stopped,
          fmt::format("printed more than {} bytes and was stopped", kGitOutputLimit)});
    case ChildEnd::Cancelled:
      return std::unexpected(GitFailure{GitFailure::Kind::Stopped, "was stopped"});
    case ChildEnd::Finished:
      break;
  }
  if (!child->succeeded()) {
    // The trimmed view points into the temporary decoded string, so it is copied into `err` within
    // the same statement, while that temporary still lives.
    std::string err(trim_view(utf8_lossy(child->err)));
    // A git killed by a signal prints nothing; say so rather than fail with an empty text.
    if (err.empty())
      err = child->term_signal != 0
                ? fmt::format("ended by signal {}", child->term_signal)
                : fmt::format("exited with status {}", child->exit_code);
    return std::unexpected(GitFailure{GitFailure::Kind::Failed, std::move(err)});
  }
  return utf8_lossy(child->out);
}

std::expected<std::string, std::string> run_git(const std::filesystem::path& workspace,
                                                const std::vector<std::string>& args) {
  auto out = run_git_command(workspace, args);
  if (out) return std::move(*out);
  switch (out.error().kind) {
    case GitFailure::Kind::NotStarted:
      return std::unexpected(fmt::format("git: {}", out.error().text));
    case GitFailure::Kind::Stopped:
      return std::unexpected(fmt::format("git {}: {}", git_subcommand(args), out.error().text));
    case GitFailure::Kind::Failed:
      break;
  }
  // A Failed text goes out without a prefix, while a Stopped one names the subcommand. For `diff`
  // past the limit the caller reads "git diff: did not finish within 120 seconds and was stopped".
  return std::unexpected(std::move(out.error().text));
}

std::expected<std::string, std::string> run_git_in_workspace(
    const std::filesystem::path& workspace, const std::vector<std::string>& args) {
  auto out = run_git_command(workspace, args);
  if (out) return std::move(*out);
  if (out.error().kind == GitFailure::Kind::NotStarted)
    return std::unexpected(fmt::format(
        "git: {}. A revision can only be read from a git workspace.", out.error().text));
  return std::unexpected(fmt::format("git {}: {}", git_subcommand(args), out.error().text));
}

std::expected<void, std::string> check_git_revision(std::string_view revision) {
  // Only the first character is tested. An empty revision passes, and so does a name git does not
  // know, which then fails in git itself.
  if (revision.starts_with('-'))
    return std::unexpected(fmt::format(
        "the revision {} begins with \"-\", which git would read as an option; name a branch, "
        "tag or commit",
        debug_quoted(revision)));
  return {};
}

std::optional<std::string> read_file_at_revision(const std::filesystem::path& workspace,
                                                 std::string_view revision,
                                                 std::string_view path) {
  // An empty revision is handled before the check and never reaches git. Without this branch the
  // argument would become ":./path", which git reads as the file in the index, not the one in the
  // working tree.
  if (revision.empty()) {
    auto bytes = read_pipeline_bytes(workspace / std::filesystem::path(std::string(path)));
    if (!bytes) return std::nullopt;
    return utf8_lossy(*bytes);
  }
  if (!check_git_revision(revision)) return std::nullopt;
  // Revision "HEAD" and path "a/b.json" give the single argument "HEAD:./a/b.json".
  auto text = run_git(workspace, {"show", "--end-of-options",
                                  fmt::format("{}:./{}", revision, path)});
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace sorbel
