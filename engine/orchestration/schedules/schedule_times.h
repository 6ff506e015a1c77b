#pragma once
// Fire times of cron schedules: a cron text and an optional IANA zone name turned into the
// next instant the schedule fires, with its exclusion calendar and the zone's daylight-saving
// changes applied. Zone rules come from the system's tzdata through the date library, behind
// the tz bridge (tz_bridge/), loaded by the first zone asked for; callers hold a zone as a
// handle.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/orchestration/schedules/cron_expression.h"
#include "engine/orchestration/schedules/schedule_store.h"

namespace sorbel {

// How many wall-clock candidates one search examines before it gives up.
inline constexpr int kMaxCronCandidates = 512;

// A resolved zone. A default one does UTC arithmetic; it stands in for the machine's own zone
// only when no zone rules can be read at all.
class ScheduleZone {
 public:
  ScheduleZone() = default;
  explicit ScheduleZone(const void* zone) : zone_(zone) {}
  // The tz bridge's handle of the zone (TzZone); null for the default one.
  const void* get() const { return zone_; }
  bool operator==(const ScheduleZone&) const = default;

 private:
  const void* zone_ = nullptr;
};

// One occurrence: its wall-clock time in the zone ("%Y-%m-%d %H:%M:%S") and its instant.
struct NextFire {
  std::string local;
  std::chrono::sys_seconds at;
  bool operator==(const NextFire&) const = default;
};

// The zone's IANA name ("Europe/Brussels", "Etc/UTC"); "UTC" for the default zone.
std::string time_zone_name(const ScheduleZone& zone);

// Nothing or a blank name: the machine's own zone. Otherwise the trimmed name must be one of
// the zone table's names, compared exactly; it is never used as a path. Error: "unknown time
// zone {}. Use an IANA name such as Europe/Brussels or America/New_York, or leave it unset to
// use the machine's own zone." Also the bridge's "tz support could not be loaded: {why}".
std::expected<ScheduleZone, std::string> parse_time_zone(std::optional<std::string_view> name);

// The expression of a cron text, or the refusal: "{} is not a 5, 6 or 7 field cron
// expression" or "cannot parse cron {}: {}" (the text as passed, the parser's message).
std::expected<CronExpression, std::string> parse_cron_text(std::string_view cron_text);

// The first occurrence strictly after `after` that exists in the zone and is not excluded;
// nothing when the expression names no later time. An ambiguous wall-clock time (clocks set
// back) fires once, at its earlier instant; a skipped one (clocks set forward) is passed over.
// Fails with the texts of parse_cron_text, or after examining kMaxCronCandidates candidates
// with "cron {} named no civil time that exists in this zone and is not excluded, within 512
// occurrences. ...".
std::expected<std::optional<NextFire>, std::string> next_schedule_times(
    std::string_view cron_text, const ScheduleZone& zone, const Exclusions& exclusions,
    std::chrono::sys_seconds after);
// The same with the expression already parsed from `cron_text` (walks that ask many times).
std::expected<std::optional<NextFire>, std::string> next_schedule_times(
    std::string_view cron_text, const CronExpression& expression, const ScheduleZone& zone,
    const Exclusions& exclusions, std::chrono::sys_seconds after);

// Why a local date is excluded ("excluded weekday {}", "excluded date {}"), or nothing.
// Entries that are not day names or dates exclude nothing.
std::optional<std::string> exclusion_reason(const Exclusions& exclusions,
                                            std::chrono::year_month_day local_date);

// What a schedule must pass before it is saved from user input, checked in this order: its
// time zone (parse_time_zone's text), its exclusions (validate_exclusions' text), its kind: a
// cron text must parse (parse_cron_text's texts), a file-watch path must not be blank ("Watch
// path is required"), an interval must be at least one second ("Interval must be at least 1
// second").
std::expected<void, std::string> check_schedule_input(const Schedule& schedule);

// The wall-clock time of an instant in the zone, "%Y-%m-%d %H:%M:%S".
std::string local_time_text(const ScheduleZone& zone, std::chrono::sys_seconds at);

}  // namespace sorbel
