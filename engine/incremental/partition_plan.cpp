/*
 * Turns a pipeline document's `partition` block and a date range into a backfill with one slice
 * per key or calendar window. The block is read into a definition, the definition is expanded into
 * planned partitions, and these become the slices of the backfill, which is returned without being
 * saved. Period arithmetic is done on local calendar dates and converted to instants through the
 * tz bridge, whose table is loaded once and shared by the whole process. Problems with the
 * document, the zone or the range come back as error texts, not exceptions.
 */
#include "engine/incremental/partition_plan.h"

#include <algorithm>

#include <unistd.h>

#include <cctype>
#include <exception>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/bridge_module.h"
#include "engine/base/files/file_text.h"
#include "engine/base/json/text.h"
#include "engine/doc/doc_reader.h"
#include "engine/orchestration/schedules/tz_bridge/tz_bridge.h"
#include "engine/incremental/backfill_store.h"
#include "engine/records/run_receipts.h"

namespace sorbel {

namespace fs = std::filesystem;
using std::chrono::seconds;
using std::chrono::sys_seconds;

namespace {

constexpr std::uint64_t kMaxPlannedWindows = 200000;
// Goes into the refusal message as it stands, so it has to change together with the number above
// it.
constexpr std::string_view kMaxPlannedWindowsText = "200,000";
constexpr std::size_t kMaxPartitionPipelineBytes = 64u * 1024 * 1024;

// The zone rules' bridge, null when it cannot be loaded. Asked once: a plan asks for a zone
// several times per window, and the loader keeps its first answer anyway.
const TzBridge* zone_rules_if_loaded() {
  // A failed load is remembered too: the pointer then stays null for the rest of the process and
  // each later zone lookup finds nothing. The static is initialised once even when several threads
  // arrive together.
  static const TzBridge* const rules = [] {
    auto loaded = bridge_table<TzBridge>("tz");
    return loaded ? *loaded : nullptr;
  }();
  return rules;
}

// A zone is used only once found, so code holding one may take the loaded bridge as given.
const TzBridge& zone_rules() { return *zone_rules_if_loaded(); }

// The zone of the name; null when it names none, or when the zone rules cannot be loaded.
TzZone find_zone(std::string_view name) {
  // Both reasons for a null zone look the same to the caller, so plan_partitions asks for the
  // bridge itself first in order to report them apart.
  const TzBridge* rules = zone_rules_if_loaded();
  return rules ? rules->locate_zone(std::string(name)) : nullptr;
}

// Puts a user's text in double quotes for an error message, with a backslash before quotes and
// backslashes: a"b becomes "a\"b".
std::string zone_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Returns a view into the caller's text, so the result must not outlive it. The casts matter
// because std::isspace is undefined for negative char values.
std::string_view trim(std::string_view t) {
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  return t;
}

// Local midnight of `d` in `zone`: the earlier instant when repeated, none when skipped.
std::optional<sys_seconds> local_midnight(TzZone zone, std::chrono::year_month_day d) {
  // An invalid date, such as one past the calendar's last year, is turned away before it is
  // converted to days.
  if (!d.ok()) return std::nullopt;
  std::chrono::local_seconds local{std::chrono::local_days(d).time_since_epoch()};
  const TzLocalInfo info = zone_rules().local_info(zone, local.time_since_epoch().count());
  switch (info.kind) {
    case TzLocalKind::Unique:
      // Local time minus the zone's offset gives the instant: midnight on 1 May at +02:00 is 22:00
      // UTC on 30 April.
      return sys_seconds{(local - seconds(info.first_offset)).time_since_epoch()};
    case TzLocalKind::Ambiguous:
      return sys_seconds{(local - seconds(info.first_offset)).time_since_epoch()};
    default:
      return std::nullopt;
  }
}

// Moves a date back to the first day of its period. Hour and day leave it alone, so for an hourly
// cadence period_start yields the midnight that opens the date.
std::chrono::year_month_day align(std::chrono::year_month_day d, Cadence c) {
  switch (c) {
    case Cadence::Week: {
      std::chrono::sys_days days(d);
      std::chrono::weekday wd(days);
      // Weekday subtraction wraps round to 0 to 6 days, so a Sunday goes back six days rather than
      // forward one: 2024-05-05 becomes 2024-04-29.
      return std::chrono::year_month_day(days - (wd - std::chrono::Monday));
    }
    case Cadence::Month: return d.year() / d.month() / std::chrono::day(1);
    case Cadence::Year: return d.year() / std::chrono::January / std::chrono::day(1);
    default: return d;
  }
}

std::chrono::local_seconds local_of(TzZone zone, sys_seconds t) {
  return std::chrono::local_seconds{seconds(zone_rules().to_local(zone, t.time_since_epoch().count()))};
}

seconds offset_at(TzZone zone, sys_seconds t) {
  return seconds(zone_rules().offset_at(zone, t.time_since_epoch().count()));
}

// The sign is taken off before dividing, so hours and minutes are both computed from a positive
// number: -12600 seconds gives "-03:30" with the colon and "-0330" without.
std::string offset_text(seconds off, bool colon) {
  long long s = off.count();
  char sign = s < 0 ? '-' : '+';
  if (s < 0) s = -s;
  return colon ? fmt::format("{}{:02}:{:02}", sign, s / 3600, (s % 3600) / 60)
               : fmt::format("{}{:02}{:02}", sign, s / 3600, (s % 3600) / 60);
}

// The minus sign is written apart because a width of four would count it as one of the digits:
// year -5 becomes "-0005", not "-005".
std::string year_text(int y) { return y < 0 ? fmt::format("-{:04}", -y) : fmt::format("{:04}", y); }

// Strict reader that the range flags and the partition keys share: exactly ten characters, digits
// and dashes in fixed places. The digit check comes before std::stoi, which would otherwise throw
// on letters, and the final ok() drops dates the calendar lacks, such as 2023-02-29.
std::optional<std::chrono::year_month_day> read_ymd(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
  int y = std::stoi(std::string(text.substr(0, 4)));
  unsigned m = static_cast<unsigned>(std::stoi(std::string(text.substr(5, 2))));
  unsigned d = static_cast<unsigned>(std::stoi(std::string(text.substr(8, 2))));
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

// A missing member gives the fallback, or none when the fallback is null. A member of another
// type, JSON null included, sets `bad`, which is never cleared here, so the caller must look at it
// before using the result.
std::optional<std::string> string_member(const Json& obj, const char* key, const char* fallback,
                                         bool& bad) {
  auto it = obj.find(key);
  if (it == obj.end()) return fallback ? std::optional<std::string>(fallback) : std::nullopt;
  if (!it->is_string()) {
    bad = true;
    return std::nullopt;
  }
  return it->get<std::string>();
}

// How many windows of `cadence` start from `first` to `last` (both included), counted on the
// calendar rather than by walking them, so a range far past the limit costs nothing to refuse.
std::uint64_t window_count(const ZonedTime& first, sys_seconds last, Cadence cadence) {
  // `last` is expected to be the start of a window, like `first`: the week and year divisions
  // below are exact only between two Mondays or two Januaries.
  if (last < first.instant) return 0;
  // Hour windows are counted in elapsed time, so a local day of 23 hours yields 23 windows and one
  // of 25 hours yields 25.
  if (cadence == Cadence::Hour)
    return static_cast<std::uint64_t>((last - first.instant).count() / 3600) + 1;
  TzZone zone = find_zone(first.zone);
  if (!zone) return 0;
  // Flooring to local dates keeps a change of offset inside the range out of the count: two
  // midnights 23 hours apart are still one day apart.
  const std::chrono::local_days a = std::chrono::floor<std::chrono::days>(local_of(zone, first.instant));
  const std::chrono::local_days b = std::chrono::floor<std::chrono::days>(local_of(zone, last));
  const long long days = (b - a).count();
  const std::chrono::year_month_day ya(a), yb(b);
  // The months are widened to signed numbers before subtracting, as the difference can be
  // negative: November 2023 to February 2024 is 12 + (2 - 11) = 3 months, hence 4 windows.
  const long long months = (static_cast<int>(yb.year()) - static_cast<int>(ya.year())) * 12LL +
                           (static_cast<long long>(static_cast<unsigned>(yb.month())) -
                            static_cast<long long>(static_cast<unsigned>(ya.month())));
  switch (cadence) {
    case Cadence::Day: return static_cast<std::uint64_t>(days) + 1;
    case Cadence::Week: return static_cast<std::uint64_t>(days / 7) + 1;
    case Cadence::Month: return static_cast<std::uint64_t>(months) + 1;
    default: return static_cast<std::uint64_t>(months / 12) + 1;
  }
}

}  // namespace

const char* cadence_name(Cadence c) {
  switch (c) {
    case Cadence::Hour: return "hour";
    case Cadence::Day: return "day";
    case Cadence::Week: return "week";
    case Cadence::Month: return "month";
    case Cadence::Year: return "year";
  }
  // Reached only by a value outside the enum; the switch has no default label, so compilers can
  // warn when a new cadence is left out.
  return "day";
}

// Compares with the words of cadence_name, so the two directions cannot drift apart. The match is
// exact: "Day" or " day" gives none.
std::optional<Cadence> cadence_from_name(std::string_view word) {
  for (Cadence c : {Cadence::Hour, Cadence::Day, Cadence::Week, Cadence::Month, Cadence::Year})
    if (word == cadence_name(c)) return c;
  return std::nullopt;
}

// deserialize_partition_def looks its members up by their own literals, so a member added there
// has to be added here as well; partition_block_keys follows from this list.
std::vector<std::string_view> partition_members(std::string_view type) {
  if (type == "time") return {"type", "cadence", "timezone", "parameterStart", "parameterEnd"};
  if (type == "static") return {"type", "keys", "parameter"};
  return {};
}

// There are three outcomes: an error text for a malformed block, an empty optional for a document
// that has none, and a definition. Callers must check both layers before using the value.
std::expected<std::optional<PartitionDef>, std::string> deserialize_partition_def(const Json& document) {
  if (!document.is_object()) return std::nullopt;
  auto it = document.find("partition");
  if (it == document.end() || it->is_null()) return std::nullopt;
  if (!it->is_object()) return std::unexpected(std::string("`partition` is not an object"));
  const Json& block = *it;
  auto type = block.find("type");
  if (type == block.end())
    return std::unexpected(std::string(
        "`partition` has no `type`: give \"type\": \"time\" with a `cadence`, or \"type\": \"static\" with `keys`"));
  if (!type->is_string() || (*type != "time" && *type != "static")) {
    return std::unexpected(fmt::format("`partition.type` {} is not one of: time, static",
                                       type->dump()));
  }
  bool bad = false;
  // Dereferencing the value is valid only because each call passes a non-null fallback, which
  // leaves `bad` as the only way to get none. Each caller returns at the first error, so a set
  // `bad` never reaches a later member.
  auto text_member = [&](const char* key, const char* fallback) -> std::expected<std::string, std::string> {
    auto value = string_member(block, key, fallback, bad);
    if (bad) return std::unexpected(fmt::format("`partition.{}` is not a text", key));
    return *value;
  };
  if (*type == "time") {
    std::string choices;
    for (Cadence c : {Cadence::Hour, Cadence::Day, Cadence::Week, Cadence::Month, Cadence::Year})
      choices += choices.empty() ? cadence_name(c) : std::string(", ") + cadence_name(c);
    auto c = block.find("cadence");
    std::optional<Cadence> cadence;
    if (c == block.end())
      return std::unexpected(fmt::format("`partition` of type \"time\" has no `cadence`: use one of: {}", choices));
    // A cadence that is not a string leaves the optional empty and so gets the same message as an
    // unknown word, with the value shown as JSON.
    if (c->is_string()) cadence = cadence_from_name(c->get<std::string>());
    if (!cadence) {
      return std::unexpected(fmt::format("`partition.cadence` {} is not one of: {}",
                                         c->dump(), choices));
    }
    TimePartition t;
    t.cadence = *cadence;
    auto zone = text_member("timezone", "UTC");
    if (!zone) return std::unexpected(zone.error());
    auto ps = text_member("parameterStart", "window_start");
    if (!ps) return std::unexpected(ps.error());
    auto pe = text_member("parameterEnd", "window_end");
    if (!pe) return std::unexpected(pe.error());
    // The zone name is kept unchecked; an unknown one is reported only when a range is planned.
    t.timezone = *zone;
    t.parameterStart = *ps;
    t.parameterEnd = *pe;
    return t;
  }
  auto k = block.find("keys");
  if (k == block.end())
    return std::unexpected(std::string("`partition` of type \"static\" has no `keys`: give a list of texts"));
  if (!k->is_array()) return std::unexpected(std::string("`partition.keys` is not a list of texts"));
  StaticPartition s;
  for (const auto& key : *k) {
    if (!key.is_string()) return std::unexpected(std::string("`partition.keys` is not a list of texts"));
    // Keys are kept exactly as written. Trimming, skipping blanks and dropping duplicates happen
    // in plan_partitions, and an empty list is accepted here.
    s.keys.push_back(key.get<std::string>());
  }
  auto p = text_member("parameter", "partition");
  if (!p) return std::unexpected(p.error());
  s.parameter = *p;
  return s;
}

// Surrounding whitespace is tolerated when reading, but the message quotes the value untrimmed, as
// the user typed it.
std::expected<std::chrono::year_month_day, std::string> parse_range_date(std::string_view value,
                                                                         std::string_view flag) {
  auto ymd = read_ymd(trim(value));
  if (!ymd) return std::unexpected(fmt::format("{} {} is not a date (YYYY-MM-DD)", flag, zone_quoted(value)));
  return *ymd;
}

std::optional<ZonedTime> period_start(std::chrono::year_month_day date, Cadence cadence,
                                      std::string_view zone_name) {
  TzZone zone = find_zone(zone_name);
  if (!zone) return std::nullopt;
  // Aligning comes before placing in the zone, so the whole period is named by its first day:
  // 2024-05-17 by month starts at local midnight of 2024-05-01.
  auto start = local_midnight(zone, align(date, cadence));
  if (!start) return std::nullopt;
  return ZonedTime{*start, std::string(zone_name)};
}

std::optional<ZonedTime> next_period_start(const ZonedTime& start, Cadence cadence) {
  TzZone zone = find_zone(start.zone);
  if (!zone) return std::nullopt;
  // Stepping by elapsed time gives both passes of a repeated local hour a window of their own and
  // steps over an hour the zone skips.
  if (cadence == Cadence::Hour) return ZonedTime{start.instant + seconds(3600), start.zone};
  // The date has to be the local one: a window opening at midnight in a +02:00 zone starts on the
  // previous day in UTC, and counting from there would land a day early.
  std::chrono::local_days day = std::chrono::floor<std::chrono::days>(local_of(zone, start.instant));
  std::chrono::year_month_day ymd(day);
  std::chrono::year_month_day next;
  switch (cadence) {
    case Cadence::Day: next = std::chrono::year_month_day(day + std::chrono::days(1)); break;
    // Adds seven days without realigning, so a weekly `start` must already be a Monday. Month and
    // year go back to day 1 by themselves.
    case Cadence::Week: next = std::chrono::year_month_day(day + std::chrono::days(7)); break;
    case Cadence::Month: {
      // Adding to a year_month carries into the year: 2024-12 becomes 2025-01.
      auto ym = std::chrono::year_month(ymd.year(), ymd.month()) + std::chrono::months(1);
      next = ym.year() / ym.month() / std::chrono::day(1);
      break;
    }
    default: next = (ymd.year() + std::chrono::years(1)) / std::chrono::January / std::chrono::day(1); break;
  }
  auto t = local_midnight(zone, next);
  if (!t) return std::nullopt;
  return ZonedTime{*t, start.zone};
}

std::string zoned_time_text(const ZonedTime& t) {
  TzZone zone = find_zone(t.zone);
  // With an unknown zone the instant is shown in UTC with "+00:00", so this function has no
  // failure to report.
  seconds off = zone ? offset_at(zone, t.instant) : seconds(0);
  std::chrono::local_seconds local{(t.instant + off).time_since_epoch()};
  auto day = std::chrono::floor<std::chrono::days>(local);
  std::chrono::year_month_day ymd(day);
  std::chrono::hh_mm_ss<seconds> tod(local - day);
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}{}", year_text(static_cast<int>(ymd.year())),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     tod.hours().count(), tod.minutes().count(), tod.seconds().count(),
                     offset_text(off, true));
}

