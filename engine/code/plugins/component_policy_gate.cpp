/*
 * Loads the workspace policy and compares the component id with its deny entries. A policy that
 * fails to load refuses the component too.
 */
#include "engine/code/plugins/component_policy_gate.h"

#include <fmt/format.h>

#include <set>
#include <string>

#include "engine/context/policy.h"

namespace sorbel {

namespace {

// An entry "acme.*" loses its star and denies "acme.csv" but not "acmex"; "*" alone leaves an
// empty prefix, which matches every id. A star elsewhere is an ordinary character.
bool component_deny_matches(const std::set<std::string>& deny, std::string_view id) {
  for (const std::string& entry : deny) {
    if (entry.ends_with('*') ? id.starts_with(std::string_view(entry).substr(0, entry.size() - 1))
                             : entry == id)
      return true;
  }
  return false;
}

}  // namespace

Result<void> check_component_allowed(const std::filesystem::path& workspace, std::string_view component_id) {
  auto policy = load_policy(workspace);
  if (!policy) return config_error(policy.error().display());
  if (component_deny_matches(policy->componentsDeny, component_id))
    return config_error(fmt::format(
        "policy does not allow the component {}. An external component runs code this workspace did not "
        "write, so it is refused unless it is named.",
        component_id));
  return {};
}

}  // namespace sorbel
