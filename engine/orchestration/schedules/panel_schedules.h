#pragma once
// `<workspace>/panel-schedules.json`: an older console's schedule file (pipeline name to
// {"cron" | "intervalMinutes", "enabled", "timezone", "exclude", "misfire", "catchup"}). The
// console imports it into schedules.json at every start and never writes it.

#include <filesystem>
#include <optional>
#include <string_view>

#include "engine/base/json/value.h"
#include "engine/records/forms/operational_forms.h"

namespace sorbel {

std::filesystem::path panel_schedules_path(const std::filesystem::path& workspace);

// The schedule a panel member describes ("panel-{name}", pipeline and name `pipeline`); none
// when it has neither a non-blank "cron" string nor a positive "intervalMinutes". Members that
// do not read fall back to their defaults (disabled, no zone, no exclusions, skip, 31 runs and
// 45 days).
std::optional<Schedule> panel_member_schedule(std::string_view pipeline, const Json& member);

// Appends the schedules of the panel file whose pipeline has none yet, under the store lock
// "schedules", and prints "sorbel-runner: imported schedules from {path} into schedules.json".
// A missing, unreadable, malformed or empty file is skipped without a word; a lock, load or
// save failure prints "sorbel-runner: could not import {path}: {reason}". Never fails.
void import_panel_schedules(const std::filesystem::path& workspace);

}  // namespace sorbel