// Works from the local date and time of the start, so a window opening at 22:00 UTC on 30 April in
// a +02:00 zone has the day key "2024-05-01". An unknown zone is treated as UTC.
std::string format_partition_key(const ZonedTime& start, Cadence cadence) {
  TzZone zone = find_zone(start.zone);
  seconds off = zone ? offset_at(zone, start.instant) : seconds(0);
  std::chrono::local_seconds local{(start.instant + off).time_since_epoch()};
  auto day = std::chrono::floor<std::chrono::days>(local);
  std::chrono::year_month_day ymd(day);
  const std::string y = year_text(static_cast<int>(ymd.year()));
  const unsigned m = static_cast<unsigned>(ymd.month());
  switch (cadence) {
    case Cadence::Hour: {
      auto hour = std::chrono::floor<std::chrono::hours>(local - day).count();
      std::string key = fmt::format("{}-{:02}-{:02}T{:02}", y, m, static_cast<unsigned>(ymd.day()), hour);
      if (zone) {
        std::chrono::local_seconds hour_start = day + std::chrono::hours(hour);
        // Without the offset, the two windows of a repeated hour would share one key. In
        // Europe/Berlin on 2024-10-27 they become "2024-10-27T02+0200" and "2024-10-27T02+0100".
        if (zone_rules().local_info(zone, hour_start.time_since_epoch().count()).kind == TzLocalKind::Ambiguous)
          key += offset_text(off, false);
      }
      return key;
    }
    case Cadence::Week: {
      std::chrono::year_month_day monday = align(ymd, Cadence::Week);
      return fmt::format("{}-{:02}-{:02}", year_text(static_cast<int>(monday.year())),
                         static_cast<unsigned>(monday.month()), static_cast<unsigned>(monday.day()));
    }
    case Cadence::Month: return fmt::format("{}-{:02}", y, m);
    case Cadence::Year: return y;
    default: return fmt::format("{}-{:02}-{:02}", y, m, static_cast<unsigned>(ymd.day()));
  }
}

