/*
 * Answers questions about a catalog by scanning its touches, the records of which pipeline reads
 * or writes which asset. The impact query indexes the touches first and then walks from asset to
 * reading pipeline to written asset; the other queries are single filtering passes. Nothing is
 * modified or cached, and the queries that return pointers point into the caller's lists, which
 * must outlive the result and not be resized meanwhile.
 */
#include "engine/lineage/catalog_queries.h"

#include <deque>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

namespace sorbel {

namespace {

// The std::map already iterates in ascending id order, so no sort is needed. The owner stays empty
// both when no rules were given and when no rule matches the id.
std::vector<Reached> reached_in_id_order(const std::map<std::string, std::uint64_t>& depths,
                                         const std::vector<OwnerRule>* rules) {
  std::vector<Reached> out;
  out.reserve(depths.size());
  for (const auto& [id, depth] : depths) {
    Reached r{id, depth, std::nullopt};
    if (rules) {
      if (const OwnerRule* rule = find_owner_rule(*rules, id)) r.owner = rule->owner;
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Scans the whole touch list on each call, which suits a single asset; catalog_impact builds its
// own index because it looks up many.
std::vector<const Touch*> touches_of(const std::vector<Touch>& touches, std::string_view asset,
                                     TouchDirection direction) {
  std::vector<const Touch*> out;
  for (const Touch& t : touches) {
    if (t.direction == direction && t.asset == asset) out.push_back(&t);
  }
  return out;
}

}  // namespace

Impact catalog_impact(const Catalog& catalog, std::string_view asset, const Owners* owners) {
  // The keys are views and the values pointers, so nothing is copied, but the catalog must stay
  // unchanged during the walk.
  std::unordered_map<std::string_view, std::vector<const Touch*>> readers_of_asset;
  std::unordered_map<std::string_view, std::vector<const Touch*>> writes_of_pipeline;
  for (const Touch& t : catalog.touches) {
    if (t.direction == TouchDirection::Read) {
      readers_of_asset[t.asset].push_back(&t);
    } else {
      writes_of_pipeline[t.pipelineId].push_back(&t);
    }
  }
  std::map<std::string, std::uint64_t> pipelines;
  std::map<std::string, std::uint64_t> assets;
  // Seeding the set with the start asset keeps it out of the result even when a downstream
  // pipeline writes it again.
  std::set<std::string_view> seen{asset};
  std::deque<std::pair<std::string_view, std::uint64_t>> queue{{asset, 0}};
  while (!queue.empty()) {
    // Copies the pair, because pop_front destroys the element and a reference to it would dangle.
    auto [current, depth] = queue.front();
    queue.pop_front();
    auto readers = readers_of_asset.find(current);
    // An asset without readers ends its branch here. A name that no touch mentions does the same
    // at once, so the lists alone don't tell it from an unread asset.
    if (readers == readers_of_asset.end()) continue;
    for (const Touch* reader : readers->second) {
      // A pipeline is one hop beyond the asset it reads, and what it writes shares its count. If P
      // reads the start and writes B, both get 1; Q, reading B, gets 2.
      auto [p, added] = pipelines.try_emplace(reader->pipelineId, depth + 1);
      // Depths leave the queue in non-decreasing order, so the first count stored is already the
      // smallest; the comparison states that rule independently of the visiting order.
      if (!added && depth + 1 < p->second) p->second = depth + 1;
      auto writes = writes_of_pipeline.find(reader->pipelineId);
      if (writes == writes_of_pipeline.end()) continue;
      for (const Touch* write : writes->second) {
        if (!seen.insert(write->asset).second) continue;
        assets.emplace(write->asset, depth + 1);
        queue.emplace_back(write->asset, depth + 1);
      }
    }
  }
  Impact impact;
  impact.asset = std::string(asset);
  impact.pipelines = reached_in_id_order(pipelines, owners ? &owners->pipelines : nullptr);
  impact.assets = reached_in_id_order(assets, owners ? &owners->assets : nullptr);
  // Counts unresolved nodes of the whole catalog, not just those near the asset.
  impact.unresolved = catalog.unresolved.size();
  return impact;
}

// An asset with no touches at all is not returned, since it must have been written. Walking
// catalog.assets rather than the sets gives catalog order.
std::vector<const Asset*> catalog_orphans(const Catalog& catalog) {
  std::set<std::string_view> read;
  std::set<std::string_view> written;
  for (const Touch& t : catalog.touches) {
    (t.direction == TouchDirection::Read ? read : written).insert(t.asset);
  }
  std::vector<const Asset*> out;
  for (const Asset& a : catalog.assets) {
    if (written.contains(a.id) && !read.contains(a.id)) out.push_back(&a);
  }
  return out;
}

std::vector<const Asset*> unowned_assets(const std::vector<Asset>& assets,
                                         const std::vector<OwnerRule>& asset_rules) {
  std::vector<const Asset*> out;
  for (const Asset& a : assets) {
    if (!find_owner_rule(asset_rules, a.id)) out.push_back(&a);
  }
  return out;
}

std::vector<const Touch*> asset_reader_touches(const std::vector<Touch>& touches, std::string_view asset) {
  return touches_of(touches, asset, TouchDirection::Read);
}

std::vector<const Touch*> asset_writer_touches(const std::vector<Touch>& touches, std::string_view asset) {
  return touches_of(touches, asset, TouchDirection::Write);
}

}  // namespace sorbel
