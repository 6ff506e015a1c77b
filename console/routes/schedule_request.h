#pragma once
// The console's one way to create or change a pipeline's cron or interval schedule in
// `schedules.json`: POST /api/schedules and the deploy route hand it a request body.

#include <expected>
#include <filesystem>
#include <string>

#include "engine/base/json/value.h"

namespace sorbel {

// Checks `body` ({"id", "enabled", "intervalMinutes", "cron", "planId", "timezone", "exclude",
// "intervalSeconds"}) and, under the store lock "schedules", updates the first cron or interval
// schedule whose pipeline_id is the body's "id" or appends "panel-{id}". Answers {"ok": true},
// or the text of the first check that failed ("missing id", the cron, zone or calendar refusal,
// "An enabled schedule needs a cron expression or an interval greater than zero") or "write
// schedules: {}" when the store could not be locked, read or written; on any error the file is
// as it was. Blocks on the store lock (at most its 5 s wait).
std::expected<Json, std::string> upsert_console_schedule(const std::filesystem::path& workspace,
                                                         const Json& body);

}  // namespace sorbel
