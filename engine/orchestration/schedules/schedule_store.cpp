/*
 * Reads, checks and rewrites the workspace's schedule list. Loading runs nested readers over one
 * JsonTextReader, from the list through each schedule to its kind, exclusions and bounds; a bad
 * value throws JsonReadError, and load_schedules hands back an error text in place of a list. Each
 * reader switches on positions in a field table, so table and switch must change together.
 * save_schedules takes no lock itself: a caller that loads, edits and saves must hold the
 * "schedules" lock throughout, as record_schedule_outcome does.
 */
#include "engine/orchestration/schedules/schedule_store.h"

#include <array>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "engine/base/text.h"
#include "engine/doc/text_record_reader.h"
#include "engine/exec/run_records/store_lock.h"
#include "engine/orchestration/store_file.h"

namespace sorbel {

std::string missing_scheduled_pipeline_text(std::string_view key) {
  return fmt::format(
      "scheduled pipeline '{}' has no pipeline file in the workspace; it was probably renamed, moved or deleted", key);
}

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

using json_internal::FieldDef;
using json_internal::JsonReadError;
using json_internal::JsonTextReader;

// Far beyond any hand-kept schedule list; a larger file is refused instead of read.
constexpr std::size_t kMaxSchedulesBytes = 32u << 20;

// The order of the fields is a contract: read_schedule gets a field's position and switches on it,
// "id" being 0 and "next_run_at" 14. A field inserted in the middle shifts every later case, so
// add new ones at the end or renumber the switch.
struct ScheduleRules {
  static constexpr std::string_view kName = "Schedule";
  static constexpr std::array<FieldDef, 15> kFields{{{"id", true},
                                                     {"pipeline_id", true},
                                                     {"name", true},
                                                     {"enabled", false},
                                                     {"plan_id", false},
                                                     {"kind", true},
                                                     {"timezone", false},
                                                     {"exclude", false},
                                                     {"misfire", false},
                                                     {"catchup", false},
                                                     {"last_run_at", false},
                                                     {"last_run_status", false},
                                                     {"last_run_duration_ms", false},
                                                     {"last_run_error", false},
                                                     {"next_run_at", false}}};
};

// Only "type" is marked true, because which of the other keys is needed depends on it; read_kind
// makes that check itself.
struct KindRules {
  static constexpr std::string_view kName = "ScheduleKind";
  static constexpr std::array<FieldDef, 5> kFields{
      {{"type", true}, {"expr", false}, {"seconds", false}, {"path", false}, {"recursive", false}}};
};

// read_schedule takes position 0 as the weekdays and anything else as the dates, so a third field
// needs more than an entry here.
struct ExclusionsRules {
  static constexpr std::string_view kName = "Exclusions";
  static constexpr std::array<FieldDef, 2> kFields{{{"weekdays", false}, {"dates", false}}};
};

// Read by position like the exclusions: 0 is the run limit, 1 the age limit.
struct BoundsRules {
  static constexpr std::string_view kName = "Bounds";
  static constexpr std::array<FieldDef, 2> kFields{
      {{"maxCatchupRuns", true}, {"maxCatchupAgeDays", true}}};
};

// All 64 bits set, 18446744073709551615, so read_unsigned is given the full range of the type as
// its limit.
constexpr std::uint64_t kU64Max = ~std::uint64_t{0};

// The keys may come in any order, "expr" before "type" for instance, so the values are gathered
// first and the kind is built once the record is complete. A key belonging to another type is
// still read and must have the right JSON type, but is then dropped: an interval that also has an
// "expr" string loads as a plain interval.
ScheduleKind read_kind(JsonTextReader& r) {
  std::string type;
  std::optional<std::string> expr;
  std::optional<std::uint64_t> secs;
  std::optional<std::string> path;
  bool recursive = false;
  json_internal::read_record<KindRules>(r, [&](std::size_t i) {
    switch (i) {
      case 0: type = r.deserialize_str("a string"); break;
      case 1: expr = r.deserialize_str("a string"); break;
      case 2: secs = json_internal::read_unsigned(r, kU64Max, "u64"); break;
      case 3: path = r.deserialize_str("a string"); break;
      case 4: recursive = r.deserialize_bool("a boolean"); break;
    }
    // Checked as soon as the word is read, so the code after the record has only three types to
    // tell apart.
    if (i == 0 && type != "cron" && type != "interval" && type != "file_watch")
      throw JsonReadError{fmt::format(
          "unknown variant `{}`, expected one of `cron`, `interval`, `file_watch`", type)};
  });
  if (type == "cron") {
    if (!expr) throw JsonReadError{"missing field `expr`"};
    return CronKind{*expr};
  }
  if (type == "interval") {
    if (!secs) throw JsonReadError{"missing field `seconds`"};
    return IntervalKind{*secs};
  }
  // Neither cron nor interval, so this is file_watch; the callback has refused every other word.
  if (!path) throw JsonReadError{"missing field `path`"};
  return FileWatchKind{*path, recursive};
}

std::optional<UtcTime> read_opt_time(JsonTextReader& r) {
  auto text = json_internal::read_opt_str(r);
  if (!text) return std::nullopt;
  auto t = utc_time_from_text(*text);
  // Text that is not a time is an error, not an absent time, and makes the whole load fail.
  if (!t) throw JsonReadError{t.error()};
  return *t;
}

Schedule read_schedule(JsonTextReader& r) {
  // Fields the record leaves out keep the values a new Schedule starts with.
  Schedule s;
  json_internal::read_record<ScheduleRules>(r, [&](std::size_t i) {
    switch (i) {
      case 0: s.id = r.deserialize_str("a string"); break;
      case 1: s.pipeline_id = r.deserialize_str("a string"); break;
      case 2: s.name = r.deserialize_str("a string"); break;
      case 3: s.enabled = r.deserialize_bool("a boolean"); break;
      case 4: s.plan_id = json_internal::read_opt_str(r); break;
      case 5: s.kind = read_kind(r); break;
      case 6: s.timezone = json_internal::read_opt_str(r); break;
      case 7:
        json_internal::read_record<ExclusionsRules>(r, [&](std::size_t j) {
          (j == 0 ? s.exclude.weekdays : s.exclude.dates) = json_internal::read_strings(r);
        });
        break;
      case 8: {
        std::string word = r.deserialize_str("a string");
        auto policy = parse_misfire_policy(word);
        // An unknown word fails the load; it does not fall back to a default policy.
        if (!policy)
          throw JsonReadError{fmt::format("unknown variant `{}`, expected one of `skip`, `latest`, `all`", word)};
        s.misfire = *policy;
        break;
      }
      case 9:
        json_internal::read_record<BoundsRules>(r, [&](std::size_t j) {
          (j == 0 ? s.catchup.maxCatchupRuns : s.catchup.maxCatchupAgeDays) =
              json_internal::read_unsigned(r, kU64Max, "u64");
        });
        break;
      case 10: s.last_run_at = read_opt_time(r); break;
      case 11: s.last_run_status = json_internal::read_opt_str(r); break;
      case 12:
        // A null leaves the duration unset, so "no duration" stays distinct from 0 ms.
        if (!r.take_null()) s.last_run_duration_ms = json_internal::read_unsigned(r, kU64Max, "u64");
        break;
      case 13: s.last_run_error = json_internal::read_opt_str(r); break;
      case 14: s.next_run_at = read_opt_time(r); break;
    }
  });
  return s;
}

std::vector<Schedule> read_schedule_list(JsonTextReader& r) {
  std::vector<Schedule> out;
  // One bad schedule throws out of the loop, so the caller gets the whole list or an error, never
  // part of it.
  json_internal::read_seq(r, [&] { out.push_back(read_schedule(r)); });
  return out;
}

}  // namespace

