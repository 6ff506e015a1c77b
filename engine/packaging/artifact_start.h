#pragma once
// The start-up of a self-contained build: a runner program whose file ends with an artifact
// trailer runs the one pipeline its payload carries, in the folder it is started in (or the one
// --workspace names), never in the cache folder the payload is unpacked to.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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

// What a self-contained build takes from its command line: only where its workspace is.
struct ArtifactArgs {
  std::optional<std::filesystem::path> workspace;  // --workspace <dir>
  bool help = false;                               // -h, --help
};

// The arguments after the program name. Errors: "--workspace needs a folder" and, for anything
// else, "unknown argument {}: this program runs the pipeline built into it and takes only
// --workspace <dir>" (an argument it cannot honour is refused, not run past).
std::expected<ArtifactArgs, std::string> parse_artifact_args(std::span<const std::string> args);

// The usage text of a self-contained build called `program`.
std::string artifact_usage_text(std::string_view program);

// The workspace of a self-contained run, chosen as the runner chooses one: `given`
// (--workspace), else SORBEL_WORKSPACE when it is set and not empty, else the folder the program
// is started in; made absolute. The extraction folder is never the workspace: it is named after
// the payload, so a rebuilt program would lose its watermarks and run records, and write its
// ${workspace} outputs where nobody looks. Error: "workspace {} is not a folder".
std::expected<std::filesystem::path, std::string> artifact_workspace(
    const std::optional<std::filesystem::path>& given);

// Runs the pipeline of the extraction folder `folder` as a recorded run in `workspace` (run
// lock, receipt, history, logs, state and ${workspace} all there, as for `sorbel-runner
// --pipeline`) and prints its outcome; returns the exit code: 0 when the run's status is "ok",
// 1 when it ran to another status, 2 when it could not start (the reason printed as
// "sorbel-runner: {}"). From `folder` it takes only what the payload carries: the pipeline, the
// DuckDB program (SORBEL_DUCKDB_BIN; that program alone gets folder/bin as its HOME, so that it
// finds the extensions packed under bin/.duckdb), the bridge folder (folder/lib/sorbel) and
// secrets.enc; secrets.env is read beside the program file, else in the workspace. Sets
// SORBEL_WORKSPACE and SORBEL_LOG_DIR (<workspace>/logs) for the rest of the process. Nothing
// of the run is written into `folder`.
int run_embedded_pipeline(const std::filesystem::path& folder, const std::filesystem::path& workspace,
                          const ArtifactRunHooks& hooks);

// The first thing a runner does: nothing when its own program file is an ordinary program (or
// cannot be named), so the command line is read next; otherwise the exit code of the
// self-contained run. `args` are the arguments after the program name (parse_artifact_args):
// a usage error exits 2 before anything is unpacked, --help prints the usage and exits 0. A
// payload that cannot be read, checked or unpacked exits 2 with "sorbel-runner: {}".
std::optional<int> start_embedded_artifact(const ArtifactRunHooks& hooks, std::span<const std::string> args);

}  // namespace sorbel
