#pragma once
// Partitions of a pipeline: the document's `partition` block (calendar windows of a cadence in
// an IANA time zone, or a fixed list of keys), the plan of a date range, the partition backfill
// built from it, and the period arithmetic that sequences build their keys on. The zone rules
// come from the system's tzdata through the tz bridge (engine/orchestration/schedules/tz_bridge/).

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/records/forms/operational_forms.h"

namespace sorbel {

enum class Cadence { Hour, Day, Week, Month, Year };

// "hour", "day", "week", "month", "year".
const char* cadence_name(Cadence c);
std::optional<Cadence> cadence_from_name(std::string_view word);

struct TimePartition {
  Cadence cadence = Cadence::Day;
  std::string timezone = "UTC";
  std::string parameterStart = "window_start";
  std::string parameterEnd = "window_end";
};

struct StaticPartition {
  std::vector<std::string> keys;
  std::string parameter = "partition";
};

using PartitionDef = std::variant<TimePartition, StaticPartition>;

struct PlannedPartition {
  std::string key;
  std::optional<std::string> start;  // RFC 3339 in the zone's local time with its offset
  std::optional<std::string> end;
  std::map<std::string, std::string> params;
};

// An instant shown in a zone: the window starts of a time partition.
struct ZonedTime {
  std::chrono::sys_seconds instant;
  std::string zone;
};

// The `partition` member of a pipeline document; none when it is missing or null. A block that
// does not read as one of the two shapes is an error naming the member at fault and, for a
// closed set, its choices: "`partition.type` \"x\" is not one of: time, static", "`partition.cadence`
// \"fortnight\" is not one of: hour, day, week, month, year", "`partition.keys` is not a list of
// texts", "`partition.{member}` is not a text", "`partition` is not an object"; a block without
// `type`, a time block without `cadence` and a static block without `keys` name the key they
// lack. Members other than those of partition_members are ignored here.
std::expected<std::optional<PartitionDef>, std::string> deserialize_partition_def(const Json& document);

// The members a block of this type ("time" or "static") is read from, in a fixed order; empty
// for any other type.
std::vector<std::string_view> partition_members(std::string_view type);

// Every key deserialize_partition_def reads in the `partition` block.
std::vector<std::string_view> partition_block_keys();

// The slices of the range from..to (calendar dates YYYY-MM-DD, both inclusive); static keys
// ignore the range. A range of more than 200,000 windows is refused whole: "{from} to {to} spans
// {n} {cadence} windows, more than the 200,000 one plan may hold; split the range into smaller
// ones". Errors are the texts users see ("unknown timezone \"X\"", "--from \"x\" is not a date
// (YYYY-MM-DD)", ..., and for a time partition "tz support could not be loaded: {why}").
std::expected<std::vector<PlannedPartition>, std::string> plan_partitions(const PartitionDef& def,
                                                                          std::string_view from,
                                                                          std::string_view to);

// The trimmed value as a calendar date; "{flag} \"{value}\" is not a date (YYYY-MM-DD)".
std::expected<std::chrono::year_month_day, std::string> parse_range_date(std::string_view value,
                                                                         std::string_view flag);

// Local midnight of the date aligned to its period (week: its Monday; month: day 1; year:
// 1 January) in `zone`: the earlier instant when it occurs twice, none when the zone skips it
// or the zone is unknown.
std::optional<ZonedTime> period_start(std::chrono::year_month_day date, Cadence cadence,
                                      std::string_view zone);
// The start of the period after the one starting at `start`: hour is 3,600 elapsed seconds
// later; the others local midnight of the next day, week, month or year.
std::optional<ZonedTime> next_period_start(const ZonedTime& start, Cadence cadence);
// The key of the window starting at `start`, in its own zone ("%Y-%m-%dT%H", with "%z" added
// when the local hour occurs twice; "%Y-%m-%d"; the week's Monday; "%Y-%m"; "%Y").
std::string format_partition_key(const ZonedTime& start, Cadence cadence);
// The start (in UTC) of the period a key names; none for an unreadable key or an hour key
// that carries an offset.
std::optional<ZonedTime> parse_partition_key(std::string_view key, Cadence cadence);
// RFC 3339 in the zone's local time with its numeric offset ("+00:00", never "Z").
std::string zoned_time_text(const ZonedTime& t);

// Reads the pipeline file, plans from..to and builds the partition backfill (owned by this
// process, every slice requested); saves nothing.
std::expected<Backfill, std::string> create_partition_backfill(
    const std::filesystem::path& workspace, const std::string& pipeline_path,
    std::string_view from, std::string_view to, std::uint64_t max_concurrent,
    const std::optional<std::string>& occurrence);

// The partition backfill of a planned range of the pipeline file: owned by this process, every
// slice requested, its occurrence digested from the name, key, current release and `occurrence`.
// Saves nothing.
Backfill partition_backfill_from_plan(const std::filesystem::path& workspace,
                                      const std::string& pipeline_path,
                                      std::vector<PlannedPartition> plan,
                                      std::uint64_t max_concurrent,
                                      const std::optional<std::string>& occurrence);

// The pipeline's name for backfills: the file name without its extension, or "pipeline".
std::string backfill_pipeline_name(const std::filesystem::path& pipeline_path);

}  // namespace sorbel
