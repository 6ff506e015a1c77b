#pragma once
// The workspace's schedules, `<workspace>/schedules.json`: a JSON array of Schedule records
// (operational_forms.h), read whole and replaced whole. Unlike the other workspace files its keys are snake_case (the
// catch-up bounds inside keep camelCase) and its times end in "Z". Writers hold the store lock
// "schedules" from before loading until after saving.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/records/forms/operational_forms.h"

namespace sorbel {

// What a schedule naming a pipeline the workspace does not hold says, in the schedules view and
// when it comes to fire: "scheduled pipeline '{key}' has no pipeline file in the workspace; ...".
std::string missing_scheduled_pipeline_text(std::string_view key);

// The policy named exactly "skip", "latest" or "all".
std::optional<MisfirePolicy> parse_misfire_policy(std::string_view word);

std::filesystem::path schedules_path(const std::filesystem::path& workspace);

// Every key the reader takes in a schedule and in its kind, exclusions and catch-up bounds.
std::vector<std::string_view> schedule_record_keys();

// The stored schedules, in file order. A missing, empty or blank file is no schedules. Errors:
// the read error's own text, or "Parse schedules.json: {}" with the reader's message and its
// line and column.
std::expected<std::vector<Schedule>, std::string> load_schedules(const std::filesystem::path& workspace);

// The file's text: two-space indentation, no newline after the closing bracket, "[]" when
// empty, optional keys left out as the record says.
std::string schedules_text(const std::vector<Schedule>& schedules);

// Replaces the file through a new file and a rename, creating the workspace folder when
// missing. Error: the system's text.
std::expected<void, std::string> save_schedules(const std::filesystem::path& workspace,
                                                const std::vector<Schedule>& schedules);

// The outcome of a scheduled pipeline run, recorded under the store lock "schedules": reloads
// the file and sets the four last-run fields of every schedule whose pipeline_id is
// `pipeline_id`, then saves it. A file that cannot be read is left as it is (the error says
// why). Error: the lock's, the load's or the save's text.
struct ScheduleOutcome {
  UtcTime at;
  std::string status;
  std::uint64_t duration_ms = 0;
  std::optional<std::string> error;
};
std::expected<void, std::string> record_schedule_outcome(const std::filesystem::path& workspace,
                                                         std::string_view pipeline_id,
                                                         const ScheduleOutcome& outcome);

// Checks every weekday entry, then every date entry; the first bad one fails with "unknown
// weekday {}. Use an English day name such as sunday." or "unknown date {}. Use YYYY-MM-DD,
// e.g. 2026-12-25." (the entry quoted).
std::expected<void, std::string> validate_exclusions(const Exclusions& exclusions);

// Monday 0 to Sunday 6 for the trimmed, case-blind English day name or its three-letter form.
std::optional<int> parse_weekday(std::string_view text);

// The calendar date of trimmed "YYYY-MM-DD" text (four-digit year, two-digit month and day).
std::optional<std::chrono::year_month_day> parse_calendar_date(std::string_view text);

}  // namespace sorbel
