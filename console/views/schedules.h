#pragma once
// The workspace's schedules as the console shows them: one object per pipeline, keyed by the
// schedule's pipeline id, read by GET /api/schedules, the pipeline list and the scheduler.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "engine/base/json/value.h"

namespace sorbel {

// Why a schedule of the view does not fire as written, in the words the console's Save uses:
// a time zone parse_time_zone refuses, an exclude calendar that does not read or validate, a
// cron text parse_cron_text refuses, an enabled schedule with neither a cron nor an interval.
// None when it is sound.
std::optional<std::string> schedule_problem(const Json& schedule);

// The cron and interval schedules of schedules.json, the first of each pipeline id in file
// order (file watches left out), each {"id", "enabled", "intervalSeconds", "intervalMinutes",
// "cron", "planId", "timezone", "exclude", "misfire", "catchup"}; members in file order, and
// "problem" last for one that schedule_problem finds fault with. When
// the store cannot be read, its error is printed as "sorbel-runner: {}" on standard error and
// returned, so the operator sees it in the console's log as well as in the answer.
std::expected<JsonValue, std::string> schedule_view_json(const std::filesystem::path& workspace);

}  // namespace sorbel
