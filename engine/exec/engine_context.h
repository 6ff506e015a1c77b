#pragma once
// The run handle every stage of a run receives.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/base/reach/stage_reach.h"
#include "engine/base/json/value.h"
#include "engine/context/engine_settings.h"
#include "engine/context/http/server.h"
#include "engine/doc/pipeline_doc.h"
#include "engine/error.h"
#include "engine/exec/run_types.h"

namespace sorbel {

// One recorded output of a node (a relation or a written file).
struct NodeOutput {
  std::string nodeId;
  std::optional<std::string> runId;
  std::string kind;  // "relation" or "artifact"
  std::string uri;
  std::string sha256;
  std::uint64_t bytes = 0;
  std::optional<std::uint64_t> rows;
  std::vector<std::string> columns;
  std::optional<std::string> cacheKey;
};

// The run's time limit, shared by a run and its sub-runs; `fired` is set only by the
// run entry's watchdog.
struct RunDeadline {
  // A limit longer than this cannot be represented as a moment on the steady clock: it means
  // no limit.
  static constexpr std::uint64_t kLongestWaitSeconds = 100ull * 365 * 24 * 3600;
  std::uint64_t seconds = 0;
  std::atomic<bool> fired{false};
};

template <class T>
struct Locked {
  std::mutex mu;
  T value;
};

// An accepted webhook request kept open until the run's outcome is known: the HTTP server
// layer's kept reply, which closes its connection without a reply when dropped. Move-only.
using HeldConnection = HttpKeptReply;

// Work a stage leaves for the end of the run, such as the acknowledgement of the messages it
// took off a queue: called once, after the run, with true when the whole run succeeded and
// false otherwise. A process that dies before the end never calls it, so what it would have
// confirmed stays unconfirmed. Move-only.
using RunEndAction = std::move_only_function<void(bool run_ok)>;

// Merges the connection files a document's nodes name into their properties. Supplied by the
// caller: the connection files (sealed values, the workspace key) live in the secrets library,
// which sits above the engine and links it.
using ConnectionMerge =
    std::function<Result<void>(const std::filesystem::path& workspace, PipelineDoc& doc)>;

struct WorkspaceConfinement;  // engine/context/workspace/workspace_confinement.h

// What the run entry, the run loop and every executor receive. Copies made with
// clone_engine_context share the cancel flag, variables, artifacts, node outputs, held
// connections and deadline, and own their own copies of everything else. Each shared record has
// its own lock; never hold two of them at once.
struct EngineContext {
  std::filesystem::path duckdb_bin;
  // The SORBEL_* settings, read from the environment when the handle is made.
  EngineSettings settings;
  std::optional<std::string> run_id;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<Locked<std::map<std::string, std::string>>> vars;
  std::shared_ptr<Locked<std::vector<ArtifactRef>>> component_artifacts;
  // Node id -> its latest recorded output.
  std::shared_ptr<Locked<std::map<std::string, NodeOutput>>> node_outputs;
  std::map<std::string, std::string> reused_outputs;  // relation -> Parquet file of an earlier run
  std::set<std::string> skipped_relations;
  // Absent unless the run entry installs a list; the webhook source then leaves its accepted
  // connections here for the entry to answer after the run.
  std::shared_ptr<Locked<std::vector<HeldConnection>>> held_connections;
  // Absent unless the run entry installs a list; a message source then leaves its
  // acknowledgements here for the entry to send (or drop) once the run's outcome is known.
  std::shared_ptr<Locked<std::vector<RunEndAction>>> run_end_actions;
  std::shared_ptr<RunDeadline> deadline;  // absent: no time limit
  // The caller's connection merge, applied to every sub-pipeline the run reads as it was to
  // the run's own document; absent: a sub-pipeline's nodes keep their references unmerged.
  ConnectionMerge merge_connections;
  bool capture_previews = true;
  bool no_state_commit = false;
  // Values the run took from the workspace's bundle secrets files, each with the placeholder
  // shown in its place ("${ENV:NAME}"): masked in every text the run shows, like the values of
  // secret-named properties.
  std::vector<std::pair<std::string, std::string>> bundle_secret_masks;
  // Set for work done on the word of someone below admin (analyses of SQL or of a pipeline that
  // is not run as deployed): every DuckDB program the work starts reads only these files and
  // writes only into its own private folder, and work that cannot be held to them, a source
  // read by running it, is refused. Absent: no limit.
  std::shared_ptr<const WorkspaceConfinement> confinement;
  // Set for a run on the word of someone below admin: every pipeline it starts as a
  // sub-pipeline must be a deployed one (engine/context/workspace/deployed_pipelines.h), and its
  // targets must lie inside the workspace and outside its pipelines folder (run_targets.h).
  bool below_admin = false;
  // The properties of this run's nodes that outside values filled (ResolvedParams::outside):
  // below admin a credential goes to no host one of them chose (reach_check.h). A child
  // pipeline has its own.
  OutsideFills outside_fills;
  // The file of the pipeline this handle runs, when it came from one: a sub-pipeline it names by
  // a relative reference is looked for beside it first (resolve_sub_pipeline_path).
  std::optional<std::filesystem::path> pipeline_file;
  // Files the parent run made in its private folder for this sub-run to write (the file it takes
  // rows back from): the engine's writes, which the target rules of run_targets.h leave alone.
  // Empty for a run that is no sub-run.
  std::vector<std::filesystem::path> engine_written_files;
  // Parquet files the parent wrote for this run with kept_parquet_copy_sql (the rows it passes,
  // the snapshot of parallel branches), by their path as SQL names them (forward slashes): a
  // stage that reads one with read_parquet('...') gets its columns back with their own types
  // (restore_kept_parquet_reads). Empty for a run that is no sub-run.
  std::vector<std::string> kept_parquet_inputs;

  bool cancelled() const { return cancel && cancel->load(); }
};

// A fresh handle with the defaults: no run id, cancel false, empty shared records,
// previews on, state commit on, and the settings read from the environment as it is now.
EngineContext new_run_handle(std::filesystem::path duckdb_bin);
// A copy that shares the run-wide records with `ctx` (see EngineContext).
EngineContext clone_engine_context(const EngineContext& ctx);
// Stores a run id; a blank text leaves the id absent.
void set_run_id(EngineContext& ctx, std::string_view run_id);
// Records (or replaces) the output of a node.
void record_node_output(const EngineContext& ctx, NodeOutput output);

// The record as JSON, keys in the order nodeId, runId, kind, uri, sha256, bytes, rows, columns,
// cacheKey; absent members and empty columns left out.
Json node_output_to_json(const NodeOutput& output);
// Reads a record written by node_output_to_json; absent optional keys read as absent or empty.
Result<NodeOutput> node_output_from_json(const Json& value);

}  // namespace sorbel
