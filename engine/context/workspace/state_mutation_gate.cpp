/*
 * Decides from a freshly loaded policy whether saved state may be changed, either passing
 * silently, passing with a notice on standard error, or returning an error.
 */
#include "engine/context/workspace/state_mutation_gate.h"

#include <cstdio>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/context/policy.h"

namespace sorbel {

Result<void> check_state_mutation_policy(const std::filesystem::path& workspace) {
  // A load error returns from here, before either permission or report mode is looked at.
  TRY_ASSIGN(Policy policy, load_policy(workspace));
  if (policy.allowMutation) return {};
  const std::string sources = fmt::format("{}", fmt::join(policy.sources, ", "));
  // Reached only without the permission, so report mode turns the refusal into a notice.
  if (policy_reports_only(policy)) {
    const std::string line = fmt::format(
        "sorbel: policy findings (mode: report, from {}): saved state was changed, and state "
        "mutation is not permitted here\n",
        sources);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return {};
  }
  return config_error(fmt::format(
      "policy: changing saved state is not permitted in this environment (policy from {}). "
      "Clearing a watermark is a silent full reload, which is why it is its own permission.",
      sources));
}

}  // namespace sorbel
