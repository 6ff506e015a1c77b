#pragma once
// The materialization event log: <workspace>/.sorbel/materializations.ndjson, one compact JSON
// line per event that says a successful run committed data to assets. Subscriptions and
// freshness checks read it; receipt pruning spares the runs it names; retention rewrites it.

#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sorbel {

struct Event {
  std::string eventId;  // "mat-" and 16 lower-case hex digits
  std::string pipelineId;
  std::optional<std::string> runId;
  std::optional<std::string> releaseId;
  std::optional<std::string> partitionKey;
  std::string trigger;
  std::string committedAt;  // RFC 3339 UTC, "+00:00"
  std::vector<std::string> assets;
  bool operator==(const Event&) const = default;
};

// The workspace store lock that serialises every change of the log: appends take it, and a
// whole rewrite (retention's pruning) must hold it from reading the log until its rename, so
// that no line appended meanwhile is lost.
inline constexpr std::string_view kMaterializationLogStore = "materializations";

std::filesystem::path materializations_log_path(const std::filesystem::path& workspace);
std::filesystem::path pruned_marker_path(const std::filesystem::path& workspace);

// The event's compact JSON line without the newline; keys in field order, absent optionals
// left out.
std::expected<std::string, std::string> serialize_event_line(const Event& event);
// Reads one line; a missing required key, a repeated key or a wrong type is an error text.
// Asset ids are read as the secrecy rule names them now (strip_credentials).
std::expected<Event, std::string> parse_event_line(std::string_view line);

// Appends one event as one line in a single write, first ending a torn last line with a
// newline. Holds the store lock kMaterializationLogStore while it writes; when the lock cannot
// be had (5 seconds) nothing is written and the lock's error is returned. Errors name the log.
std::expected<void, std::string> append_materialization_event(
    const std::filesystem::path& workspace, const Event& event);
// Every readable event in file order; lines that do not read are skipped; an unreadable or
// missing log gives none. Takes no lock.
std::vector<Event> read_materialization_events(const std::filesystem::path& workspace);
// The trimmed prune marker; nothing when it is missing, unreadable or blank.
std::optional<std::string> read_pruned_marker(const std::filesystem::path& workspace);

// The run ids that events and deliveries name, sorted, without repeats. `delivery_run_ids` are
// the runId members of the delivery ledger's entries (see delivery_ledger_run_ids).
std::set<std::string> collect_referenced_run_ids(
    const std::vector<Event>& events, const std::vector<std::optional<std::string>>& delivery_run_ids);

// The runId of every delivery in <workspace>/.sorbel/deliveries.json (an object of delivery id
// to delivery); a missing, unreadable or malformed ledger gives none.
std::vector<std::optional<std::string>> delivery_ledger_run_ids(
    const std::filesystem::path& workspace);

}  // namespace sorbel