// Reads the key as a calendar label and places it in UTC; the zone of the window it came from is
// not recovered, so the result is not the instant that window started at. "2024-05-01T07" gives
// 07:00 UTC.
std::optional<ZonedTime> parse_partition_key(std::string_view key, Cadence cadence) {
  std::optional<std::chrono::year_month_day> ymd;
  long long hours = 0;
  switch (cadence) {
    case Cadence::Hour: {
      auto t = key.find('T');
      if (t == std::string_view::npos) return std::nullopt;
      ymd = read_ymd(key.substr(0, t));
      std::string_view h = key.substr(t + 1);
      // The length limit is what turns away an hour key with an offset: "02+0200" has seven
      // characters. A single digit is accepted.
      if (h.empty() || h.size() > 2) return std::nullopt;
      for (char c : h)
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      hours = std::stoi(std::string(h));
      if (hours >= 24) return std::nullopt;
      break;
    }
    case Cadence::Day: ymd = read_ymd(key); break;
    case Cadence::Week:
      ymd = read_ymd(key);
      // Any day of the week is accepted and moved to its Monday, so "2024-05-05" names the week of
      // 2024-04-29.
      if (ymd) ymd = align(*ymd, Cadence::Week);
      break;
    // Completing the key to a full date lets the strict reader judge it: "2024-05" becomes
    // "2024-05-01", while "2024-5" comes out one character short and is refused.
    case Cadence::Month: ymd = read_ymd(std::string(key) + "-01"); break;
    case Cadence::Year: ymd = read_ymd(std::string(key) + "-01-01"); break;
  }
  if (!ymd) return std::nullopt;
  sys_seconds t{std::chrono::sys_days(*ymd).time_since_epoch()};
  return ZonedTime{t + std::chrono::hours(hours), "UTC"};
}

