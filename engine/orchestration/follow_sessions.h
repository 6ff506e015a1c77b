#pragma once
// Follow sessions: one record per `follow` process under <workspace>/runs/follow/, telling
// operators which pipelines are being followed, by which process, and how the last pass
// ended. Only the owning process writes its record while it lives; a later follow marks the
// records of dead owners "interrupted".

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace sorbel {

struct FollowSession {
  std::string sessionId;
  std::string pipelineName;
  std::string pipelinePath;
  std::string startedAt;
  std::string state;  // "running", "stopped" or "interrupted"
  std::optional<std::uint32_t> pid;
  std::optional<std::string> lastPollAt;
  std::optional<std::string> lastEventAt;
  std::uint64_t pollCount = 0;
  std::uint64_t runCount = 0;
  std::optional<std::string> lastRunId;
  std::optional<std::string> lastError;
  bool operator==(const FollowSession&) const = default;
};

std::filesystem::path follow_sessions_dir(const std::filesystem::path& workspace);

// "follow-{slug}-{ms}": the name with every character other than an ASCII letter, digit or "_"
// turned into one "-" (a multi-byte character into one), and the start in Unix milliseconds.
std::string follow_session_id(std::string_view pipeline_name, std::uint64_t unix_ms);

// The record as its file holds it: pretty JSON (two spaces), optional keys only when present,
// no final line break.
std::string follow_session_text(const FollowSession& session);
// The record from a file's text: an object (keys in any order, unknown keys ignored, optional
// keys absent or null; a repeated key, a missing required key or a wrong type is refused) or
// an array of the twelve values in key order.
std::optional<FollowSession> parse_follow_session(std::string_view text);

// Creates the folder, writes ".{id}.tmp" there and renames it to "{id}.json". Error: the
// system's text naming the path.
std::expected<void, std::string> write_follow_session(const std::filesystem::path& workspace,
                                                      const FollowSession& session);
// state "stopped", no pid, saved; a failure is dropped.
void stop_follow_session(const std::filesystem::path& workspace, FollowSession& session);

// Marks every "running" record whose process is gone (or that names none) "interrupted" and
// drops its pid. Files that are not "*.json" or do not parse are left alone. Returns how many
// records were marked.
std::size_t sweep_follow_sessions(const std::filesystem::path& workspace);

}  // namespace sorbel
