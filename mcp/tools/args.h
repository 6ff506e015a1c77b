#pragma once
// The shared ways tools read their arguments: optional strings and booleans, a pipeline given
// inline or by file, the DuckDB program, and the workspace / pipeline-name pair. Every helper
// that can fail returns the error text the tool hands to the agent unchanged.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/json/value.h"
#include "engine/doc/pipeline_doc.h"

namespace sorbel {
struct EngineContext;  // engine/exec/engine_context.h
}  // namespace sorbel

namespace sorbel::mcp {

// The value of `key` when `arguments` is an object holding a non-empty JSON string there;
// absent otherwise (missing, null, another type, ""). No trimming: "  " is present.
std::optional<std::string> string_arg(const Json& arguments, std::string_view key);

// The value of `key` when it is the literal true or false; `fallback` for anything else
// (missing, null, the string "false", the number 1).
bool bool_arg(const Json& arguments, std::string_view key, bool fallback);

// The JSON value of the file at `path` (at most kMaxPipelineBytes, a regular file, UTF-8, a
// leading byte-order mark dropped). Errors name the file as `shown`: "read {shown}: {reason}",
// "parse {shown}: {JSON reader's message}"; a protected file (protected_file_kind_anywhere: a
// workspace's .sorbel folder, secrets files, audit log, run records and saved state) is not
// read: "read {shown}: that path holds {what it holds}, which sorbel-mcp does not read".
std::expected<JsonValue, std::string> read_pipeline_json_file(const std::filesystem::path& path,
                                                              std::string_view shown);

// A pipeline as the arguments give it: the document (any JSON value) and its name.
struct LoadedPipeline {
  JsonValue document;
  std::string name;
};

// An object `pipeline` wins (its "name" when a string, else "pipeline") and `path` is then not
// looked at; else the file at `path` (used as written) as read_pipeline_json_file reads it; its
// name is the file's run name (pipeline_file_run_name: the file name without its last
// extension), as the runner and the console name the same file's runs. Errors: "read {path}: {reason}", "parse {path}: {reader's message}",
// "provide either 'pipeline' (object) or 'path' (string)".
std::expected<LoadedPipeline, std::string> load_pipeline_arg(const Json& arguments);

// The typed document; error "not a valid pipeline: {engine's message}".
std::expected<PipelineDoc, std::string> pipeline_doc_from_arg(const Json& document);

// The DuckDB program: the `duckdb` argument when something exists at that path; else
// SORBEL_DUCKDB_BIN when something exists at its value; else `duckdb` in the server's own
// folder; else the bare name "duckdb", found on PATH when started. A candidate that does not
// exist is passed over silently. Never fails.
std::filesystem::path find_duckdb_bin(const std::optional<std::string>& duckdb_arg);
// The same rule with the environment value and the server's folder given (for tests).
std::filesystem::path find_duckdb_bin_from(const std::optional<std::string>& duckdb_arg,
                                           const std::optional<std::string>& env_value,
                                           const std::optional<std::filesystem::path>& server_dir);

// The run handle of a tool that binds or reads the SQL or pipeline it is handed without running
// it (SQL checks, lineage, contracts, review's live checks): the DuckDB program of `duckdb`
// (find_duckdb_bin), confined to the ordinary files of the workspace the call works in
// (engine/context/workspace/workspace_confinement.h), as for anyone below admin: `workspace` (absolute,
// the tool's own reading of its `workspace` argument), else the folder holding `.sorbel` nearest
// at or above the working folder. Without either there is no workspace whose files are
// protected, and the handle is not confined. A source read by running it is refused as "...
// which the MCP server's checks do not do (run_pipeline runs it)". Walks the workspace.
EngineContext analysis_run_handle(const Json& arguments, const std::optional<std::filesystem::path>& workspace);

// Publishes `program` as SORBEL_DUCKDB_BIN for the engine code of this process and for the
// children it starts; it stays set for the server's life. The environment is process state that
// other threads may read at the same moment: call it only on the protocol loop's thread, before
// the tool starts any thread of its own (every thread a tool starts ends before it returns).
// A refusal by the system fails the call that asked ("cannot set SORBEL_DUCKDB_BIN: reason").
std::expected<void, std::string> set_duckdb_bin_env(const std::filesystem::path& program);

// The process's working folder moved to a workspace for as long as this lives, and moved back
// when it ends, so that a workspace run reads and writes its relative paths ("data/orders.csv",
// a relative sink) in the workspace whatever folder the MCP host started the server in. The
// working folder is process state: use it only on the protocol loop's thread, around a call
// that starts no thread outliving it.
class WorkingFolderScope {
 public:
  // Enters `folder`. Error: "workspace: cannot enter {folder}: {reason}".
  static std::expected<WorkingFolderScope, std::string> enter(const std::filesystem::path& folder);
  WorkingFolderScope(WorkingFolderScope&& other) noexcept;
  WorkingFolderScope& operator=(WorkingFolderScope&&) = delete;
  WorkingFolderScope(const WorkingFolderScope&) = delete;
  ~WorkingFolderScope();

 private:
  WorkingFolderScope() = default;
  std::optional<std::filesystem::path> previous_;
};

struct WorkspacePipeline {
  std::filesystem::path workspace;
  std::string pipeline_name;
};

// `workspace` and `pipelineName`, both required and non-empty, as written. Errors, in this
// order: "missing 'workspace'", "missing 'pipelineName'".
std::expected<WorkspacePipeline, std::string> workspace_pipeline_args(const Json& arguments);

// A new id for a workspace item the server creates: `prefix`, "_", this process's id, "_" and
// the next value of one counter shared by every caller in the process (starting at 1, atomic),
// so that two ids drawn by one server never collide. Thread-safe.
std::string generate_item_id(std::string_view prefix);

// The value of `key` when it is a non-negative JSON integer; absent for anything else (missing,
// negative, fractional such as 2.5, a string such as "8").
std::optional<std::uint64_t> unsigned_arg(const Json& arguments, std::string_view key);

// A name the tool joins to a folder (a pipeline name, a node id) must stay inside it: absent
// when `value` is plain; else "'{key}' must be a plain name (no '/', '\\', '.' or '..'), got
// {value quoted}" (also for a NUL character).
std::optional<std::string> plain_name_fault(std::string_view key, std::string_view value);

}  // namespace sorbel::mcp