std::expected<std::vector<PlannedPartition>, std::string> plan_partitions(const PartitionDef& def,
                                                                          std::string_view from,
                                                                          std::string_view to) {
  std::vector<PlannedPartition> out;
  if (const auto* s = std::get_if<StaticPartition>(&def)) {
    // The first occurrence of a key decides its place, and comparison is made after trimming: "
    // a", "b", "a", "" plans a, then b. Dropping duplicates keeps one key from getting two slices.
    for (const auto& raw : s->keys) {
      std::string key(trim(raw));
      if (key.empty()) continue;
      bool seen = false;
      for (const auto& p : out) seen = seen || p.key == key;
      if (seen) continue;
      PlannedPartition p;
      p.key = key;
      p.params[s->parameter] = key;
      p.params["partition_key"] = key;
      out.push_back(std::move(p));
    }
    return out;
  }
  const auto& t = std::get<TimePartition>(def);
  // Asked before the zone lookup so that a bridge that failed to load is reported with its own
  // reason and not as an unknown timezone.
  if (auto rules = bridge_table<TzBridge>("tz"); !rules) return std::unexpected(rules.error().message());
  if (!find_zone(t.timezone)) return std::unexpected(fmt::format("unknown timezone {}", zone_quoted(t.timezone)));
  auto from_date = parse_range_date(from, "--from");
  if (!from_date) return std::unexpected(from_date.error());
  auto to_date_v = parse_range_date(to, "--to");
  if (!to_date_v) return std::unexpected(to_date_v.error());
  if (std::chrono::sys_days(*to_date_v) < std::chrono::sys_days(*from_date))
    return std::unexpected(fmt::format("--to {} is before --from {}", to, from));
  // The range is widened to whole periods at both ends: weekly from 2024-05-01 to 2024-05-09
  // starts at Monday 2024-04-29 and its last window starts on 2024-05-06, which makes two windows.
  auto first = period_start(*from_date, t.cadence, t.timezone);
  if (!first) return std::unexpected(fmt::format("cannot place {} in {}", from, t.timezone));
  sys_seconds last;
  if (t.cadence == Cadence::Hour) {
    std::chrono::year_month_day after(std::chrono::sys_days(*to_date_v) + std::chrono::days(1));
    if (!after.ok()) return std::unexpected(fmt::format("cannot place the day after {}", to));
    auto midnight = period_start(after, Cadence::Day, t.timezone);
    if (!midnight) return std::unexpected(fmt::format("cannot place {} in {}", to, t.timezone));
    // The last hourly window starts one hour before the midnight that ends the --to date. Going
    // back from the next midnight, not forward from this one, covers days of 23 or 25 hours.
    last = midnight->instant - seconds(3600);
  } else {
    auto p = period_start(*to_date_v, t.cadence, t.timezone);
    if (!p) return std::unexpected(fmt::format("cannot place {} in {}", to, t.timezone));
    last = p->instant;
  }
  // Refused whole rather than cut: a plan that stopped at the limit would leave the rest of the
  // range unloaded while reporting the windows it did list.
  const std::uint64_t windows = window_count(*first, last, t.cadence);
  if (windows > kMaxPlannedWindows) {
    return std::unexpected(fmt::format(
        "{} to {} spans {} {} windows, more than the {} one plan may hold; split the range into "
        "smaller ones",
        from, to, windows, cadence_name(t.cadence), kMaxPlannedWindowsText));
  }
  ZonedTime current = *first;
  while (current.instant <= last) {
    auto next = next_period_start(current, t.cadence);
    if (!next) return std::unexpected(std::string("cannot advance past this date"));
    // Start instants must strictly increase, or this loop would never pass `last` and the plan
    // would grow without end.
    if (next->instant <= current.instant) return std::unexpected(std::string("the cadence did not advance"));
    PlannedPartition p;
    p.key = format_partition_key(current, t.cadence);
    p.start = zoned_time_text(current);
    // A window ends at the very instant the next one starts, so consecutive windows leave neither
    // gap nor overlap.
    p.end = zoned_time_text(*next);
    p.params[t.parameterStart] = *p.start;
    p.params[t.parameterEnd] = *p.end;
    // Written after the two configured parameters, so it still holds the key if the block gives
    // one of them this same name.
    p.params["partition_key"] = p.key;
    out.push_back(std::move(p));
    current = *next;
  }
  return out;
}

