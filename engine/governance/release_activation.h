#pragma once
// Switching an environment to a release: the release's stored files become the workspace's
// control-plane files (apply_release), then the environment's pointer moves
// (set_active_release). `activate` checks the release and refuses to overwrite local changes
// unless forced; `rollback` returns to the release that was active before the last switch.
//
// Both hold the workspace's store lock "release" (acquire_store_lock: 5 s, then "Timed out
// waiting to write release") from before they read what they switch to until they return, so
// two switches in one workspace never interleave their writes.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/exec/engine_context.h"  // ConnectionMerge
#include "engine/governance/release_store.h"

namespace sorbel {

enum class ActivationStatus {
  Switched,            // the files were written and the pointer names the release
  RefusedProblems,     // check_release (or the manifest's id) found problems; nothing changed
  RefusedDifferences,  // the workspace differs and force was off; nothing changed
};

// "switched", "refused-problems", "refused-differences".
std::string_view activation_status_name(ActivationStatus status);

struct ReleaseActivation {
  ActivationStatus status = ActivationStatus::Switched;
  std::string environment;
  std::string release_id;
  std::vector<std::string> problems;  // RefusedProblems
  ActivationPlan differences;         // RefusedDifferences
  // apply_release's lines: the path of every written file, then "removed {path}" per removed one.
  std::vector<std::string> lines;
  // Set when the files were written but the pointer could not be moved: the environment still
  // names its old release (the system's error text).
  std::optional<std::string> pointer_failure;
};

// Activates release `id` in `environment`: checks the environment name (blank: "--environment
// is required"; then check_release_environment_name), reads the manifest, takes the lock, then
// refuses with the problems of release_id_problem and check_release (even when forced), or,
// unless `force`, with the workspace differences (plan_release_activation); otherwise writes
// the release's files and moves the pointers. Errors (nothing switched): the name refusals,
// read_release's texts, the lock's text, apply_release's texts.
std::expected<ReleaseActivation, std::string> activate_release(const std::filesystem::path& workspace,
                                                               std::string_view id,
                                                               std::string_view environment,
                                                               bool force,
                                                               const ConnectionMerge& merge);

// What an activation prints on standard output: "  {line}\n" per written or removed file, then
// "{environment} is now running release {id}\n" once the pointer moved.
std::string activation_output_text(const ReleaseActivation& activation);

// The refusal printed on standard error (empty for a switch): "sorbel-runner release activate:
// refusing, nothing was changed:" and "  {problem}" lines, or the differences message with its
// "  would overwrite  {}" and "  would remove     {}  (not part of this release)" lines and
// the advice. Every line ends in a line break.
std::string activation_refusal_text(const ReleaseActivation& activation);

struct ReleaseRollback {
  std::string environment;
  std::optional<std::string> release_id;  // none: no previous release to go back to
  std::vector<std::string> lines;         // as ReleaseActivation::lines
  std::optional<std::string> pointer_failure;
};

// Makes the environment's previous release active again: takes the lock, reads the `previous`
// pointer (none: a rollback without a release id, nothing changed), reads that manifest,
// refuses one whose content no longer hashes to its id, writes its files without the
// activation's checks and moves the pointers, so a second rollback returns. Errors: the name
// refusals as for activate_release, the lock's text, read_release's and apply_release's texts.
std::expected<ReleaseRollback, std::string> rollback_release(const std::filesystem::path& workspace,
                                                             std::string_view environment);

// "  {line}\n" per file, then "{environment} rolled back to release {id}\n" once the pointer
// moved; "" when there was no previous release.
std::string rollback_output_text(const ReleaseRollback& rollback);

// The refusal printed on standard error when there was no previous release: "sorbel-runner
// release rollback: {environment} has no previous release to go back to\n"; "" otherwise.
std::string rollback_refusal_text(const ReleaseRollback& rollback);

}  // namespace sorbel
