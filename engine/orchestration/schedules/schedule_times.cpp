#include "engine/orchestration/schedules/schedule_times.h"

#include <algorithm>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "engine/base/bridge_module.h"
#include "engine/base/text.h"
#include "engine/context/process_env.h"
#include "engine/orchestration/schedules/tz_bridge/tz_bridge.h"

namespace sorbel {

using namespace std::chrono;

namespace {

using ZoneTable = std::map<std::string, TzZone, std::less<>>;

// The zone rules, or why their bridge cannot be loaded. A zone handle exists only once the
// bridge is loaded, so code holding one uses loaded_zone_rules().
std::expected<const TzBridge*, std::string> zone_rules() {
  auto rules = bridge_table<TzBridge>("tz");
  if (!rules) return std::unexpected(rules.error().message());
  return *rules;
}

const TzBridge& loaded_zone_rules() {
  static const TzBridge* const rules = *zone_rules();
  return *rules;
}

// Copies of the database under another layout, not zones of their own.
bool is_zone_alias_folder(std::string_view name) {
  return name.starts_with("posix/") || name.starts_with("right/") || name == "localtime" ||
         name == "posixrules";
}

// Every zone name of the system's tzdata (its link names are files of their own there), read once. Names are looked up here and
// nowhere else, so a name a user typed never reaches the file system.
// Only called with the bridge loaded.
const ZoneTable& zone_table() {
  static const ZoneTable table = [] {
    ZoneTable out;
    try {
      for (auto& [name, zone] : loaded_zone_rules().zones())
        if (!is_zone_alias_folder(name)) out.emplace(std::move(name), zone);
    } catch (const std::exception&) {
      // No readable tzdata: every name is unknown and the machine's zone does UTC arithmetic.
    }
    return out;
  }();
  return table;
}

// Only called with the bridge loaded.
TzZone machine_zone() {
  static const TzZone zone = []() -> TzZone {
    const ZoneTable& table = zone_table();
    // TZ names the zone of this process when it names one of the table ("Asia/Tokyo", or
    // ":Asia/Tokyo" as POSIX allows); a POSIX rule text ("CET-1CEST") or an unknown name leaves
    // the machine's zone, /etc/localtime, which the date library reads.
    if (auto tz = get_env_var("TZ")) {
      std::string_view name = trim_view(*tz);
      if (name.starts_with(':')) name.remove_prefix(1);
      if (auto it = table.find(name); it != table.end()) return it->second;
    }
    try {
      if (TzZone z = loaded_zone_rules().current_zone()) return z;
    } catch (const std::exception&) {
    }
    for (std::string_view name : {"Etc/UTC", "UTC"})
      if (auto it = table.find(name); it != table.end()) return it->second;
    return nullptr;
  }();
  return zone;
}

std::string wall_clock_text(local_seconds t) {
  const local_days day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> tod{t - day};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                     unsigned(ymd.month()), unsigned(ymd.day()), tod.hours().count(),
                     tod.minutes().count(), tod.seconds().count());
}

local_seconds to_local(const ScheduleZone& zone, sys_seconds at) {
  if (!zone.get()) return local_seconds{at.time_since_epoch()};
  return local_seconds{seconds{loaded_zone_rules().to_local(zone.get(), at.time_since_epoch().count())}};
}

// The instant of a wall-clock time: the earlier one when the time happens twice, nothing when
// it does not happen.
std::optional<sys_seconds> place_in_zone(const ScheduleZone& zone, local_seconds t) {
  if (!zone.get()) return sys_seconds{t.time_since_epoch()};
  const TzLocalInfo info = loaded_zone_rules().local_info(zone.get(), t.time_since_epoch().count());
  if (info.kind == TzLocalKind::Nonexistent) return std::nullopt;
  return sys_seconds{t.time_since_epoch() - seconds{info.first_offset}};
}

// The exclusion calendar read once per search: a mask of weekdays (bit c_encoding, Sunday 0)
// and the sorted dates. The same answers as exclusion_reason, without reparsing every entry for
// every candidate.
struct ExclusionFilter {
  unsigned weekdays = 0;
  std::vector<local_days> dates;

  explicit ExclusionFilter(const Exclusions& e) {
    for (const std::string& name : e.weekdays)
      if (auto d = parse_weekday(name)) weekdays |= 1u << ((*d + 1) % 7);
    for (const std::string& entry : e.dates)
      if (auto d = parse_calendar_date(entry)) dates.push_back(local_days{*d});
    std::sort(dates.begin(), dates.end());
  }
  bool excludes(local_days day) const {
    if ((weekdays >> weekday{day}.c_encoding()) & 1u) return true;
    return std::binary_search(dates.begin(), dates.end(), day);
  }
};

}  // namespace

