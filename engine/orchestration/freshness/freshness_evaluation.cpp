/*
 * Joins owner rules with last writes and gives each known asset a state. For each name,
 * evaluate_freshness finds the rule and the write, asks the schedule check when the rule wants it,
 * and otherwise falls back to freshness_by_limit, which reads limits through parse_duration_text.
 * The state set here is Unknown, Fresh or Stale from this one moment alone; staleSince stays empty
 * because nothing is remembered between calls.
 */
#include "engine/orchestration/freshness/freshness_evaluation.h"

#include <charconv>
#include <set>

#include <nlohmann/json.hpp>

#include "engine/base/text.h"
#include "engine/orchestration/freshness/freshness_schedule.h"
#include "engine/lineage/owners.h"

namespace sorbel {

Json asset_freshness_to_value(const AssetFreshness& e) {
  Json v = Json::object();
  v["asset"] = e.asset;
  v["state"] = freshness_state_name(e.state);
  if (e.owner) v["owner"] = *e.owner;
  if (!e.tags.empty()) v["tags"] = e.tags;
  if (e.lastWrittenAt) v["lastWrittenAt"] = *e.lastWrittenAt;
  if (e.ageSeconds) v["ageSeconds"] = *e.ageSeconds;
  if (e.maximumAge) v["maximumAge"] = *e.maximumAge;
  if (e.staleSince) v["staleSince"] = *e.staleSince;
  if (e.producer) v["producer"] = *e.producer;
  return v;
}

// For "15 m" the last character picks unit 60, the rest is trimmed to "15", and the result is 900.
// A last character that is a digit leaves the unit at one second.
std::optional<std::int64_t> parse_duration_text(std::string_view text) {
  const std::string lowered = ascii_lower(trim_view(text));
  std::string_view s = lowered;
  if (s.empty()) return std::nullopt;
  std::int64_t unit = 1;
  const char last = s.back();
  if (last < '0' || last > '9') {
    switch (last) {
      case 's': unit = 1; break;
      case 'm': unit = 60; break;
      case 'h': unit = 3600; break;
      case 'd': unit = 86400; break;
      default: return std::nullopt;
    }
    s.remove_suffix(1);
  }
  s = trim_view(s);
  // from_chars does not accept a leading plus, so one is dropped here; the next check refuses a
  // second sign, as in "+-5".
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '-' || s.front() == '+') return std::nullopt;
  std::int64_t n = 0;
  auto [end, err] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The end check refuses trailing text: for "1.5h" the parse stops at the point and yields
  // nothing.
  if (err != std::errc() || end != s.data() + s.size() || n < 0) return std::nullopt;
  // Tested by division before multiplying, because signed overflow would be undefined behaviour.
  if (n > INT64_MAX / unit) return std::nullopt;
  return n * unit;
}

FreshnessState freshness_by_limit(const std::optional<std::string>& maximum_age, bool age_known,
                                  std::int64_t age_seconds) {
  if (!maximum_age) return FreshnessState::Unknown;
  auto limit = parse_duration_text(*maximum_age);
  if (!limit) return FreshnessState::Unknown;
  // The limit itself still counts as fresh: with "1h", an age of 3600 is fresh and 3601 is stale.
  // A valid limit with no known age is stale, which is how an asset that was never written shows
  // up.
  return age_known && *limit >= age_seconds ? FreshnessState::Fresh : FreshnessState::Stale;
}

std::vector<AssetFreshness> evaluate_freshness(const std::filesystem::path& workspace,
                                               std::chrono::system_clock::time_point now,
                                               const FreshnessOptions& options) {
  const Owners owners = unwrap_owners_or_empty(load_owners(workspace));
  const std::vector<OwnerRule>& rules = owners.assets;
  const std::map<std::string, AssetWrite> writes = asset_last_writes(workspace);
  const ProducerScheduleCheck schedule_check =
      options.schedule_check ? options.schedule_check : producer_schedule_check(workspace);
  // The set removes duplicates between writes and rules and gives the output its sorted order.
  std::set<std::string> names;
  for (const auto& [asset, unused] : writes) names.insert(asset);
  for (const OwnerRule& rule : rules) {
    // A pattern with a star names no single asset, so it adds no entry of its own and applies only
    // to names found otherwise.
    if (rule.match.find('*') == std::string::npos) names.insert(rule.match);
  }
  const std::int64_t now_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();

  std::vector<AssetFreshness> out;
  out.reserve(names.size());
  for (const std::string& name : names) {
    AssetFreshness e;
    e.asset = name;
    const OwnerRule* rule = find_owner_rule(rules, name);
    auto write_it = writes.find(name);
    const AssetWrite* write = write_it == writes.end() ? nullptr : &write_it->second;
    std::optional<std::int64_t> age;
    if (write) {
      // A write time that does not read leaves the age empty, so a limit then makes the asset
      // stale although lastWrittenAt is still reported.
      if (auto at = parse_rfc3339_seconds(write->lastWrittenAt)) age = now_seconds - *at;
    }
    std::optional<FreshnessState> decided;
    // Without a write there is no producer to look up, so an asset never written is judged by
    // maximumAge alone.
    if (rule && rule->expectedAfterSchedule && write) {
      if (auto grace = parse_duration_text(*rule->expectedAfterSchedule))
        decided = schedule_check(write->pipelineId, *write, *grace, now);
    }
    // A schedule decision wins over maximumAge; the limit counts only when the schedule gave none.
    e.state = decided ? *decided
                      : freshness_by_limit(rule ? rule->maximumAge : std::nullopt, age.has_value(),
                                           age.value_or(0));
    if (rule) {
      e.owner = rule->owner;
      e.tags = rule->tags;
      e.maximumAge = rule->maximumAge;
    }
    if (write) {
      e.lastWrittenAt = write->lastWrittenAt;
      e.producer = write->pipelineId;
    }
    e.ageSeconds = age;
    out.push_back(std::move(e));
  }
  return out;
}

// The views point into the strings of `results`, which must outlive them and stay unchanged.
// Entries marked Recovered are not included.
std::vector<std::string_view> stale_asset_ids(const std::vector<AssetFreshness>& results) {
  std::vector<std::string_view> out;
  for (const AssetFreshness& r : results) {
    if (r.state == FreshnessState::Stale) out.push_back(r.asset);
  }
  return out;
}

}  // namespace sorbel
