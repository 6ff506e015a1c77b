#pragma once
// The one check every hand-made change of saved node state (watermarks, offsets, accepted
// baselines) passes before it touches anything. Clearing a watermark silently turns the next
// incremental run into a full reload, so changing saved state is a permission of its own in
// the workspace policy.

#include <filesystem>

#include "engine/error.h"

namespace sorbel {

// Loads the effective policy for `workspace` afresh (an edited policy file counts at the next
// change). Success when state.allowMutation holds; in report mode also success, after printing
// "sorbel: policy findings (mode: report, from {sources}): saved state was changed, and state
// mutation is not permitted here" on standard error. Otherwise the Config error "policy:
// changing saved state is not permitted in this environment (policy from {sources}). Clearing
// a watermark is a silent full reload, which is why it is its own permission." ({sources}: the
// applied policy files joined by ", "). A policy that cannot be loaded is returned as its
// loading error: a broken policy never counts as permission. Changes nothing; takes no lock.
Result<void> check_state_mutation_policy(const std::filesystem::path& workspace);

}  // namespace sorbel
