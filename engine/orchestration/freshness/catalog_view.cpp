/*
 * Joins the catalog, the owner rules and the newest write of each asset into one view.
 * catalog_view obtains the catalog and owners, and catalog_view_of does the joining without
 * changing either. The writes are loaded once and the clock value is fixed before the loop, so the
 * assets of one view are aged against the same instant.
 */
#include "engine/orchestration/freshness/catalog_view.h"

#include <set>
#include <string_view>

#include "engine/lineage/asset_catalog.h"
#include "engine/orchestration/freshness/asset_freshness.h"
#include "engine/lineage/catalog_queries.h"
#include "engine/lineage/owners.h"

namespace sorbel {

namespace fs = std::filesystem;

std::expected<CatalogView, std::string> catalog_view(const fs::path& workspace,
                                                     std::chrono::system_clock::time_point now) {
  auto saved = read_asset_catalog(workspace);
  if (!saved) return std::unexpected(saved.error());
  Catalog catalog;
  // The result has two layers: an error means the saved catalog could not be read and is returned
  // above, while an empty value means there is none yet. Only the latter leads to a build.
  if (*saved) {
    catalog = std::move(**saved);
  } else {
    auto built = build_asset_catalog(workspace);
    if (!built) return std::unexpected(built.error());
    catalog = std::move(*built);
  }
  return catalog_view_of(workspace, catalog, unwrap_owners_or_empty(load_owners(workspace)), now);
}

CatalogView catalog_view_of(const fs::path& workspace, const Catalog& catalog, const Owners& owners,
                            std::chrono::system_clock::time_point now) {
  const std::map<std::string, AssetWrite> writes = asset_last_writes(workspace);
  const std::int64_t now_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();

  CatalogView view;
  for (const Asset& asset : catalog.assets) {
    AssetView a;
    a.id = asset.id;
    a.kind = asset.kind;
    a.columns = asset.columns;
    // Scans the touches again for each asset, so the work grows with assets times touches. A
    // pipeline with several touches in one direction is listed once for each.
    for (const Touch& t : catalog.touches) {
      if (t.asset != asset.id) continue;
      (t.direction == TouchDirection::Write ? a.writtenBy : a.readBy).push_back(t.pipelineId);
    }
    const OwnerRule* rule = find_owner_rule(owners.assets, asset.id);
    if (rule) {
      a.owner = rule->owner;
      a.contact = rule->contact;
      a.description = rule->description;
      a.tags = rule->tags;
    }
    auto write = writes.find(asset.id);
    if (write != writes.end()) {
      // Filled by position, in a different order from AssetWrite, which starts with the rows.
      a.freshness = Freshness{write->second.lastWrittenAt, write->second.pipelineId, write->second.rows};
    }
    // Without a maximum age the state keeps its default, even when a write is known.
    if (rule && rule->maximumAge) {
      std::optional<std::int64_t> written_at;
      // A time that does not parse counts as no known write, so a valid limit yields stale
      // although the recorded text is still shown in `freshness`. The 0 passed as age is then
      // ignored. A write 7200 seconds old under a "1h" limit is stale too.
      if (write != writes.end()) written_at = parse_rfc3339_seconds(write->second.lastWrittenAt);
      a.slaState = freshness_state(*rule->maximumAge, written_at.has_value(),
                                   written_at ? now_seconds - *written_at : 0);
      a.maximumAge = rule->maximumAge;
    }
    view.assets.push_back(std::move(a));
  }
  view.pipelines = catalog.pipelines;
  view.unresolved = catalog.unresolved;
  for (const Asset* orphan : catalog_orphans(catalog)) view.orphans.push_back(orphan->id);
  // The views point into the strings of `catalog.touches`, which must stay unchanged while these
  // sets are in use.
  std::set<std::string_view> read;
  std::set<std::string_view> written;
  for (const Touch& t : catalog.touches) {
    (t.direction == TouchDirection::Read ? read : written).insert(t.asset);
  }
  // An external is read but has no writer among the catalog's touches; a write known only from the
  // run histories does not count here. The results follow the catalog's asset order.
  for (const Asset& asset : catalog.assets) {
    if (read.contains(asset.id) && !written.contains(asset.id)) view.externals.push_back(asset.id);
  }
  view.terms = owners.terms;
  view.hasOwners = !owners.assets.empty() || !owners.pipelines.empty() || !owners.terms.empty();
  view.stale = catalog_is_stale(workspace, catalog);
  return view;
}

std::expected<CatalogView, std::string> catalog_view(const fs::path& workspace) {
  return catalog_view(workspace, std::chrono::system_clock::now());
}

}  // namespace sorbel
