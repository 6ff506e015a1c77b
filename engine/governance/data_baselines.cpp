/*
 * Sets a node's last observed measurement against its history of accepted profiles, reading the
 * JSON documents from disk on each call and keeping no state in between. The path functions turn
 * pipeline and node names into file names, and the loaders pick members out of whatever was
 * parsed. baseline_node_status condenses the two documents into a status; baseline_report starts
 * from that status and adds violations and figures per metric, while list_baselines builds one for
 * each accepted document it finds. Absent or oddly shaped data becomes an empty value, not an
 * error.
 */
#include "engine/governance/data_baselines.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <set>
#include <system_error>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/json/compare.h"
#include "engine/base/json/file.h"
#include "engine/base/sql/text.h"
#include "engine/base/utf8.h"

namespace sorbel {

namespace {

// The pointer looks into `doc`, so the caller must keep that optional alive while using it. A
// member holding JSON null still counts as present and gives a non-null pointer.
const Json* baseline_member(const std::optional<Json>& doc, std::string_view key) {
  if (!doc || !doc->is_object()) return nullptr;
  auto it = doc->find(key);
  return it == doc->end() ? nullptr : &*it;
}

std::optional<std::string> baseline_text(const std::optional<Json>& doc, std::string_view key) {
  const Json* v = baseline_member(doc, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Booleans and numeric strings are not numbers here: a profile holding "12" for a metric counts as
// lacking it.
std::optional<double> metric_number(const Json& profile, std::string_view key) {
  if (!profile.is_object()) return std::nullopt;
  auto it = profile.find(key);
  if (it == profile.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// Shortest decimal text that reads back to `value`, without an exponent.
std::string plain_decimal(double value) {
  // Fixed notation spells out every digit. The largest double takes 309 digits before the point
  // and the smallest ones over 300 zeros after it, so 512 bytes hold any finite value.
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", value);
  return std::string(buf, end);
}

// The file-safe form of a pipeline name or node id; nothing left of it names "pipeline", so a
// name such as ".." never leaves the baselines folder.
std::string baseline_segment(std::string_view name) {
  std::string safe = sanitize_path_segment(name);
  return safe.empty() ? std::string("pipeline") : safe;
}

}  // namespace

std::filesystem::path baselines_dir(const std::filesystem::path& workspace, std::string_view pipeline) {
  return workspace / "state" / baseline_segment(pipeline) / "baselines";
}

std::filesystem::path baseline_profiles_path(const std::filesystem::path& workspace,
                                             std::string_view pipeline, std::string_view node) {
  return baselines_dir(workspace, pipeline) / (baseline_segment(node) + ".json");
}

std::filesystem::path baseline_observed_path(const std::filesystem::path& workspace,
                                             std::string_view pipeline, std::string_view node) {
  return baselines_dir(workspace, pipeline) / (baseline_segment(node) + ".observed.json");
}

std::vector<Json> load_accepted_profiles(const std::filesystem::path& workspace,
                                         std::string_view pipeline, std::string_view node) {
  const std::optional<Json> doc = read_json_file(baseline_profiles_path(workspace, pipeline, node));
  const Json* profiles = baseline_member(doc, "profiles");
  if (!profiles || !profiles->is_array()) return {};
  return std::vector<Json>(profiles->begin(), profiles->end());
}

std::optional<double> median_of_metric(const std::vector<Json>& profiles, std::string_view metric) {
  std::vector<double> values;
  // Profiles without a number for the metric are left out, not taken as 0, so `n` below can be
  // smaller than the number of profiles.
  for (const Json& p : profiles)
    if (auto v = metric_number(p, metric)) values.push_back(*v);
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  // For 10, 20, 30 the index is 3 / 2 = 1, giving 20; for 10, 11 the two middle values at 0 and 1
  // give 10.5.
  if (n % 2 == 1) return values[n / 2];
  return (values[n / 2 - 1] + values[n / 2]) * 0.5;
}

BaselineStatus baseline_node_status(const std::filesystem::path& workspace, std::string_view pipeline,
                                    std::string_view node) {
  const std::optional<Json> observed = read_json_file(baseline_observed_path(workspace, pipeline, node));
  const std::vector<Json> accepted = load_accepted_profiles(workspace, pipeline, node);
  BaselineStatus status;
  status.pipeline = std::string(pipeline);
  status.node = std::string(node);
  status.accepted = accepted.size();
  status.observedAt = baseline_text(observed, "at");
  status.observedStatus = baseline_text(observed, "status");
  // Without an observed profile `pending` keeps its default. The emptiness test must come first,
  // because back() on an empty vector is undefined. Only the newest accepted profile is compared,
  // so an observation equal to an older one is still pending.
  if (const Json* profile = baseline_member(observed, "profile"))
    status.pending = accepted.empty() ||
                     !json_values_equal(*profile, accepted.back(), JsonNumberEquality::ByValue);
  return status;
}

BaselineReport baseline_report(const std::filesystem::path& workspace, std::string_view pipeline,
                               std::string_view node) {
  BaselineReport report = baseline_node_status(workspace, pipeline, node);
  const std::vector<Json> accepted = load_accepted_profiles(workspace, pipeline, node);
  const std::optional<Json> observed = read_json_file(baseline_observed_path(workspace, pipeline, node));
  const Json* profile = baseline_member(observed, "profile");

  if (const Json* v = baseline_member(observed, "violations"); v && v->is_array()) {
    std::vector<std::string> lines;
    // The violations are taken all or none: a single entry that is not text drops the whole list,
    // so a report does not show part of it as if it were complete.
    bool all_text = true;
    for (const Json& line : *v) {
      if (!line.is_string()) {
        all_text = false;
        break;
      }
      lines.push_back(line.get<std::string>());
    }
    if (all_text) report.violations = std::move(lines);
  }

  // The set merges the keys of all profiles, so a metric that only one side knows still gets a
  // row, and it fixes the row order. A key whose values are not numbers gets a row without
  // figures.
  std::set<std::string> keys;
  for (const Json& p : accepted)
    if (p.is_object())
      for (auto it = p.begin(); it != p.end(); ++it) keys.insert(it.key());
  if (profile && profile->is_object())
    for (auto it = profile->begin(); it != profile->end(); ++it) keys.insert(it.key());

  for (const std::string& key : keys) {
    MetricView m;
    m.metric = key;
    m.baseline = median_of_metric(accepted, key);
    if (profile) m.observed = metric_number(*profile, key);
    // A median of 200 and an observed 250 give (250 - 200) / 200 * 100 = 25. The zero test avoids
    // a division by zero.
    if (m.baseline && m.observed && *m.baseline != 0)
      m.changePct = (*m.observed - *m.baseline) / *m.baseline * 100.0;
    report.metrics.push_back(std::move(m));
  }
  return report;
}

std::vector<BaselineStatus> list_baselines(const std::filesystem::path& workspace) {
  namespace fs = std::filesystem;
  std::vector<BaselineStatus> found;
  std::error_code ec;
  // The error_code overloads keep a missing or unreadable folder from throwing: the loop just ends
  // and what was found so far is kept.
  for (fs::directory_iterator it(workspace / "state", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pipeline = utf8_lossy(it->path().filename().string());
    std::error_code inner;
    for (fs::directory_iterator b(baselines_dir(workspace, pipeline), inner); !inner && b != end;
         b.increment(inner)) {
      const std::string name = utf8_lossy(b->path().filename().string());
      // An observed document also ends in ".json", so it needs the second test. Cutting 5
      // characters then turns "orders.json" into the node "orders".
      if (!name.ends_with(".json") || name.ends_with(".observed.json")) continue;
      found.push_back(baseline_node_status(workspace, pipeline, name.substr(0, name.size() - 5)));
    }
  }
  // Directory iteration has no defined order, so without the sort the listing could differ between
  // runs.
  std::sort(found.begin(), found.end(), [](const BaselineStatus& a, const BaselineStatus& b) {
    return std::tie(a.pipeline, a.node) < std::tie(b.pipeline, b.node);
  });
  return found;
}

std::string baseline_profiles_summary(const std::vector<Json>& profiles) {
  if (profiles.empty()) return "no accepted profiles";
  std::string out = fmt::format("{} accepted profile(s)", profiles.size());
  if (auto median = median_of_metric(profiles, "row_count"))
    out += ", median row_count " + plain_decimal(*median);
  return out;
}

}  // namespace sorbel
