#pragma once
// Saved positions of stateful stages (watermarks, offsets, snapshots, fingerprints). A stage
// never writes its state file itself: it hands the run a StatePiece, and the run writes every
// piece only after the whole run has succeeded, so a failed, cancelled or partial run never
// moves a saved position.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/error.h"

namespace sorbel {

// What the state file held when the stage read it, checked again just before the write.
enum class StateCheck {
  None,    // written whatever the file holds at commit time (model registry entries)
  Absent,  // no file (one there that was not readable as text is still there: never replaced)
  Text,    // the file held `expected_text`
};

// One state-file write handed from a stage to the run.
struct StatePiece {
  std::filesystem::path path;
  StateCheck expected = StateCheck::None;
  std::string expected_text;  // only for StateCheck::Text
  JsonValue document;         // a JSON object: the new state
};

// The check for a file as read_state_text returned it: Absent for none, Text otherwise.
void expect_state_text(StatePiece& piece, const std::optional<std::string>& text);

using PendingState = std::vector<StatePiece>;

// Appends the piece at the end of the list lent by the run. Never fails.
void push_pending_state(PendingState& pending, StatePiece piece);

// <SORBEL_WORKSPACE>/state/<pipeline>/<node id>.json, the pipeline name ("pipeline" when none
// is given) and the node id each made file-name safe; none when SORBEL_WORKSPACE is unset or
// empty. Read at every call.
std::optional<std::filesystem::path> connector_state_path(
    const std::optional<std::string>& pipeline_name, std::string_view node_id);

// The file's text; none when no path is given or the file cannot be read as (UTF-8) text.
std::optional<std::string> read_state_text(const std::optional<std::filesystem::path>& path);

// A state file is a small position record; one larger than this is not one of ours.
inline constexpr std::size_t kMaxStateFileBytes = 64u * 1024 * 1024;

// A state file as a stage reads it: its text (the piece's expected text) and its JSON object.
struct SavedStateFile {
  std::string text;
  JsonValue document;  // a JSON object
};

// The saved state of node `node_id` of the pipeline `pipeline_name` at `path`: none when no
// path is given or nothing is there; its text and object otherwise. A file that is there but
// cannot be used (not a regular file, unreadable, larger than kMaxStateFileBytes, not UTF-8, not
// a JSON object) is an error and never counts as no state: a stage that started over would load
// every row again, and its commit would replace the only record of where it was.
// Error: damaged_state_error.
Result<std::optional<SavedStateFile>> read_saved_state_file(
    const std::optional<std::filesystem::path>& path,
    const std::optional<std::string>& pipeline_name, std::string_view node_id);

// The most folders under <workspace>/state that state_kept_by_other_pipelines looks at.
inline constexpr std::size_t kMaxStateFoldersScanned = 1000;

// The other pipeline folders beside the one holding `path` (<workspace>/state/<pipeline>/
// <node>.json) that keep a file of the same name, by folder name in order; the first
// kMaxStateFoldersScanned entries of the state folder are looked at, no more. Never fails: a
// folder that cannot be listed counts as none.
std::vector<std::string> state_kept_by_other_pipelines(const std::filesystem::path& path);

// The warning for node `node_id`, which starts this run with no saved state at `path`, when
// other pipelines keep state for a node of the same id (a copied pipeline starts over under
// its own file stem): "{node}: no saved state for this pipeline, so this run started {node}
// from the beginning; pipeline {names} keeps state for a node {node} ({file}). If this pipeline
// is a copy of it, copy that file to {path} to carry its position over"; none when no other
// pipeline keeps one.
std::optional<std::string> state_elsewhere_warning(const std::filesystem::path& path, std::string_view node_id);

// The command that removes a node's saved state so that it starts over:
// "sorbel-runner backfill clear --name {pipeline} --node {node}", the pipeline as its state
// folder is named ("pipeline" when none is given), each word in single quotes when a shell
// would otherwise split or expand it.
std::string state_reset_command(const std::optional<std::string>& pipeline_name, std::string_view node_id);

// The error of a state file the stage cannot use, for `reason` ("it is not JSON", ...):
// Config "{node}: its saved state {path} is damaged ({reason}). The run stops rather than start
// {node} over and load its rows again; the file is left as it is. Repair it, or remove it to
// start the node over: {state_reset_command}".
EngineError damaged_state_error(const std::filesystem::path& path,
                                const std::optional<std::string>& pipeline_name,
                                std::string_view node_id, std::string_view reason);

// Writes every piece in list order: the concurrent-change check (a piece expecting no file
// finds none there, readable or not; a file that is there and cannot be read is never written
// over), the parent folder, the
// document as indented JSON into "<file>.json.tmp", then a rename over the state file. A
// failing piece is skipped and the others are still written (no rollback). Returns one text
// per failed piece, in list order; empty when everything was written. Runs on the caller's
// thread; state files are not locked, so a change between the check and the rename is not
// noticed.
std::vector<std::string> commit_pending_state(const PendingState& pending);

// The run error for a non-empty failure list: "the pipeline ran, but its state could not be
// recorded: ..." (or "{n} pieces of its state"); none for an empty list.
std::optional<std::string> state_commit_error(const std::vector<std::string>& failures);

}  // namespace sorbel
