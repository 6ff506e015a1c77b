#pragma once
// Everything a headless run does before its first stage: the pipeline file read and parsed,
// the workspace chosen, connections, vault and environment references (with secrets.env and
// secrets.enc, the workspace's unless named), parameters, context
// variables and date tokens filled in, the workspace and log folder published, the DuckDB
// program found and the run's context made.

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "engine/context/run_params.h"
#include "engine/doc/pipeline_doc.h"
#include "engine/error.h"
#include "engine/exec/engine_context.h"

namespace sorbel {

// What one headless run is asked to prepare.
struct RunRequest {
  std::filesystem::path pipeline;
  std::optional<std::filesystem::path> workspace;  // default: the pipeline file's folder
  std::optional<std::filesystem::path> duckdb;     // the `--duckdb` path, if given
  std::optional<std::filesystem::path> log_dir;    // default: <workspace>/logs
  std::optional<std::string> name;                 // default: the file's stem, else "pipeline"
  std::optional<std::string> target;               // a partial run up to this node
  std::map<std::string, std::string> params;
  std::string param_source = "--param";
  bool retry = false;  // the run id says "retry" instead of "manual"
  // The word the run id carries when it is neither "manual" nor "retry" (the MCP server's
  // "mcp"); absent: chosen by `retry`.
  std::optional<std::string> trigger;
  // The document itself, already read and parsed (a pipeline handed over inline): `pipeline` is
  // then not read and only names where the run came from (a path, or a word such as
  // "(inline)"), and `name` should be given.
  std::optional<PipelineDoc> document;
  // A run of the document alone: no workspace takes part. No connection files are merged, no
  // secrets file is read (environment placeholders come from the environment only), no context
  // variables are filled, and SORBEL_WORKSPACE and SORBEL_LOG_DIR are removed from the process
  // environment, so the run keeps no run log. `workspace` and `log_dir` are ignored.
  bool bare = false;
  // Previews of a whole run's results too (a partial run always captures them).
  bool capture_previews = false;
  // The plain secrets file read with secrets.enc; default: <workspace>/secrets.env. A
  // self-contained build looks beside its program file instead.
  std::optional<std::filesystem::path> secrets_env;
  // The folder whose secrets.enc is read; default: the workspace. A self-contained build reads
  // the one its payload carries, while its workspace is the folder it was started in.
  std::optional<std::filesystem::path> secrets_folder;
  // Absent: nodes keep their references unmerged. Applied to the pipeline and, through the
  // run's context, to every sub-pipeline it runs.
  ConnectionMerge merge_connections;
  // Receives each warning of the vault pass ("{name}: ...") as it happens; absent: dropped.
  std::function<void(const std::string&)> on_note;
  // A stop raised while the run is prepared (may be null): it kills a vault command at once.
  const std::atomic<bool>* cancel = nullptr;
  // The run is started on the word of someone below admin: only declared parameters are taken
  // (ParamAuthority::BelowAdmin), and the run's context carries the flag (EngineContext).
  bool below_admin = false;
};

// The workspace of a run of `pipeline`: `given` when there is one, else the pipeline's folder,
// and "." for a bare file name (an empty workspace reads as "none" elsewhere).
std::filesystem::path pipeline_workspace(const std::filesystem::path& pipeline,
                                         const std::optional<std::filesystem::path>& given);

// A run ready to start.
struct PreparedRun {
  PipelineDoc doc;
  EngineContext ctx;  // previews captured for a partial run or when asked; run id set
  std::filesystem::path pipeline;
  std::filesystem::path workspace;  // empty for a bare run
  std::string run_name;
  std::string run_id;
  std::string pipeline_hash;  // of the document as read, before anything was filled in
  ResolvedParams params;      // the parameter values and where each came from
};

// Prepares the run. Side effects: sets SORBEL_WORKSPACE and SORBEL_LOG_DIR in the process
// environment (the engine's settings and child jobs read them from there; a bare run removes
// both), before the context is made so that its settings see them. Errors carry the text the runner prints after
// "sorbel-runner: ": "pipeline file not found: {path}", "read {path}: {reason}",
// "parse {path}: {reason}", a connection or parameter error's message, a bundle secrets error
// ("secrets.enc present but SORBEL_BUNDLE_PASSPHRASE is not set", ...: see bundle_secrets.h), and
// "--duckdb path does not exist: {path}".
std::expected<PreparedRun, EngineError> prepare_run(const RunRequest& request);

}  // namespace sorbel