// Only a name with both a stem and an extension is used: "jobs/orders.json" gives "orders", while
// a bare "orders" gives "pipeline".
std::string backfill_pipeline_name(const fs::path& pipeline_path) {
  std::string stem = pipeline_path.filename().has_extension() || !pipeline_path.filename().empty()
                         ? pipeline_path.stem().string()
                         : std::string();
  if (!pipeline_path.has_extension() || stem.empty()) return "pipeline";
  return stem;
}

std::expected<Backfill, std::string> create_partition_backfill(
    const fs::path& workspace, const std::string& pipeline_path, std::string_view from,
    std::string_view to, std::uint64_t max_concurrent, const std::optional<std::string>& occurrence) {
  auto text = read_utf8_text_file(pipeline_path, kMaxPartitionPipelineBytes);
  if (!text) return std::unexpected(fmt::format("{}: {}", pipeline_path, text.error().reason));
  // The byte order mark is removed first, so a file saved with one is parsed like any other.
  auto doc = parse_json_text(strip_bom(*text));
  if (!doc) return std::unexpected(fmt::format("{}: {}", pipeline_path, doc.error()));
  auto def = deserialize_partition_def(*doc);
  if (!def) return std::unexpected(fmt::format("{}: {}", pipeline_path, def.error()));
  if (!*def)
    return std::unexpected(
        fmt::format("{} declares no `partition`, so there is nothing to slice it by", pipeline_path));
  auto plan = plan_partitions(**def, from, to);
  if (!plan) return std::unexpected(plan.error());
  // A static block whose keys are all blank ends here, since planning it succeeds with nothing in
  // it.
  if (plan->empty()) return std::unexpected(std::string("that range produces no partitions"));
  return partition_backfill_from_plan(workspace, pipeline_path, std::move(*plan), max_concurrent,
                                      occurrence);
}

