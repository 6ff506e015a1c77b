#pragma once
// Asking git about the repository a workspace lives in: the only way the workspace's earlier
// states are read. git is found on the search path and started with an argument list (never
// through a shell), always as `git -C <workspace> ...`, with a time limit and a cap on what it
// may print; it reads the repository and never changes the working tree or the index.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorbel {

// Longest a single git call may take: listing a large tree or diffing two revisions is a
// matter of seconds; one that hangs (a lock held elsewhere, a network file system) must not
// hold a CI gate forever.
inline constexpr std::chrono::seconds kGitTimeLimit{120};
// Most a git call may print on either stream: far above any tree listing or pipeline file.
inline constexpr std::size_t kGitOutputLimit = std::size_t{256} << 20;

// Why a git call failed.
struct GitFailure {
  enum class Kind {
    NotStarted,  // git could not be started (not installed, not on the search path)
    Failed,      // git ran and reported failure
    Stopped,     // git was stopped: past the time limit or over the output cap
  };
  Kind kind = Kind::Failed;
  // NotStarted: the operating system's error text. Failed: git's standard error, decoded
  // lossily as UTF-8 and trimmed. Stopped: why it was stopped.
  std::string text;
};

// Runs `git -C <workspace> <args...>` and waits for it (at most kGitTimeLimit). Its standard
// output, decoded as UTF-8 with invalid sequences replaced, when it exits with status 0.
std::expected<std::string, GitFailure> run_git_command(const std::filesystem::path& workspace,
                                                       const std::vector<std::string>& args);

// The same call with the error texts of the change-set commands: "git: {}" with the operating
// system's text when git cannot be started, else git's trimmed standard error as it is.
std::expected<std::string, std::string> run_git(const std::filesystem::path& workspace,
                                                const std::vector<std::string>& args);

// The same call with the error texts of the revision reader: "git: {}. A revision can only be
// read from a git workspace." when git cannot be started, else "git {}: {}" with the first
// argument (the git subcommand) and git's trimmed standard error.
std::expected<std::string, std::string> run_git_in_workspace(
    const std::filesystem::path& workspace, const std::vector<std::string>& args);

// Refuses a revision git would take for an option: one that begins with "-" (for instance
// `--output=<file>`, which makes `git diff` write a file). Callers check every revision that
// came from outside before git runs, and still put "--end-of-options" before revisions.
std::expected<void, std::string> check_git_revision(std::string_view revision);

// The text of `path` (relative to the workspace, "/"-separated): with a revision, as git holds
// it there (`git show <rev>:./<path>`, the "./" making the path relative to the workspace
// rather than the repository's top); with an empty revision, the file in the working tree.
// Nothing when it cannot be read, for whatever reason; a revision refused by
// check_git_revision reads nothing too.
std::optional<std::string> read_file_at_revision(const std::filesystem::path& workspace,
                                                 std::string_view revision,
                                                 std::string_view path);

}  // namespace sorbel
