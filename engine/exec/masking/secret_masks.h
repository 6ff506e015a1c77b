#pragma once
// The secret values a run's texts may contain, and what is shown in their place.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sorbel {

struct PipelineNode;

struct SecretMask {
  std::string secret_value;  // exactly as stored
  std::string mask_text;     // "SORBEL_CONTEXT_SECRET" or "${SORBEL_...}"
  bool operator==(const SecretMask&) const = default;
};

// Context secrets of the workspace's repository contexts (when a workspace is given), then the
// secret-named node properties; longest secret first, equal neighbours once. Never fails:
// unreadable files contribute nothing.
std::vector<SecretMask> load_repository_contexts(
    const std::optional<std::filesystem::path>& workspace, const std::vector<PipelineNode>& nodes);

// "SORBEL_" and the key in upper snake case: apiKey -> SORBEL_API_KEY.
std::string secret_mask_name(std::string_view key);

// The masks as the (secret, shown text) pairs the stage runner and rename_relations_in_sql take.
std::vector<std::pair<std::string, std::string>> secret_mask_pairs(
    const std::vector<SecretMask>& masks);

// The run's workspace for the masks: SORBEL_WORKSPACE trimmed, absent when unset or blank.
std::optional<std::filesystem::path> run_workspace();

}  // namespace sorbel