Backfill partition_backfill_from_plan(const fs::path& workspace, const std::string& pipeline_path,
                                      std::vector<PlannedPartition> plan,
                                      std::uint64_t max_concurrent,
                                      const std::optional<std::string>& occurrence) {
  const std::string name = backfill_pipeline_name(pipeline_path);
  // Read once before the loop, so all slices of one backfill carry the same release in their
  // occurrence.
  const std::optional<std::string> release = current_release_id(workspace);
  Backfill b;
  b.id = new_backfill_id(name);
  b.pipeline = name;
  b.pipelinePath = pipeline_path;
  b.createdAt = rfc3339_now();
  b.releaseId = release;
  // Zero is raised to one, so the stored limit always lets at least one slice run.
  b.maxConcurrent = max_concurrent == 0 ? 1 : max_concurrent;
  b.pid = static_cast<std::uint32_t>(::getpid());
  b.kind = BackfillKind::Partition;
  for (auto& p : plan) {
    PartitionRun s;
    s.key = p.key;
    // The window's start and end are not copied to the slice; they live on only as values in these
    // parameters.
    s.params = std::move(p.params);
    // Name, release and `occurrence` are the same for the whole plan, so the key alone sets its
    // slices apart here. That relies on the plan holding each key once.
    s.occurrence = digest_key_parts(name, p.key, release, occurrence);
    b.partitions.push_back(std::move(s));
  }
  return b;
}

// Merges both member lists without repeats: the five time members first, then "keys" and
// "parameter", with the shared "type" listed once. The views point at string literals and stay
// valid after the lists are gone.
std::vector<std::string_view> partition_block_keys() {
  std::vector<std::string_view> keys = partition_members("time");
  for (std::string_view k : partition_members("static"))
    if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
  return keys;
}

}  // namespace sorbel