// The match is exact, unlike parse_weekday: "Skip" or " all " gives none.
std::optional<MisfirePolicy> parse_misfire_policy(std::string_view word) {
  if (word == "skip") return MisfirePolicy::Skip;
  if (word == "latest") return MisfirePolicy::Latest;
  if (word == "all") return MisfirePolicy::All;
  return std::nullopt;
}

fs::path schedules_path(const fs::path& workspace) { return workspace / "schedules.json"; }

std::expected<std::vector<Schedule>, std::string> load_schedules(const fs::path& workspace) {
  auto text = read_store_text(schedules_path(workspace), kMaxSchedulesBytes);
  if (!text) return std::unexpected(text.error().reason);
  // No text to parse means no schedules, which lets a new workspace load without an error.
  if (!*text) return std::vector<Schedule>{};
  auto parsed = json_internal::read_whole_text<std::vector<Schedule>>(**text, read_schedule_list);
  if (!parsed) return std::unexpected("Parse schedules.json: " + parsed.error());
  return parsed;
}

std::string schedules_text(const std::vector<Schedule>& schedules) {
  Json list = Json::array();
  // The keys written come from schedule_to_value, those read from the tables above; a key renamed
  // in one must be renamed in the other, or saved values are not read back.
  for (const Schedule& s : schedules) list.push_back(schedule_to_value(s));
  return json_to_pretty(list);
}

