#pragma once
// The workspace's schedules as the console shows them: one object per pipeline, keyed by the
// schedule's pipeline id, read by GET /api/schedules, the pipeline list and the scheduler.

#include <expected>
#include <filesystem>
#include <string>

#include "engine/base/json/value.h"

namespace sorbel {

// The cron and interval schedules of schedules.json, the first of each pipeline id in file
// order (file watches left out), each {"id", "enabled", "intervalSeconds", "intervalMinutes",
// "cron", "planId", "timezone", "exclude", "misfire", "catchup"}; members in file order. When
// the store cannot be read, its error is printed as "sorbel-runner: {}" on standard error and
// returned, so the operator sees it in the console's log as well as in the answer.
std::expected<JsonValue, std::string> schedule_view_json(const std::filesystem::path& workspace);

}  // namespace sorbel
