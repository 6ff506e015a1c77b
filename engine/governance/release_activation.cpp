#include "engine/governance/release_activation.h"

#include <fmt/format.h>

#include "engine/base/text.h"
#include "engine/exec/run_records/store_lock.h"
#include "engine/governance/release_command.h"
#include "engine/governance/release_environments.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

// The store lock every switch of an environment holds.
constexpr std::string_view kReleaseLockName = "release";

// The environment as given, once it is known to be a name the release command accepts. A
// blank one counts as not given at all.
std::expected<std::string, std::string> switched_environment(std::string_view environment) {
  if (trim_view(environment).empty())
    return std::unexpected(std::string("--environment is required"));
  if (auto named = check_release_environment_name(environment); !named)
    return std::unexpected(named.error());
  return std::string(environment);
}

// The release's files written into the workspace, then the pointer moved. A pointer that
// cannot be moved is reported beside the lines already written rather than as an error, so
// the caller can show what changed on disk.
std::expected<void, std::string> switch_to_release(const fs::path& workspace,
                                                   const std::string& environment,
                                                   const Release& release,
                                                   std::vector<std::string>& lines,
                                                   std::optional<std::string>& pointer_failure) {
  auto applied = apply_release(workspace, release);
  if (!applied) return std::unexpected(applied.error());
  lines = std::move(*applied);
  if (auto moved = set_active_release(workspace, environment, release.id); !moved)
    pointer_failure = moved.error();
  return {};
}

}  // namespace

std::string_view activation_status_name(ActivationStatus status) {
  switch (status) {
    case ActivationStatus::Switched: return "switched";
    case ActivationStatus::RefusedProblems: return "refused-problems";
    case ActivationStatus::RefusedDifferences: return "refused-differences";
  }
  return "switched";
}

std::expected<ReleaseActivation, std::string> activate_release(const fs::path& workspace,
                                                               std::string_view id,
                                                               std::string_view environment,
                                                               bool force,
                                                               const ConnectionMerge& merge) {
  auto env = switched_environment(environment);
  if (!env) return std::unexpected(env.error());
  auto release = read_release(workspace, id);
  if (!release) return std::unexpected(release.error());
  auto lock = acquire_store_lock(workspace, kReleaseLockName);
  if (!lock) return std::unexpected(lock.error().message());

  ReleaseActivation out;
  out.environment = *env;
  out.release_id = std::string(id);
  // A manifest edited after it was built names other files than its id stands for: the
  // environment would then claim to run a release it does not run.
  if (auto problem = release_id_problem(id, *release)) out.problems.push_back(std::move(*problem));
  for (auto& problem : check_release(workspace, *release, merge))
    out.problems.push_back(std::move(problem));
  if (!out.problems.empty()) {
    out.status = ActivationStatus::RefusedProblems;
    return out;
  }
  ActivationPlan plan = plan_release_activation(workspace, *release);
  if (!force && (!plan.to_write.empty() || !plan.to_remove.empty())) {
    out.status = ActivationStatus::RefusedDifferences;
    out.differences = std::move(plan);
    return out;
  }
  if (auto switched = switch_to_release(workspace, *env, *release, out.lines, out.pointer_failure);
      !switched)
    return std::unexpected(switched.error());
  out.status = ActivationStatus::Switched;
  return out;
}

std::string activation_output_text(const ReleaseActivation& activation) {
  std::string out;
  for (const auto& line : activation.lines) out += fmt::format("  {}\n", line);
  if (activation.status == ActivationStatus::Switched && !activation.pointer_failure)
    out += fmt::format("{} is now running release {}\n", activation.environment,
                       activation.release_id);
  return out;
}

std::string activation_refusal_text(const ReleaseActivation& activation) {
  std::string out;
  switch (activation.status) {
    case ActivationStatus::Switched:
      break;
    case ActivationStatus::RefusedProblems:
      out = "sorbel-runner release activate: refusing, nothing was changed:\n";
      for (const auto& problem : activation.problems) out += fmt::format("  {}\n", problem);
      break;
    case ActivationStatus::RefusedDifferences:
      out =
          "sorbel-runner release activate: the workspace differs from this release, and "
          "activating would overwrite it. Nothing was changed.\n";
      for (const auto& rel : activation.differences.to_write)
        out += fmt::format("  would overwrite  {}\n", rel);
      for (const auto& rel : activation.differences.to_remove)
        out += fmt::format("  would remove     {}  (not part of this release)\n", rel);
      out += "\nBuild a release from the workspace first, or pass --force to discard.\n";
      break;
  }
  return out;
}

std::expected<ReleaseRollback, std::string> rollback_release(const fs::path& workspace,
                                                             std::string_view environment) {
  auto env = switched_environment(environment);
  if (!env) return std::unexpected(env.error());
  // The pointer is read under the lock: two rollbacks at once then go back one step each
  // instead of both re-applying the same release.
  auto lock = acquire_store_lock(workspace, kReleaseLockName);
  if (!lock) return std::unexpected(lock.error().message());
  ReleaseRollback out;
  out.environment = *env;
  auto previous = read_previous_release(workspace, *env);
  if (!previous) return std::unexpected(previous.error());
  if (!*previous) return out;
  auto release = read_release(workspace, **previous);
  if (!release) return std::unexpected(release.error());
  if (auto problem = release_id_problem(**previous, *release)) return std::unexpected(*problem);
  out.release_id = **previous;
  if (auto switched = switch_to_release(workspace, *env, *release, out.lines, out.pointer_failure);
      !switched)
    return std::unexpected(switched.error());
  return out;
}

std::string rollback_output_text(const ReleaseRollback& rollback) {
  std::string out;
  for (const auto& line : rollback.lines) out += fmt::format("  {}\n", line);
  if (rollback.release_id && !rollback.pointer_failure)
    out += fmt::format("{} rolled back to release {}\n", rollback.environment, *rollback.release_id);
  return out;
}

std::string rollback_refusal_text(const ReleaseRollback& rollback) {
  if (rollback.release_id) return {};
  return fmt::format("sorbel-runner release rollback: {} has no previous release to go back to\n",
                     rollback.environment);
}

}  // namespace sorbel
