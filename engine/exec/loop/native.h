#pragma once
// The fixed table of native stage kinds: which executor runs a stage that is not plain SQL,
// and which of the run's values it receives.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error.h"
#include "engine/readers/upsert_keys.h"
#include "engine/exec/engine_context.h"
#include "engine/exec/run_types.h"
#include "engine/plan/plan_stage.h"
#include "engine/state/state_piece.h"

namespace sorbel {

// The argument pattern of an executor: which run values it receives besides the run handle,
// the run database and its settings.
enum class NativeArgs {
  A,        // context, run database, settings
  B,        // + secrets text
  BRel,     // + secrets text, relation name
  BArt,     // + secrets text, artifact list
  C,        // + pipeline name, pending state list
  CArt,     // + pipeline name, pending state list, artifact list
  BC,       // + secrets text, pipeline name, pending state list
  D,        // + pipeline name (row checkpoints)
  E,        // + pending state list
  F,        // DuckDB program path instead of the context
  G,        // settings only
  Control,  // a control step: the loop's own arm runs before the stage's SQL
  Glue,     // an executor with run-loop work around the call
};

// What the run lends an Oracle source that feeds a single plain Parquet sink: the executor
// writes the sink's file itself and sets `written`; the run then skips the sink's own write.
struct ParquetSinkShortcut {
  std::string path;
  bool written = false;
  std::optional<std::string> compression;  // "ZSTD" when absent
};

// The run values lent to one executor call. Collections are present only for the patterns
// that take them, so no executor can add state or artifacts it was not meant to.
// The batch a sink delivers while the run holds a pending batch (engine/state/pending_batch.h):
// a sink kind with a batch ledger writes it beside its rows, in the same transaction, so that a
// later run can ask whether it landed.
struct SinkBatch {
  std::string pipeline;  // the pipeline as the run names it ("pipeline" when none is given)
  std::string node;
  std::string id;    // the run's id
  std::string mark;  // the marks the batch brings, as JSON text
};

struct NativeCall {
  const EngineContext& ctx;
  const std::string& database;
  std::string_view secrets_sql;  // B patterns; empty otherwise
  const PlanStage& stage;
  const JsonValue& settings;
  std::string_view relation;                        // the stage's relation (node id)
  const std::optional<std::string>* pipeline_name;  // C and D patterns; null otherwise
  PendingState* pending;                            // C and E patterns; null otherwise
  std::vector<ArtifactRef>* artifacts;              // the *-art patterns; null otherwise
  std::string_view workspace = {};                  // ext.*: SORBEL_WORKSPACE, else "."
  std::string_view run_id = {};                     // ext.*: the handle's run id, else empty
  ParquetSinkShortcut* handoff = nullptr;          // src.oracle with a hand-off entry
  // What a stop leaves of the stage's work, for an executor that knows (its write is applied
  // whole or not at all: "nothing was stored at s3://..."; a broker sink: how many rows the
  // server confirmed, note_stopped_delivery). The run's record of a stopped stage says it in
  // place of "what it wrote may be partial". Null: nobody reads it.
  std::string* stop_note = nullptr;
  // For a stage that writes other stages' rows too (the commit of a publish group): the node
  // whose input or table a failure of its write comes from, when the executor knows it, so that
  // the run reports the failure there. Null: nobody reads it.
  std::string* failed_node = nullptr;
  // The memory limit the stage's statements run under (statement_memory_limits).
  std::optional<std::uint32_t> memory_limit_mb = std::nullopt;
  // The run's rows keep the order they are read in (run_keeps_insertion_order).
  bool keep_insertion_order = false;
  // For a stage that reads its input's columns (PlanStage::reads_input_columns): the DESCRIBE
  // rows of the input ("column_name", "column_type"), taken by the DuckDB call that made it.
  // Null when the run has none; the executor asks DuckDB then.
  const std::vector<JsonValue>* input_columns = nullptr;
  // The CSV formats earlier stages of the run guessed, as the statements that set them for this
  // session ("SET VARIABLE ...;\n" each), so that a view over such a source is not guessed again
  // here; native_session_preamble adds them.
  std::string_view guessed_reads = {};
  // For an executor bound with bind_folded_view_reader: the script of the view-only stage just
  // before it, whose relation only this stage reads and which the run did not define in a DuckDB
  // of its own (its session settings, then its one CREATE OR REPLACE VIEW). The executor runs it
  // first in the DuckDB call that reads its input, before any statement of its own. Empty when
  // the run defined the input itself.
  std::string_view input_views = {};
  // For a sink whose kind keeps a batch ledger, while the run holds a pending batch: the batch
  // to write beside the rows in the write's own transaction. Null otherwise.
  const SinkBatch* batch = nullptr;
};

// The settings that open each DuckDB script an executor runs for its stage, as they open a SQL
// stage's (duckdb_session_preamble with the memory limit its statements run under): the node's
// and the run's memory, thread and temporary-space limits reach the executor's SQL too.
std::string native_session_preamble(const NativeCall& call);

// The key rule of every upsert and merge (engine/readers/upsert_keys.h) for a sink that writes
// natively: upsert_key_guard_sql over `check.relation`, run in the run database after the stage's
// session settings, its secrets (secrets_sql) and the views its input needs (input_views), before
// the sink reaches its target. Nothing when no key is NULL or repeated (or `check.keys` is empty); otherwise DuckDB's
// error of the guard (Query, "Invalid Input Error: the rows to ..."), or of reading the rows (a
// key column that is not among them); Cancelled on the run's stop.
Result<void> check_upsert_keys(const NativeCall& call, const UpsertKeyCheck& check);

// The guard of the columns a sink's node declares nullable: false (the stage's
// "declared_not_null_sql", from its compile), run like check_upsert_keys before the executor of
// every native sink stage: DuckDB's error "column {c} is declared not nullable, but {k} row(s)
// hold NULL (the first is row {n})" before anything is written. Nothing without such a guard.
Result<void> check_declared_not_null(const NativeCall& call);

// An executor: the stage's summary (possibly with a marker) or its error. Cancelled when the
// run was cancelled while it worked. Runs on the calling thread.
using NativeExecutor = Result<std::string> (*)(const NativeCall& call);

struct NativeKind {
  std::size_t index;
  std::string_view name;        // "UpsertSink"
  std::string_view executor;    // "run_upsert_sink"; a stage's kind text may be either name
  std::string_view components;  // the component ids it serves, for messages
  NativeArgs args;
  std::string_view owner;       // the part of the engine that provides the executor
  NativeExecutor run;           // null: the executor is not part of this build
};

// The 133 kinds in their fixed order.
std::span<const NativeKind> native_kind_table();

// The row of a stage's kind text (the kind name or the executor name); null when unknown.
const NativeKind* find_native_kind(std::string_view kind);

// The executor that runs a kind in this process: the one bound with bind_native_executor, else
// the table's own; null when neither exists.
NativeExecutor native_executor(const NativeKind& kind);

// Binds (or, with null, unbinds) the executor of the kind named `kind` (kind or executor name)
// for the rest of the process, for runtimes that are set up at start-up and for tests that
// stand in for a peer that does not exist here. Returns false for an unknown kind.
// Thread-safe.
bool bind_native_executor(std::string_view kind, NativeExecutor run);

// How a sink kind keeps the ids of the batches it committed: `keeps` says whether a stage of
// the kind does (by its settings: a family or a write mode may have no transaction to write it
// in); `landed` asks the sink whether the batch `batch` was committed: true or false, none when
// this target cannot tell (its table keeps no transactions); an error when it cannot be asked. The write of a stage that keeps one writes
// NativeCall::batch in the same transaction as its rows.
struct BatchLedger {
  bool (*keeps)(const JsonValue& settings) = nullptr;
  Result<std::optional<bool>> (*landed)(const NativeCall& call, const SinkBatch& batch) = nullptr;
};

// Binds the ledger of the kind named `kind`; false for an unknown kind. Thread-safe.
bool bind_batch_ledger(std::string_view kind, BatchLedger ledger);

// The ledger of the stage's kind when the stage keeps one (its `keeps`); none otherwise.
std::optional<BatchLedger> stage_batch_ledger(const PlanStage& stage);

// Binds (or unbinds) a kind whose executor reads its input relation in one DuckDB call that
// starts with NativeCall::input_views, before any other DuckDB call of it that reads the
// relation, and says how many rows it read there (with_rows_read_marker). Only such a stage gets
// the view-only stage before it folded into its call. False for an unknown kind. Thread-safe.
bool bind_folded_view_reader(std::string_view kind, bool reads);
bool reads_folded_views(const NativeKind& kind);

// A source whose rows are one SELECT over files that stay where they are, with a count its
// metadata gives: asked before the run's first stage, such a stage runs as a plain view of that
// SELECT, in the same DuckDB session as the stages after it, and its count is the one given
// (PlanStage::known_rows).
struct NativeView {
  std::string view_sql;  // the stage's one "CREATE OR REPLACE VIEW" of its relation
  std::uint64_t rows = 0;
  std::string summary;  // the stage's summary, as its executor would have given it
};
// None: the stage runs natively after all (its executor then says what a planner could not).
using NativeViewPlanner = Result<std::optional<NativeView>> (*)(const NativeCall& call);
// Binds (or, with null, unbinds) the planner of a kind. False for an unknown kind. Thread-safe.
bool bind_native_view_planner(std::string_view kind, NativeViewPlanner plan);
// The planner bound to `kind`; null when none is.
NativeViewPlanner native_view_planner(const NativeKind& kind);

// Lets the planner of `kind` be asked ahead of the run's plan, on a thread of its own, while the
// run is set up (early_views.h): for a document with a node of one of `components`, the stages
// of the kind whose settings `ahead` accepts. Such a planner must be safe on any thread, and
// its answer must hold for the run that starts then. False for an unknown kind. Thread-safe.
using NativeViewAhead = bool (*)(const JsonValue& settings);
bool bind_view_planning_ahead(std::string_view kind, std::vector<std::string> components, NativeViewAhead ahead);
// Whether a node of `component_id` may compile to a stage that is planned ahead.
bool plans_views_ahead_for(std::string_view component_id);
// The test of the kind's stages that may be planned ahead; null when none may.
NativeViewAhead view_planning_ahead(const NativeKind& kind);

// True for the seven control kinds, whose stage runs its SQL after the loop's own arm.
bool is_control_kind(const NativeKind& kind);

}  // namespace sorbel
