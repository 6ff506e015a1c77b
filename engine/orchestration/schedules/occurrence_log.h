#pragma once
// The occurrence log `<workspace>/.sorbel/occurrences.ndjson`: one compact JSON line per
// decision the console scheduler took about one scheduled time of a cron schedule (fired or
// skipped). It only grows. The newest `scheduledFor` of a schedule marks how far that schedule
// has been decided; what its expression names after that and not after now is overdue, and the
// catch-up decision turns the overdue occurrences into skips and firings by the schedule's
// misfire policy and catch-up bounds.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/orchestration/schedules/schedule_store.h"
#include "engine/orchestration/schedules/schedule_times.h"

namespace sorbel {

enum class DecisionKind { Fired, Skipped, Excluded };

struct Decision {
  DecisionKind kind = DecisionKind::Fired;
  std::string reason;  // only for Skipped
  bool operator==(const Decision&) const = default;
};

inline constexpr std::string_view kMisfireSkipReason = "overdue, and this schedule's misfire policy is skip";
inline constexpr std::string_view kSupersededReason = "superseded by a newer overdue occurrence";

struct Occurrence {
  std::string occurrenceId;  // "occ-" and 16 lower-case hex digits
  std::string scheduleId;    // the scheduler's key: the schedule's pipeline_id
  std::string scheduledFor;  // RFC 3339, UTC, "+00:00", whole seconds
  std::string local;         // wall-clock time in the schedule's zone; may be empty
  std::optional<std::string> timezone;
  Decision decision;
  std::optional<std::string> runId;
  std::string decidedAt;  // RFC 3339, UTC, "+00:00"
  bool operator==(const Occurrence&) const = default;
};

std::filesystem::path occurrences_log_path(const std::filesystem::path& workspace);

// "occ-" and the first 16 hex digits of the SHA-256 over the length-prefixed key and time.
std::string occurrence_id(std::string_view schedule_key, std::string_view scheduled_for);

Occurrence build_occurrence(std::string_view schedule_key, const NextFire& occurrence,
                            const std::optional<std::string>& timezone, Decision decision,
                            std::optional<std::string> run_id, std::string decided_at);

// The compact JSON line of an occurrence (no line feed).
std::string occurrence_line(const Occurrence& occurrence);

// Appends one line, creating `.sorbel` when missing. Errors: the system's text when the folder
// cannot be made, "{log path}: {reason}" when the append fails.
std::expected<void, std::string> append_occurrence(const std::filesystem::path& workspace,
                                                   const Occurrence& occurrence);

// Every line of the text that reads as an occurrence, in order; other lines are passed over.
std::vector<Occurrence> read_occurrences(std::string_view text);

// The newest scheduled instant decided for each schedule key.
using DecidedOccurrences = std::unordered_map<std::string, std::chrono::sys_seconds>;
DecidedOccurrences latest_decided_occurrences(std::string_view log_text);
// The same for the workspace's log, read once. A missing or unreadable log is empty; a line
// that is not UTF-8 is passed over like any unreadable line; of a log larger than 64 MiB only
// the newest 64 MiB are read (decisions older than that are forgotten).
DecidedOccurrences load_latest_decided_occurrences(const std::filesystem::path& workspace);

struct CatchupRequest {
  std::string_view cron_text;
  const CronExpression* expression = nullptr;  // parsed from cron_text; parsed here when null
  ScheduleZone zone;
  Exclusions exclusions;
  MisfirePolicy policy = MisfirePolicy::Skip;
  Bounds bounds;
  UtcTime now;
  // Occurrences at or after this instant are left out: the pending on-time occurrence, which
  // the on-time path decides.
  std::optional<std::chrono::sys_seconds> before;
};

struct CatchupPlan {
  std::vector<std::pair<NextFire, std::string>> skipped;  // with the reason, oldest first
  std::vector<NextFire> to_fire;                           // oldest first
  bool empty() const { return skipped.empty() && to_fire.empty(); }
};

// Decides the overdue occurrences after `last_decided` (nothing to do without one): walks from
// the later of it and the cut-off (now minus maxCatchupAgeDays; a cut-off before 1970 is no
// cut-off) up to now, at most 4 × maxCatchupRuns + 1000 steps, keeps the newest
// maxCatchupRuns, and skips or fires them by the policy. Writes nothing. Error: the text of
// next_schedule_times.
std::expected<CatchupPlan, std::string> decide_catchup(const CatchupRequest& request,
                                                       std::optional<std::chrono::sys_seconds> last_decided);

}  // namespace sorbel
