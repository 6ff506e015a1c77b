#pragma once
// JSON forms of the operational records of a workspace: plans, schedules, backfills with their
// slices, work batch status and saved watermarks. Writers follow the rules of run_forms.h;
// readers accept objects or positional arrays, fill the documented defaults for missing
// members and fail with single texts ("missing field `{}`", "unknown variant `{}`, expected
// {}", ...). File readers add the file name to the text.

#include <chrono>
#include <filesystem>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/base/json/value.h"

namespace sorbel {

// A point in time in UTC, to the nanosecond.
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// --- plans -----------------------------------------------------------------------------------

struct Step {
  std::string name;
  std::vector<std::string> pipelines;  // pipeline ids
  std::optional<bool> continueOnFailure;
  bool operator==(const Step&) const = default;
};

// A group of pipelines run step by step (one entry of plans.json).
struct Plan {
  std::string id;
  std::string name;
  std::vector<Step> steps;
  bool stopOnFailure = true;
  bool operator==(const Plan&) const = default;
};

// --- schedules -------------------------------------------------------------------------------

struct CronKind {
  std::string expr;
  bool operator==(const CronKind&) const = default;
};
struct IntervalKind {
  std::uint64_t seconds = 0;
  bool operator==(const IntervalKind&) const = default;
};
struct FileWatchKind {
  std::string path;
  bool recursive = false;
  bool operator==(const FileWatchKind&) const = default;
};
// Tagged by "type": "cron", "interval" or "file_watch".
using ScheduleKind = std::variant<CronKind, IntervalKind, FileWatchKind>;

struct Exclusions {
  std::vector<std::string> weekdays;  // English day names
  std::vector<std::string> dates;     // YYYY-MM-DD
  bool operator==(const Exclusions&) const = default;
};

enum class MisfirePolicy { Skip, Latest, All };

struct Bounds {
  std::uint64_t maxCatchupRuns = 31;
  std::uint64_t maxCatchupAgeDays = 45;
  bool operator==(const Bounds&) const = default;
};

struct Schedule {
  std::string id;
  std::string pipeline_id;
  std::string name;
  bool enabled = true;
  std::optional<std::string> plan_id;
  ScheduleKind kind;
  std::optional<std::string> timezone;
  Exclusions exclude;
  MisfirePolicy misfire = MisfirePolicy::Skip;
  Bounds catchup;
  std::optional<UtcTime> last_run_at;
  std::optional<std::string> last_run_status;
  std::optional<std::uint64_t> last_run_duration_ms;
  std::optional<std::string> last_run_error;
  std::optional<UtcTime> next_run_at;
  bool operator==(const Schedule&) const = default;
};

// --- backfills -------------------------------------------------------------------------------

enum class BackfillKind { Partition, Chunk, Sequence };
enum class PartitionState { Requested, Running, Succeeded, Failed, Interrupted, Cancelled };

// The committed output of a slice.
struct SliceArtifact {
  std::string uri;
  std::string hash;
  std::uint64_t bytes = 0;
  std::optional<std::uint64_t> rows;
  bool operator==(const SliceArtifact&) const = default;
};

// One slice of a backfill.
struct PartitionRun {
  std::string key;
  PartitionState state = PartitionState::Requested;
  std::optional<std::string> runId;
  std::uint32_t attempts = 0;
  std::optional<std::string> error;
  std::optional<std::string> finishedAt;
  std::map<std::string, std::string> params;
  std::optional<std::string> occurrence;
  std::optional<std::string> predicate;
  std::optional<SliceArtifact> artifact;
  std::optional<std::string> requires_;  // JSON key "requires"
  std::optional<std::string> sourceUri;
  bool operator==(const PartitionRun&) const = default;
};

struct Backfill {
  std::string id;
  std::string pipeline;
  std::string pipelinePath;
  std::string createdAt;
  std::optional<std::string> releaseId;
  std::uint64_t maxConcurrent = 0;
  std::optional<std::uint32_t> pid;
  BackfillKind kind = BackfillKind::Partition;
  std::optional<std::string> chunkNode;
  std::optional<std::string> staging;
  std::optional<std::string> epoch;
  std::vector<PartitionRun> partitions;
  bool operator==(const Backfill&) const = default;
};

// --- work batches and watermarks ----------------------------------------------------------

struct BatchStatus {
  std::string id;
  std::uint64_t items = 0, done = 0, failed = 0, waiting = 0, dead = 0, pending = 0, running = 0;
  std::optional<std::string> lastActivity;
  std::uint64_t unreadable = 0;
  bool operator==(const BatchStatus&) const = default;
};

// The saved position of one node of a pipeline.
struct WatermarkEntry {
  std::string node_id;
  std::string kind;
  std::string value;  // one-line summary
  std::optional<std::string> value_type;
  bool editable = false;
  bool operator==(const WatermarkEntry&) const = default;
};

// --- names of the enumerations -------------------------------------------------------------

const char* misfire_policy_name(MisfirePolicy p);
const char* backfill_kind_name(BackfillKind k);
const char* partition_state_name(PartitionState s);

// --- times -----------------------------------------------------------------------------------

// RFC 3339 in UTC: "2024-05-01T08:30:00Z", with ".fff", ".ffffff" or ".fffffffff" before the Z
// when the time is not on a whole second (the shortest of the three that is exact).
std::string utc_time_to_text(UtcTime t);
// The same ending in "+00:00": the form of the workspace files other than schedules.json.
std::string utc_time_offset_text(UtcTime t);
// Reads an RFC 3339 date-time with any offset and converts it to UTC. Errors are the date
// reader's texts ("input is out of range", "premature end of input", ...).
std::expected<UtcTime, std::string> utc_time_from_text(std::string_view text);
// JSON null gives absent; a string is read by utc_time_from_text.
std::expected<std::optional<UtcTime>, std::string> optional_time_from_value(const Json& value);

// --- plans -----------------------------------------------------------------------------------

Json plan_to_value(const Plan& plan);
Json plans_to_value(const std::vector<Plan>& plans);
// The text of plans.json: the list indented by two spaces, no trailing newline.
std::string plans_to_json_pretty(const std::vector<Plan>& plans);
std::expected<Plan, std::string> plan_from_value(const Json& value);
std::expected<std::vector<Plan>, std::string> plans_from_value(const Json& value);
// Reads plans.json text: a JSON array of plans; a member given twice in a plan or step is
// refused ("duplicate field `{}`").
std::expected<std::vector<Plan>, std::string> plans_from_json(std::string_view text);
// Reads a plans file. A missing file reads as no plans; other failures name the file:
// "read {path}: {reason}" or "parse {path}: {error}".
std::expected<std::vector<Plan>, std::string> read_plans_file(const std::filesystem::path& path);

// Every key the reader takes in a plan of plans.json and in one of its steps.
std::vector<std::string_view> plan_record_keys();
// Replaces the file whole with the pretty text, through a temporary file beside it and a
// rename, so that a reader never sees a half-written list. Errors name the file.
std::expected<void, std::string> write_plans_file(const std::filesystem::path& path,
                                                  const std::vector<Plan>& plans);
Json step_to_value(const Step& step);
std::expected<Step, std::string> step_from_value(const Json& value);

// --- schedules -------------------------------------------------------------------------------

Json schedule_to_value(const Schedule& schedule);
std::expected<Schedule, std::string> schedule_from_value(const Json& value);
Json schedule_kind_to_value(const ScheduleKind& kind);
std::expected<ScheduleKind, std::string> schedule_kind_from_value(const Json& value);
Json misfire_to_value(MisfirePolicy policy);
std::expected<MisfirePolicy, std::string> misfire_from_value(const Json& value);
Json bounds_to_value(const Bounds& bounds);
std::expected<Bounds, std::string> bounds_from_value(const Json& value);
// Each list left out when empty.
Json exclusions_to_value(const Exclusions& exclusions);
std::expected<Exclusions, std::string> exclusions_from_value(const Json& value);

// --- backfills -------------------------------------------------------------------------------

Json backfill_to_value(const Backfill& backfill);
std::string backfill_to_json_pretty(const Backfill& backfill);
std::expected<Backfill, std::string> backfill_from_value(const Json& value);
// Reads the text of a backfill file; a member given twice in a record is refused.
std::expected<Backfill, std::string> backfill_from_json(std::string_view text);
Json partition_run_to_value(const PartitionRun& run);
std::expected<PartitionRun, std::string> partition_run_from_value(const Json& value);

// --- work batches and watermarks ----------------------------------------------------------

// `lastActivity` is written as null when absent.
Json batch_status_to_value(const BatchStatus& status);
std::expected<BatchStatus, std::string> batch_status_from_value(const Json& value);
Json watermark_entries_to_value(const std::vector<WatermarkEntry>& entries);
std::expected<std::vector<WatermarkEntry>, std::string> watermark_entries_from_value(
    const Json& value);

}  // namespace sorbel
