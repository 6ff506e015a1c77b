#pragma once
// Hand edits of a pipeline's saved state as the commands offer them: the `backfill
// list|set|clear` verbs, and the run command's watermark and snapshot options, which edit in
// command-line order and print as they go. Both find the state folder from the pipeline's file
// or an explicit name, by slightly different rules that scripts already rely on.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error.h"

namespace sorbel {

// One `backfill list|set|clear` command line, parsed.
struct SavedStateRequest {
  std::optional<std::string> verb;  // "list", "set" or "clear"
  std::optional<std::string> pipeline, workspace, name, node, value, type;
  std::optional<std::uint64_t> snapshot;
  // SORBEL_WORKSPACE as the caller read it: the workspace when neither --workspace nor
  // --pipeline gives one.
  std::optional<std::string> env_workspace;
  bool json = false;
};

// Runs the verb and returns its answer (JSON indented by two spaces, or text), ending in a line
// break. The workspace is --workspace, else the pipeline file's folder (an empty one meaning
// the current folder, though the answers show it as given), else `env_workspace`, else ".";
// the name is --name, else the pipeline file's stem. `set` takes --value (with --type; else
// the node's saved type, else VARCHAR) or --snapshot, and is checked before anything is
// written as check_saved_state_edit says. Errors, in this order of checks: "cannot read a
// pipeline name from that path", "need --pipeline (or --name) to know whose state to look at",
// "set needs --node", "give --value or --snapshot, not both", "set {node}: {error}", "set needs
// --value or --snapshot", "clear needs --node", "clear {node}: {error}", "unknown backfill verb
// {verb} - expected list, set or clear".
std::expected<std::string, std::string> run_saved_state_command(const SavedStateRequest& request);

// A hand-set watermark; without a type the node's saved type is kept (VARCHAR when none).
struct SavedValueEdit {
  std::string node, value;
  std::optional<std::string> sql_type;
};
struct SavedSnapshotEdit {
  std::string node;
  std::uint64_t snapshot_id = 0;
};

// The run command's saved-state options.
struct SavedStateEdits {
  std::optional<std::filesystem::path> workspace, pipeline;
  std::optional<std::filesystem::path> duckdb;  // the program that checks values (resolve_duckdb_bin)
  std::optional<std::string> name;
  std::vector<SavedValueEdit> values;
  std::vector<SavedSnapshotEdit> snapshots;
  std::vector<std::string> clears;
  bool list = false;
};

// Applies the edits in command-line order (values, snapshots, clears), handing `print` one line
// per edit done, then lists the saved state when asked. Each value and snapshot is checked as
// check_saved_state_edit says before it is written. The workspace is the given one, else the
// pipeline file's folder, else "."; the name the given one, else the file's stem. The first
// failing edit ends it with "set watermark {node}: {error}", "set snapshot {node}: {error}" or
// "clear watermark {node}: {error}"; earlier edits stay written. Without a name or pipeline:
// "need --name or --pipeline to resolve the state folder", before anything is done.
std::expected<void, std::string> apply_saved_state_edits(
    const SavedStateEdits& edits, const std::function<void(std::string_view)>& print);

enum class SavedStateKind { Watermark, Snapshot };

// What a hand edit is checked against: the pipeline it belongs to (when known), where its state
// lives, and the DuckDB program that reads values.
struct SavedStateEditTarget {
  std::optional<std::filesystem::path> pipeline;
  std::filesystem::path workspace;
  std::string name;
  std::optional<std::filesystem::path> duckdb;
};

// Checks one hand edit before it is written and returns the SQL type a watermark is saved
// with (empty for a snapshot): the given type, else the node's saved type, else VARCHAR (the
// workspace policy's permission is the writer's check). With a pipeline, the node must be
// one of its nodes that keeps state of that kind (xf.incremental for a watermark,
// src.ducklake.changes or xf.ducklake.cdc for a snapshot); without one, the node must already
// have saved state of that kind, since nothing else can tell a misspelt node from a real one.
// A watermark's value must be one DuckDB reads as its type (CAST), which is how the next run
// compares it. Errors (Config unless DuckDB cannot be run) name the node, the pipeline or the
// state folder, and the value and type.
Result<std::string> check_saved_state_edit(const SavedStateEditTarget& target, SavedStateKind kind,
                                           std::string_view node, const std::optional<std::string>& value,
                                           const std::optional<std::string>& type);

}  // namespace sorbel
