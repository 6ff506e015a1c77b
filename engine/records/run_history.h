#pragma once
// Run histories: <workspace>/runs/<pipeline>.json, the newest 50 finished runs of a pipeline,
// oldest first, node metrics only on the newest. Appending is run_recording.h's.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error.h"
#include "engine/exec/run_types.h"

namespace sorbel {

inline constexpr std::size_t kKeptHistoryEntries = 50;
// A history file longer than this reads as empty.
inline constexpr std::size_t kMaxHistoryFileBytes = 64u << 20;

struct NodeMetric {
  std::string node;
  std::optional<std::string> component;
  std::optional<std::uint64_t> durationMs;
  std::optional<std::uint64_t> rows;
  bool operator==(const NodeMetric&) const = default;
};

struct AssetTouch {
  std::string id;
  std::string direction;  // "read" or "write"
  std::optional<std::uint64_t> rows;
  bool operator==(const AssetTouch&) const = default;
};

struct RunRecord {
  std::optional<std::string> run_id;
  std::string at;  // RFC 3339 UTC, "+00:00"
  std::string status;  // "ok", "error", "cancelled"; "interrupted" from the sweep
  std::uint64_t duration_ms = 0;
  std::uint64_t rows = 0;  // summed over sink nodes
  std::uint64_t node_count = 0;
  std::string trigger;
  std::optional<std::string> error;
  bool unchanged = false;
  bool incomplete = false;
  std::optional<std::string> incomplete_reason;
  std::optional<std::string> category;
  std::vector<AssetTouch> assets;
  std::vector<NodeMetric> nodes;  // ascending node id
  bool operator==(const RunRecord&) const = default;
};

// The record of a finished run, made now; `run_id` is left for the caller to set. Asset
// touches are every touch of `pipeline` in the saved asset catalog (never built here; none
// when it is missing or unreadable), in catalog order, with the row count of the touching node
// in this run when it has one. Never fails.
RunRecord build_run_record(const std::filesystem::path& workspace, std::string_view pipeline,
                           const RunResult& result, std::string_view trigger);

// The longest run name, in bytes. The name is one component of the file names a run leaves
// (runs/<name>.json; the receipt "run-<trigger>-<name>-<unix ms>[-<n>].json"), which must stay
// within the 255 bytes a file name may take.
inline constexpr std::size_t kMaxRunNameBytes = 200;

// Refuses a pipeline name that cannot name a history file of its own: empty, "." or "..",
// holding "/", "\" or ":", or longer than kMaxRunNameBytes (Config, naming the name).
Result<void> check_run_history_name(std::string_view pipeline);

// <workspace>/runs/<pipeline>.json; the name is used as given (see check_run_history_name).
std::filesystem::path run_history_path(const std::filesystem::path& workspace,
                                       std::string_view pipeline);

// The history, oldest first; empty when the file is missing, unreadable or malformed.
std::vector<RunRecord> load_run_history(const std::filesystem::path& workspace,
                                        std::string_view pipeline);
// The history, oldest first, telling a broken file from a missing one: a missing file is the
// empty history; a file that cannot be read, passes kMaxHistoryFileBytes or does not parse as a
// history gives its reason. A writer must not replace a broken file unseen: its records would
// be lost without a word.
std::expected<std::vector<RunRecord>, std::string> read_run_history(
    const std::filesystem::path& workspace, std::string_view pipeline);

// What follows "<pipeline>.json" in the name of a history file set aside, before its random part.
inline constexpr std::string_view kUnreadableHistoryMarker = ".unreadable-";

// Renames the pipeline's history file to "<pipeline>.json.unreadable-<12 random characters>"
// beside it, never over an existing file, so that what it held stays for a person to look at
// while a new history starts; the name does not end in ".json", so nothing reads it as a
// history. Returns the new path. Error (Other): "cannot set {file} aside: {reason}".
Result<std::filesystem::path> set_aside_run_history(const std::filesystem::path& workspace,
                                                    std::string_view pipeline);
// Reads a history file's text: a JSON array of records, keys in any order, unknown keys
// skipped, a repeated key, a missing required key or a wrong type refused. Asset ids are read
// as the secrecy rule names them now (strip_credentials), so a history written while an id
// could carry a credential loses it when it is read and when it is next written.
std::expected<std::vector<RunRecord>, std::string> parse_run_history(std::string_view text);
// The file's text: the array indented by two spaces, keys in record order, absent optionals,
// false flags and empty lists left out, no newline at the end.
std::string run_history_text(const std::vector<RunRecord>& history);

}  // namespace sorbel
