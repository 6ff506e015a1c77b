/*
 * Decides whether an asset is overdue by its producer's cron schedule. producer_schedule_check
 * returns a closure that finds the producer's schedule, computes the first fire time after the
 * last write and compares now with that time plus the grace. Copies of the closure share one
 * cached load of the schedules, kept without locking. An empty result hands the decision back to
 * the caller.
 */
#include "engine/orchestration/freshness/freshness_schedule.h"

#include <algorithm>
#include <memory>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "engine/orchestration/schedules/schedule_store.h"
#include "engine/orchestration/schedules/schedule_times.h"

namespace sorbel {

namespace {

// The search by full text keeps one line per cause even when many assets share a schedule; a null
// `notes` drops the text.
void note_once(const ScheduleCheckNotes& notes, std::string text) {
  if (!notes) return;
  if (std::find(notes->begin(), notes->end(), text) == notes->end()) notes->push_back(std::move(text));
}

}  // namespace

ProducerScheduleCheck producer_schedule_check(const std::filesystem::path& workspace,
                                              ScheduleCheckNotes notes) {
  // Loaded once for the evaluation; nothing when the file does not load.
  auto loaded = std::make_shared<std::optional<std::optional<std::vector<Schedule>>>>();
  return [workspace, loaded, notes](const std::string& producer, const AssetWrite& write,
                                    std::int64_t grace_seconds,
                                    std::chrono::system_clock::time_point now)
             -> std::optional<FreshnessState> {
    // The outer optional says whether loading was tried, the inner one whether it worked. A failed
    // load is stored as an engaged outer with an empty inner, so the file is not read again for
    // the next asset.
    if (!loaded->has_value()) {
      auto schedules = load_schedules(workspace);
      if (!schedules)
        note_once(notes, fmt::format("sorbel: {}: {}; assets whose rule waits for their producer's "
                                     "schedule are shown as unknown",
                                     schedules_path(workspace).string(), schedules.error()));
      *loaded = schedules ? std::optional<std::vector<Schedule>>(std::move(*schedules))
                          : std::nullopt;
    }
    if (!**loaded) return std::nullopt;
    const Schedule* schedule = nullptr;
    for (const Schedule& s : ***loaded)
      if (s.pipeline_id == producer) {
        schedule = &s;
        break;
      }
    if (!schedule) return std::nullopt;
    // Tested before the kind and the zone, so a disabled schedule gives stale even when neither
    // could be used.
    if (!schedule->enabled) return FreshnessState::Stale;
    const auto* cron = std::get_if<CronKind>(&schedule->kind);
    if (!cron) return std::nullopt;
    auto zone = parse_time_zone(schedule->timezone);
    if (!zone) {
      note_once(notes, fmt::format("sorbel: schedule '{}' of pipeline {} in {}: time zone '{}' is not known; "
                                   "the assets it writes are shown as unknown",
                                   schedule->id, schedule->pipeline_id, schedules_path(workspace).string(),
                                   schedule->timezone.value_or("")));
      return std::nullopt;
    }
    const auto now_seconds = std::chrono::floor<std::chrono::seconds>(now);
    // Saturating: a grace past the representable range pushes the deadline out of reach.
    constexpr std::int64_t kMaxGrace = std::int64_t{1} << 40;
    const std::chrono::seconds grace(grace_seconds < kMaxGrace ? grace_seconds : kMaxGrace);
    // Fallback start for a write time that does not read. Any fire time later than this start has
    // its deadline, fire time plus grace, later than now, so the outcome is then fresh.
    std::chrono::sys_seconds start = now_seconds - grace;
    if (auto written = parse_rfc3339_seconds(write.lastWrittenAt))
      start = std::chrono::sys_seconds(std::chrono::seconds(*written));
    auto next = next_schedule_times(cron->expr, *zone, Exclusions{}, start);
    if (!next) {
      note_once(notes, fmt::format("sorbel: schedule '{}' of pipeline {} in {}: {}; the assets it writes are "
                                   "shown as unknown",
                                   schedule->id, schedule->pipeline_id, schedules_path(workspace).string(),
                                   next.error()));
      return std::nullopt;
    }
    // The outer result carries an error, the inner optional a missing fire time. A missing one
    // gives no decision and adds no note.
    if (!*next) return std::nullopt;
    // The deadline itself still counts as fresh. With a write at 01:30, the next fire at 02:00 and
    // a grace of 900 seconds, 02:15:00 is fresh and 02:15:01 is stale.
    return now_seconds > (*next)->at + grace ? FreshnessState::Stale : FreshnessState::Fresh;
  };
}

}  // namespace sorbel
