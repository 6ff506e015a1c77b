#pragma once
// The workspace policy's word on running an external component: every path that starts one
// (the ext.* step, the conformance suite) asks here first.

#include <filesystem>
#include <string_view>

#include "engine/error.h"

namespace sorbel {

// Nothing when the policy of `workspace` lets `component_id` run. Errors: Config with the
// policy file's own error when it cannot be read; Config "policy does not allow the component
// {}. ..." when an entry of components.deny names it exactly or, ending in "*", as a prefix.
Result<void> check_component_allowed(const std::filesystem::path& workspace, std::string_view component_id);

}  // namespace sorbel
