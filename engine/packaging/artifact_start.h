#pragma once
// The start-up of a self-contained build: a runner program whose file ends with an artifact
// trailer runs the one pipeline its payload carries, whatever its arguments say.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "engine/exec/engine_context.h"

namespace sorbel {

// Largest payload read: a payload is held in memory whole.
inline constexpr std::uint64_t kEmbeddedPayloadByteLimit = 4ull << 30;

// The payload of the program file at `program`: nothing when the file is an ordinary program
// (shorter than a trailer, no trailer, or a length that does not fit), else its bytes. Errors,
// each with the path and the system's reason: "open {}: {}", "stat {}: {}", "seek {}: {}",
// "read trailer {}: {}", "seek payload {}: {}", "read payload {}: {}" (also for a payload past
// kEmbeddedPayloadByteLimit).
std::expected<std::optional<std::string>, std::string> read_embedded_payload(const std::filesystem::path& program);

// What the engine cannot do alone: merging connection files needs the secrets library above it.
struct ArtifactRunHooks {
  ConnectionMerge merge_connections;
};

// Runs the pipeline of the extraction folder `folder` and prints its outcome; returns the exit
// code: 0 when the run's status is "ok", 1 when it ran to another status, 2 when it could not
// start (the reason printed as "sorbel-runner: {}"). Sets for the rest of the process:
// SORBEL_DUCKDB_BIN (folder/bin/duckdb, when the payload has it; that program alone gets
// folder/bin as its HOME, so that it finds the extensions packed under bin/.duckdb), the bridge
// folder (folder/lib/sorbel, when present), SORBEL_WORKSPACE (kept when set and not empty,
// else `folder`) and SORBEL_LOG_DIR (<workspace>/logs). Holds the pipeline's run lock until it
// returns.
int run_embedded_pipeline(const std::filesystem::path& folder, const ArtifactRunHooks& hooks);

// The first thing a runner does: nothing when its own program file is an ordinary program (or
// cannot be named), so the command line is read next; otherwise the exit code of the
// self-contained run (2, with "sorbel-runner: {}", when the payload cannot be read, checked or
// unpacked). Arguments are never looked at.
std::optional<int> start_embedded_artifact(const ArtifactRunHooks& hooks);

}  // namespace sorbel
