#pragma once
// JSON forms of the records that describe a workspace rather than one run: the console's view
// of the asset catalog, the impact report of a changed asset, the status of a quality
// baseline and the port lists of external components. Writers follow the rules of
// run_forms.h; the readers exist so that a written record can be read back, with the same
// rules and messages as the other record readers.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/json/value.h"

namespace sorbel {

enum class FreshnessState { Unknown, Fresh, Stale, Recovered };

struct Freshness {
  std::string lastWrittenAt;
  std::string pipelineId;
  std::optional<std::uint64_t> rows;
  bool operator==(const Freshness&) const = default;
};

struct AssetView {
  std::string id;
  std::string kind;
  std::vector<std::string> columns;  // column names
  std::vector<std::string> writtenBy;
  std::vector<std::string> readBy;
  std::optional<std::string> owner;
  std::optional<std::string> contact;
  std::optional<std::string> description;
  std::vector<std::string> tags;
  std::optional<Freshness> freshness;
  std::optional<FreshnessState> slaState;
  std::optional<std::string> maximumAge;
  bool operator==(const AssetView&) const = default;
};

struct PipelineEntry {
  std::string id;
  std::string name;
  std::uint64_t nodeCount = 0;
  bool operator==(const PipelineEntry&) const = default;
};

struct UnresolvedPipelineEntry {
  std::string pipelineId, nodeId, componentId, reason;
  bool operator==(const UnresolvedPipelineEntry&) const = default;
};

// The console's view of the workspace asset catalog.
struct CatalogView {
  std::vector<AssetView> assets;
  std::vector<PipelineEntry> pipelines;
  std::vector<std::string> orphans;
  std::vector<std::string> externals;
  std::vector<UnresolvedPipelineEntry> unresolved;
  std::map<std::string, std::string> terms;
  bool stale = false;
  bool hasOwners = false;
  bool operator==(const CatalogView&) const = default;
};

// An asset or pipeline reached from a changed asset.
struct Reached {
  std::string id;
  std::uint64_t depth = 0;
  std::optional<std::string> owner;
  bool operator==(const Reached&) const = default;
};

// The impact report of a changed asset.
struct Impact {
  std::string asset;
  std::vector<Reached> pipelines;
  std::vector<Reached> assets;
  std::uint64_t unresolved = 0;
  bool operator==(const Impact&) const = default;
};

struct MetricView {
  std::string metric;
  std::optional<double> baseline;
  std::optional<double> observed;
  std::optional<double> changePct;
  bool operator==(const MetricView&) const = default;
};

// The state of one quality-baseline node.
struct BaselineStatus {
  std::string pipeline;
  std::string node;
  std::uint64_t accepted = 0;
  std::optional<std::string> observedAt;
  std::optional<std::string> observedStatus;
  bool pending = false;
  std::vector<std::string> violations;
  std::vector<MetricView> metrics;
  bool operator==(const BaselineStatus&) const = default;
};

// One declared input or output of an external component.
struct Port {
  std::string name;
  std::string description;
  bool operator==(const Port&) const = default;
};

// "unknown", "fresh", "stale" or "recovered".
const char* freshness_state_name(FreshnessState state);

Json catalog_view_to_value(const CatalogView& view);
std::expected<CatalogView, std::string> catalog_view_from_value(const Json& value);
Json asset_view_to_value(const AssetView& asset);
std::expected<AssetView, std::string> asset_view_from_value(const Json& value);

Json reached_list_to_value(const std::vector<Reached>& entries);
std::expected<std::vector<Reached>, std::string> reached_list_from_value(const Json& value);
Json impact_to_value(const Impact& impact);
// The report as the command line prints it: indented by two spaces, no trailing newline.
std::string impact_to_json_pretty(const Impact& impact);
std::expected<Impact, std::string> impact_from_value(const Json& value);

// `observedAt`, `observedStatus` and absent metric values are written as null.
Json baseline_status_to_value(const BaselineStatus& status);
std::string baseline_status_to_json_pretty(const BaselineStatus& status);
std::expected<BaselineStatus, std::string> baseline_status_from_value(const Json& value);

Json ports_to_value(const std::vector<Port>& ports);
std::expected<std::vector<Port>, std::string> ports_from_value(const Json& value);

}  // namespace sorbel
