#pragma once
// The schedule check of freshness rules with `expectedAfterSchedule`: an asset is due once its
// producer's next cron fire time after the last write, plus the grace, has passed.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/orchestration/freshness/freshness_evaluation.h"

namespace sorbel {

// Where the schedule check says why it could not decide: one line per cause, each once.
using ScheduleCheckNotes = std::shared_ptr<std::vector<std::string>>;

// The check for one evaluation of `workspace`: the schedules are loaded on first use and kept
// for the evaluation. The first schedule (file order) of the producing pipeline decides:
// disabled is stale; not cron, an unknown zone, a cron text with no next time or a schedules
// file that does not load give no decision. The start is the write's time (now minus the grace
// when that does not read); the schedule's exclusions do not move the deadline. With `notes`,
// a schedules file that does not load ("sorbel: {file}: {why}; ...") and a schedule whose cron
// text or zone does not read ("sorbel: schedule '{id}' of pipeline {pipeline}: ...") are each
// noted once, since either leaves the assets they decide "unknown".
ProducerScheduleCheck producer_schedule_check(const std::filesystem::path& workspace,
                                              ScheduleCheckNotes notes = nullptr);

}  // namespace sorbel