std::expected<ScheduleZone, std::string> parse_time_zone(std::optional<std::string_view> name) {
  const std::string_view trimmed = name ? trim_view(*name) : std::string_view{};
  if (auto rules = zone_rules(); !rules) return std::unexpected(std::move(rules.error()));
  if (trimmed.empty()) return ScheduleZone(machine_zone());
  const ZoneTable& table = zone_table();
  if (auto it = table.find(trimmed); it != table.end()) return ScheduleZone(it->second);
  return std::unexpected(fmt::format(
      "unknown time zone {}. Use an IANA name such as Europe/Brussels or America/New_York, or "
      "leave it unset to use the machine's own zone.",
      trimmed));
}

std::expected<CronExpression, std::string> parse_cron_text(std::string_view cron_text) {
  auto normalized = normalize_cron_expr(cron_text);
  if (!normalized)
    return std::unexpected(fmt::format("{} is not a 5, 6 or 7 field cron expression", cron_text));
  auto parsed = CronExpression::parse(*normalized);
  if (!parsed) return std::unexpected(fmt::format("cannot parse cron {}: {}", cron_text, parsed.error()));
  return parsed;
}

std::expected<std::optional<NextFire>, std::string> next_schedule_times(
    std::string_view cron_text, const ScheduleZone& zone, const Exclusions& exclusions,
    sys_seconds after) {
  auto expression = parse_cron_text(cron_text);
  if (!expression) return std::unexpected(expression.error());
  return next_schedule_times(cron_text, *expression, zone, exclusions, after);
}

std::expected<std::optional<NextFire>, std::string> next_schedule_times(
    std::string_view cron_text, const CronExpression& expression, const ScheduleZone& zone,
    const Exclusions& exclusions, sys_seconds after) {
  const ExclusionFilter excluded(exclusions);
  try {
    local_seconds cursor = to_local(zone, after);
    for (int examined = 0;; ++examined) {
      if (examined == kMaxCronCandidates)
        return std::unexpected(fmt::format(
            "cron {} named no civil time that exists in this zone and is not excluded, within {} "
            "occurrences. An exclusion calendar that covers every day the expression names would "
            "look exactly like this.",
            cron_text, kMaxCronCandidates));
      auto candidate = expression.next_after(cursor);
      if (!candidate) return std::optional<NextFire>{};
      cursor = *candidate;
      if (excluded.excludes(floor<days>(*candidate))) continue;
      auto at = place_in_zone(zone, *candidate);
      if (!at) continue;
      // The wall-clock walk can meet an instant at or before `after` right behind a change of
      // clocks (the repeated hour); only later instants count.
      if (*at <= after) continue;
      return std::optional<NextFire>{NextFire{wall_clock_text(*candidate), *at}};
    }
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("cron {}: time zone rules could not be read: {}", cron_text, e.what()));
  }
}

std::optional<std::string> exclusion_reason(const Exclusions& exclusions, year_month_day local_date) {
  if (!exclusions.weekdays.empty()) {
    // parse_weekday counts from Monday; c_encoding from Sunday.
    const int monday_based = static_cast<int>((weekday{sys_days{local_date}}.c_encoding() + 6) % 7);
    for (const std::string& name : exclusions.weekdays) {
      auto day = parse_weekday(name);
      if (day && *day == monday_based) return fmt::format("excluded weekday {}", ascii_lower(trim_view(name)));
    }
  }
  for (const std::string& entry : exclusions.dates) {
    auto date = parse_calendar_date(entry);
    if (date && *date == local_date) return fmt::format("excluded date {}", trim_view(entry));
  }
  return std::nullopt;
}

std::expected<void, std::string> check_schedule_input(const Schedule& schedule) {
  auto zone = parse_time_zone(schedule.timezone ? std::optional<std::string_view>(*schedule.timezone) : std::nullopt);
  if (!zone) return std::unexpected(zone.error());
  if (auto ok = validate_exclusions(schedule.exclude); !ok) return ok;
  if (const auto* cron = std::get_if<CronKind>(&schedule.kind)) {
    if (auto parsed = parse_cron_text(cron->expr); !parsed) return std::unexpected(parsed.error());
  } else if (const auto* watch = std::get_if<FileWatchKind>(&schedule.kind)) {
    if (trim_view(watch->path).empty()) return std::unexpected(std::string("Watch path is required"));
  } else if (std::get<IntervalKind>(schedule.kind).seconds < 1) {
    return std::unexpected(std::string("Interval must be at least 1 second"));
  }
  return {};
}

std::string local_time_text(const ScheduleZone& zone, sys_seconds at) {
  try {
    return wall_clock_text(to_local(zone, at));
  } catch (const std::exception&) {
    return wall_clock_text(local_seconds{at.time_since_epoch()});
  }
}

std::string time_zone_name(const ScheduleZone& zone) {
  return zone.get() ? loaded_zone_rules().zone_name(zone.get()) : std::string("UTC");
}

}  // namespace sorbel
