#pragma once
// Whether each known asset of a workspace was written recently enough: the asset rules of
// owners.json joined with each asset's last write (run histories and materialization events)
// and, where a rule asks for it, with the schedule of the pipeline that wrote it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/orchestration/freshness/asset_freshness.h"

namespace sorbel {

// The evaluation of one asset.
struct AssetFreshness {
  std::string asset;
  FreshnessState state = FreshnessState::Unknown;
  std::optional<std::string> owner;
  std::vector<std::string> tags;
  std::optional<std::string> lastWrittenAt;
  std::optional<std::int64_t> ageSeconds;
  std::optional<std::string> maximumAge;
  std::optional<std::string> staleSince;
  std::optional<std::string> producer;
  bool operator==(const AssetFreshness&) const = default;
};

// Keys in declaration order; absent values left out, and `tags` when empty.
Json asset_freshness_to_value(const AssetFreshness& entry);

// Seconds of a duration text: trimmed, letters in either case, a whole number followed by
// nothing (seconds), "s", "m", "h" or "d", blanks allowed between number and unit ("15 m").
// Nothing for a negative or fractional number, another unit, or a value past 64 bits.
std::optional<std::int64_t> parse_duration_text(std::string_view text);

// Unknown without a valid limit; fresh when the age is known and at most the limit (a write
// dated after now included); stale otherwise.
FreshnessState freshness_by_limit(const std::optional<std::string>& maximum_age, bool age_known,
                                  std::int64_t age_seconds);

// The schedule check of a rule with `expectedAfterSchedule`: given the producing pipeline, its
// last write, the grace and now, fresh or stale when the producer's schedule decides, nothing
// when it cannot (no schedule, not a cron schedule, an unknown zone, no next fire time).
using ProducerScheduleCheck = std::function<std::optional<FreshnessState>(
    const std::string& producer, const AssetWrite& write, std::int64_t grace_seconds,
    std::chrono::system_clock::time_point now)>;

struct FreshnessOptions {
  // Empty: the workspace's schedules decide (`producer_schedule_check`).
  ProducerScheduleCheck schedule_check;
};

// One entry per known asset (every written asset and every rule pattern without "*", taken
// as a literal name), in ascending byte order of the name. A missing or broken owners.json
// means no rules. Never fails.
std::vector<AssetFreshness> evaluate_freshness(const std::filesystem::path& workspace,
                                               std::chrono::system_clock::time_point now,
                                               const FreshnessOptions& options = {});

// The ids of the stale entries, in order.
std::vector<std::string_view> stale_asset_ids(const std::vector<AssetFreshness>& results);

}  // namespace sorbel
