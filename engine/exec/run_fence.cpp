/*
 * Turns a run's context into the rules its local paths are judged by: a plain value for checks
 * made while the context lives, and a callable that a stage can keep.
 */
#include "engine/exec/run_fence.h"

#include <memory>

#include "engine/exec/masking/secret_masks.h"

namespace sorbel {

// The result points into `ctx`, so it must not outlive it.
ReachRules run_reach_rules(const EngineContext& ctx) {
  return ReachRules{run_workspace(), ctx.below_admin, &ctx.outside_fills, &ctx.engine_written_files};
}

std::function<std::optional<std::string>(std::string_view path)> run_read_fence(const EngineContext& ctx,
                                                                                std::string node_id,
                                                                                std::string property) {
  // Only a run below admin reads within bounds; an admin's reads are the service's user's.
  if (!ctx.below_admin) return {};
  auto workspace = std::make_shared<const std::optional<std::filesystem::path>>(run_workspace());
  return [workspace, node = std::move(node_id), key = std::move(property)](std::string_view path) {
    const std::string text(path);
    const ReachShape shape = text.find_first_of("*?[") != std::string::npos ? ReachShape::Pattern : ReachShape::File;
    return reach_refusal(node, LocalReach{text, ReachAccess::Read, shape, key}, ReachRules{*workspace, true, nullptr});
  };
}

}  // namespace sorbel