std::expected<void, std::string> save_schedules(const fs::path& workspace,
                                                const std::vector<Schedule>& schedules) {
  return replace_store_file(schedules_path(workspace), schedules_text(schedules), /*sync=*/true);
}

std::expected<void, std::string> record_schedule_outcome(const fs::path& workspace, std::string_view pipeline_id,
                                                         const ScheduleOutcome& outcome) {
  // Taken before the load and held until the save returns, so a change made by another holder of
  // the lock is not overwritten with an older copy.
  auto lock = acquire_store_lock(workspace, "schedules");
  if (!lock) return std::unexpected(lock.error().message());
  auto schedules = load_schedules(workspace);
  if (!schedules) return std::unexpected(schedules.error());
  for (Schedule& s : *schedules) {
    // Matched by pipeline, not by schedule id: two schedules of one pipeline both get this
    // outcome. If none matches, the file is still rewritten and the call succeeds.
    if (s.pipeline_id != pipeline_id) continue;
    s.last_run_at = outcome.at;
    s.last_run_status = outcome.status;
    s.last_run_duration_ms = outcome.duration_ms;
    // Assigned even when the outcome has no error, which clears the error of an earlier run.
    s.last_run_error = outcome.error;
  }
  return save_schedules(workspace, *schedules);
}

std::optional<int> parse_weekday(std::string_view text) {
  // The position in the table is the result, so the order must stay Monday first. It differs from
  // the C encoding in std::chrono, where Sunday is 0.
  static constexpr std::array<std::array<std::string_view, 2>, 7> kDays{{{"monday", "mon"},
                                                                         {"tuesday", "tue"},
                                                                         {"wednesday", "wed"},
                                                                         {"thursday", "thu"},
                                                                         {"friday", "fri"},
                                                                         {"saturday", "sat"},
                                                                         {"sunday", "sun"}}};
  const std::string lower = ascii_lower(trim_view(text));
  // Only the full name or the three-letter form matches: " Sun " gives 6, "sund" gives none.
  for (std::size_t i = 0; i < kDays.size(); ++i)
    if (lower == kDays[i][0] || lower == kDays[i][1]) return static_cast<int>(i);
  return std::nullopt;
}

std::optional<year_month_day> parse_calendar_date(std::string_view text) {
  const std::string_view t = trim_view(text);
  // The length is tested first, which keeps the fixed positions below in range. "2026-1-5" has
  // eight characters and is refused for its missing zeros.
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
  auto y = fixed_digits_at(t, 0, 4);
  auto m = fixed_digits_at(t, 5, 2);
  auto d = fixed_digits_at(t, 8, 2);
  if (!y || !m || !d) return std::nullopt;
  year_month_day ymd{year{*y}, month{static_cast<unsigned>(*m)}, day{static_cast<unsigned>(*d)}};
  // Digits alone do not make a date: 2026-02-30 and month 13 are refused here, while 2028-02-29
  // passes because 2028 is a leap year.
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

// load_schedules does not call this; read_schedule takes the exclusion strings as they stand, so a
// loaded schedule may hold entries that parse_weekday or parse_calendar_date gives none for.
std::expected<void, std::string> validate_exclusions(const Exclusions& exclusions) {
  for (const std::string& w : exclusions.weekdays)
    if (!parse_weekday(w))
      return std::unexpected(fmt::format("unknown weekday {}. Use an English day name such as sunday.", debug_quoted(w)));
  for (const std::string& d : exclusions.dates)
    if (!parse_calendar_date(d))
      return std::unexpected(fmt::format("unknown date {}. Use YYYY-MM-DD, e.g. 2026-12-25.", debug_quoted(d)));
  return {};
}

std::vector<std::string_view> schedule_record_keys() {
  // Built from the tables the readers use, so a field added to one of them appears here without
  // another edit. A new nested record needs its own table added to the list below.
  std::vector<std::string_view> keys = json_internal::record_keys<ScheduleRules>();
  for (auto more : {json_internal::record_keys<KindRules>(), json_internal::record_keys<ExclusionsRules>(),
                    json_internal::record_keys<BoundsRules>()})
    keys.insert(keys.end(), more.begin(), more.end());
  return keys;
}

}  // namespace sorbel
