#pragma once
// The read side of data baselines: what the quality-baseline component treats as normal for
// one node of one pipeline (a short history of accepted profiles) against the last run's
// measurement. Two files per node under <workspace>/state/<pipeline>/baselines/: the accepted
// document "<node>.json" ({"profiles": [oldest ... newest]}) and the observed document
// "<node>.observed.json" ({"at", "status", "violations", "profile"}). Nothing here fails: a
// missing, unreadable or malformed file reads as absent.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/lineage/catalog_forms.h"

namespace sorbel {

// One node's baseline report: the status fields (pipeline, node, accepted, observedAt,
// observedStatus, pending), then the observed violations and one MetricView per metric key.
// Its JSON form is baseline_status_to_value (catalog_forms.h).
using BaselineReport = BaselineStatus;

// <workspace>/state/<file-safe pipeline>/baselines.
std::filesystem::path baselines_dir(const std::filesystem::path& workspace, std::string_view pipeline);
// baselines_dir / "<file-safe node>.json".
std::filesystem::path baseline_profiles_path(const std::filesystem::path& workspace,
                                             std::string_view pipeline, std::string_view node);
// baselines_dir / "<file-safe node>.observed.json".
std::filesystem::path baseline_observed_path(const std::filesystem::path& workspace,
                                             std::string_view pipeline, std::string_view node);

// The "profiles" array of the accepted document in file order; empty when there is none.
std::vector<Json> load_accepted_profiles(const std::filesystem::path& workspace,
                                         std::string_view pipeline, std::string_view node);

// The median of `metric` over the profiles that are objects holding a number there (as a
// double); none without any. An even count takes the mean of the two middle values.
std::optional<double> median_of_metric(const std::vector<Json>& profiles, std::string_view metric);

// The status fields only (violations and metrics left empty). `pending`: the observed
// document has a "profile" that is not, as a value, the newest accepted profile (or there is
// no accepted profile).
BaselineStatus baseline_node_status(const std::filesystem::path& workspace, std::string_view pipeline,
                                    std::string_view node);

// The status with the observed violations and, for every metric key of the accepted and the
// observed profiles (ascending byte order), the accepted median, the observed number and the
// change in percent (none when either is missing or the median is 0).
BaselineReport baseline_report(const std::filesystem::path& workspace, std::string_view pipeline,
                               std::string_view node);

// The status of every node that has an accepted document: each folder under
// <workspace>/state read as a pipeline name (lossy UTF-8), each "<node>.json" of its baselines
// folder that is not an observed document as a node; ordered by pipeline, then node (byte
// order). A folder that cannot be read counts as empty.
std::vector<BaselineStatus> list_baselines(const std::filesystem::path& workspace);

// "no accepted profiles", or "{n} accepted profile(s)" followed by ", median row_count {m}"
// when the profiles have a row_count median (shortest exact decimal, never in exponent form:
// 1250, 10.5).
std::string baseline_profiles_summary(const std::vector<Json>& profiles);

}  // namespace sorbel
