#pragma once
// Read-only questions asked of the workspace asset catalog: what a change of one asset reaches
// downstream, which assets are written and never read, and which no owner rule covers.

#include <ranges>
#include <string_view>
#include <vector>

#include "engine/lineage/asset_catalog.h"
#include "engine/lineage/owners.h"

namespace sorbel {

// The walk downstream from `asset` (compared exactly with asset ids): the pipelines that read
// it, the assets they write, and so on, breadth first, each with its smallest hop count. The
// start asset is never listed; a cycle ends because each asset is entered once. Both lists are
// ascending by id (bytes). With `owners`, a pipeline carries the owner of the first matching
// pipeline rule and an asset that of the first matching asset rule. `unresolved` counts the
// catalog's unresolved nodes, so a reader knows the answer may be incomplete.
Impact catalog_impact(const Catalog& catalog, std::string_view asset, const Owners* owners = nullptr);

// The catalog's assets that some touch writes and no touch reads, in catalog order.
std::vector<const Asset*> catalog_orphans(const Catalog& catalog);

// The assets of `assets` that no rule of `asset_rules` matches, in list order.
std::vector<const Asset*> unowned_assets(const std::vector<Asset>& assets,
                                         const std::vector<OwnerRule>& asset_rules);

// The read (respectively write) touches of one asset, in touch order.
std::vector<const Touch*> asset_reader_touches(const std::vector<Touch>& touches, std::string_view asset);
std::vector<const Touch*> asset_writer_touches(const std::vector<Touch>& touches, std::string_view asset);

// The ids of the pipelines that no rule of `pipeline_rules` matches: a lazy view over the
// caller's list, in its order, yielding references into it; both lists must outlive the view.
inline auto unowned_pipeline_ids(const std::vector<PipelineEntry>& pipelines,
                                 const std::vector<OwnerRule>& pipeline_rules) {
  return pipelines | std::views::filter([&pipeline_rules](const PipelineEntry& p) {
           return find_owner_rule(pipeline_rules, p.id) == nullptr;
         }) |
         std::views::transform([](const PipelineEntry& p) -> const std::string& { return p.id; });
}

}  // namespace sorbel
