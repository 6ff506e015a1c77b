// Native stages: the call of each kind's executor with the run values of its pattern, and the
// arms that do run-loop work around the call.

#include <fmt/format.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "engine/base/sql/text.h"
#include "engine/context/placeholders/context_vars.h"
#include "engine/context/http/agent.h"
#include "engine/exec/loop/internal.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/duckdb/session_preamble.h"
#include "engine/exec/loop/native.h"
#include "engine/exec/run_records/events.h"
#include "engine/exec/spill/spill.h"

namespace sorbel {

namespace {

std::unexpected<EngineError> unknown_kind(const PlanStage& stage) {
  return unsupported_error(fmt::format(
      "component '{}' (node '{}') runs as the native step '{}', which this build does not know",
      stage.component_id, stage.node_id, stage.native->kind));
}

// The other refusal: the kind is known, but native_executor returned null for it, so the message
// names the executor and what it comes with.
std::unexpected<EngineError> not_in_build(const PlanStage& stage, const NativeKind& kind) {
  return unsupported_error(fmt::format(
      "component '{}' (node '{}') runs as the native step {} ({}), which comes with the {} and is "
      "not part of this build",
      stage.component_id, stage.node_id, kind.name, kind.executor, kind.owner));
}

// The rows of the run's failed stages so far, as a table named by the stage.
Result<std::string> run_events_arm(const LoopSetup& setup, const PlanStage& stage,
                                   const LoopState& state) {
  std::vector<JsonValue> rows = node_report_json(state.records);
  TRY(spill_rows_to_table(setup.ctx.duckdb_bin, setup.database, stage.node_id, rows,
                          runevents_columns(), setup.ctx.cancel.get()));
  // The rows went straight into the stage's table, so the returned text is empty.
  return std::string();
}

// An unset workspace and one that is not valid UTF-8 both become ".", so the caller gets usable
// text in either case.
std::string workspace_or_dot(const EngineSettings& settings) {
  if (!settings.workspace || !is_valid_utf8(*settings.workspace)) return ".";
  return *settings.workspace;
}

// These four predicates overlap: BC gets secrets, pipeline name and pending state, CArt gets name,
// pending state and artifacts, D only the name, E only pending state. A NativeArgs value that
// matches none of them gets empty secrets and null pointers from native_call_of.
bool uses_secrets(NativeArgs args) {
  return args == NativeArgs::B || args == NativeArgs::BRel || args == NativeArgs::BArt ||
         args == NativeArgs::BC;
}
bool uses_pipeline_name(NativeArgs args) {
  return args == NativeArgs::C || args == NativeArgs::CArt || args == NativeArgs::BC ||
         args == NativeArgs::D;
}
bool uses_pending(NativeArgs args) {
  return args == NativeArgs::C || args == NativeArgs::CArt || args == NativeArgs::BC ||
         args == NativeArgs::E;
}
bool uses_artifacts(NativeArgs args) { return args == NativeArgs::BArt || args == NativeArgs::CArt; }

}  // namespace

// The guessed reads follow the settings, and both key and null guards below start their script
// with this text, so they run under the same session set-up.
std::string native_session_preamble(const NativeCall& call) {
  return duckdb_session_preamble(call.ctx.settings, call.database, call.memory_limit_mb, call.keep_insertion_order) +
         std::string(call.guessed_reads);
}

// Statements run in order, so the guard comes last: it can only query input views that the script
// has already created, after the secrets are in place. Without keys there is nothing to test and
// DuckDB is not started.
Result<void> check_upsert_keys(const NativeCall& call, const UpsertKeyCheck& check) {
  if (check.keys.empty()) return {};
  TRY(run_duckdb_cli(call.ctx, call.database,
                     native_session_preamble(call) + std::string(call.secrets_sql) + std::string(call.input_views) +
                         upsert_key_guard_sql(check),
                     false));
  return {};
}

Result<void> check_declared_not_null(const NativeCall& call) {
  // A missing setting and an empty one mean the same here: nothing was declared, so the stage goes
  // on without an extra DuckDB run.
  const std::string guard = json_get_string(call.settings.get(), "declared_not_null_sql").value_or("");
  if (guard.empty()) return {};
  TRY(run_duckdb_cli(call.ctx, call.database,
                     native_session_preamble(call) + std::string(call.secrets_sql) + std::string(call.input_views) + guard,
                     false));
  return {};
}

// The call of a native stage's executor with what its kind's arguments ask for; the run's pending
// state and artifacts only when `state` is given.
NativeCall native_call_of(const LoopSetup& setup, const PlanStage& stage, NativeArgs args, LoopState* state) {
  // The initialiser is positional, so its order must follow the members of NativeCall. The call
  // points into setup and state instead of owning those parts, so both must outlive it.
  return NativeCall{setup.ctx,
                    setup.database,
                    uses_secrets(args) ? std::string_view(setup.secrets_sql) : std::string_view(),
                    stage,
                    stage.native->settings,
                    stage.node_id,
                    uses_pipeline_name(args) ? &setup.pipeline_name : nullptr,
                    state != nullptr && uses_pending(args) ? &state->pending : nullptr,
                    state != nullptr && uses_artifacts(args) ? &state->artifacts : nullptr};
}

Result<std::string> run_native_stage(const LoopSetup& setup, const PlanStage& stage,
                                     LoopState& state) {
  const NativeKind* kind = find_native_kind(stage.native->kind);
  if (kind == nullptr) return unknown_kind(stage);
  // This kind is answered before the executor lookup because it works from state.records and calls
  // no executor.
  if (kind->index == 104) return run_events_arm(setup, stage, state);
  NativeExecutor run = native_executor(*kind);
  if (run == nullptr) return not_in_build(stage, *kind);

  NativeArgs args = kind->args;
  NativeCall call = native_call_of(setup, stage, args, &state);
  call.memory_limit_mb = setup.memory_limit_of(stage);
  call.keep_insertion_order = setup.keep_insertion_order;
  call.guessed_reads = state.guessed_reads;
  // Only the stage named as the view's reader gets the script; it also reaches the not-null guard,
  // which puts call.input_views ahead of its own SQL.
  if (state.folded_view && state.folded_view->reader == stage.node_id) call.input_views = state.folded_view->script;
  // The columns are looked up under input_relation, else main_input. With no relation or no entry
  // the call's field stays as it was; otherwise it points into state.input_columns, so that entry
  // must not be erased while the call runs.
  if (stage.reads_input_columns) {
    const std::optional<std::string> input = stage.input_relation ? stage.input_relation : stage.main_input;
    if (auto known = input ? state.input_columns.find(*input) : state.input_columns.end();
        known != state.input_columns.end())
      call.input_columns = &known->second;
  }
  // The stage works on its own copy of the batch, with the node id replaced, so the shared
  // state.sink_batch is unchanged. The copy is declared outside the block because call.batch
  // points at it until the executor returns.
  std::optional<SinkBatch> batch;
  if (state.sink_batch && stage_batch_ledger(stage)) {
    batch = *state.sink_batch;
    batch->node = stage.node_id;
    call.batch = &*batch;
  }
  std::string workspace;
  std::string run_id;
  std::optional<ParquetSinkShortcut> handoff;
  const OracleHandoffEntry* entry = nullptr;
  switch (kind->index) {
    // A source listed in setup.handoff is given the path and compression of its sink, so it can
    // write that file itself. Keeping entry lets the end of this function mark the sink once
    // handoff->written is set.
    case 43:  // src.oracle
      if (auto it = setup.handoff.find(stage.node_id); it != setup.handoff.end()) {
        entry = &it->second;
        handoff = ParquetSinkShortcut{entry->path, false, entry->compression};
        call.handoff = &*handoff;
      }
      break;
    case 114:  // ext.*
      workspace = workspace_or_dot(setup.ctx.settings);
      run_id = setup.ctx.run_id.value_or("");
      call.workspace = workspace;
      call.run_id = run_id;
      break;
    default:
      break;
  }
  // stop_note and failed_node are output slots: the call carries their addresses, and their text
  // is read only after a failed run.
  std::string stop_note;
  call.stop_note = &stop_note;
  std::string failed_node;
  call.failed_node = &failed_node;
  state.failed_nodes.erase(stage.node_id);  // an earlier attempt's word does not carry over
  // A default-constructed Result holds a value, so the executor runs unless the guard has put an
  // error here.
  Result<std::string> outcome;
  {
    // Every HTTP request the step sends observes the run's stop and time limit (the watchdog
    // raises the same flag), whichever client code of the step sends it.
    ScopedHttpStop bound(setup.ctx.cancel.get());
    if (auto guarded = check_declared_not_null(call); !guarded) outcome = std::unexpected(std::move(guarded).error());
    if (outcome) outcome = run(call);
  }
  // A step that failed because the run was stopped under it was stopped, not broken.
  if (!outcome && !stop_note.empty() && (setup.ctx.cancelled() || outcome.error().kind() == ErrorKind::Cancelled))
    state.stop_notes[stage.node_id] = std::move(stop_note);
  if (!outcome && !failed_node.empty()) state.failed_nodes[stage.node_id] = std::move(failed_node);
  // A cancelled run reports cancellation in place of the executor's own error, but only after the
  // notes above are stored. A step that succeeded keeps its result even if the run was cancelled
  // meanwhile.
  if (!outcome && setup.ctx.cancelled()) return cancelled_error();
  // A failed read never marks its sink as written, even if the executor had set the flag before
  // failing.
  if (outcome && entry != nullptr && handoff->written) state.written_sinks.insert(entry->sink_node);
  return outcome;
}

Result<std::optional<bool>> ask_batch_landed(const LoopSetup& setup, const PlanStage& stage, LoopState& state,
                              const BatchLedger& ledger, const SinkBatch& batch) {
  const NativeKind* kind = find_native_kind(stage.native->kind);
  if (kind == nullptr) return unknown_kind(stage);
  (void)state;
  // Null state leaves pending state and artifacts out of the call, and the memory limit, input
  // views and batch pointer that run_native_stage adds are not set either. The ledger gets the
  // batch as its own argument.
  NativeCall call = native_call_of(setup, stage, kind->args, nullptr);
  ScopedHttpStop bound(setup.ctx.cancel.get());
  return ledger.landed(call, batch);
}

// Finds Oracle reads whose single Parquet sink can be skipped. For example, source "o1" read only
// by overwrite sink "p1" gives table["o1"] with p1's id, path and compression. The key is the
// source, because run_native_stage looks the entry up while running the source.
std::map<std::string, OracleHandoffEntry> build_oracle_handoff(const std::vector<PlanStage>& stages) {
  std::map<std::string, OracleHandoffEntry> table;
  for (const auto& sink : stages) {
    if (!sink.sink || sink.component_id != "snk.parquet") continue;
    if (!sink.sink->path || !sink.input_relation) continue;
    // An unset mode counts as overwrite; any other mode rules the handoff out.
    if (sink.sink->mode && *sink.sink->mode != "overwrite") continue;
    // A path with a wildcard or brace is not one literal file name, and a PARTITION_BY sink writes
    // many files, so neither can take a single file from the source.
    if (sink.sink->path->find_first_of("*{") != std::string::npos) continue;
    if (sink.sql.find("PARTITION_BY") != std::string::npos) continue;
    bool shared = false;
    for (const auto& other : stages) {
      // Another stage with the same input_relation still needs those rows as a relation, so the
      // source cannot send them only to the sink's file.
      if (other.node_id != sink.node_id && other.input_relation == sink.input_relation) shared = true;
    }
    if (shared) continue;
    for (const auto& source : stages) {
      if (source.node_id != *sink.input_relation) continue;
      if (source.component_id != "src.oracle" || !source.native) break;
      const Json& settings = source.native->settings.get();
      // A parallel read writes band files of its own, and a relation read twice is a table:
      // neither can hand its single file to the sink.
      std::uint64_t sessions = 1;
      // Both settings must be present to count as parallel: a degree of 4 with a column gives 4
      // sessions and no handoff, while 4 without a column leaves sessions at 1.
      auto column = settings.find("parallel_column");
      if (auto it = settings.find("parallel_degree");
          column != settings.end() && column->is_string() && it != settings.end() && it->is_number_unsigned()) {
        sessions = it->get<std::uint64_t>();
      }
      // A missing single_reader counts as true; only an explicit false blocks the handoff.
      bool as_view = true;
      if (auto it = settings.find("single_reader"); it != settings.end() && it->is_boolean()) {
        as_view = it->get<bool>();
      }
      if (sessions < 2 && as_view) {
        table[source.node_id] = OracleHandoffEntry{sink.node_id, *sink.sink->path, sink.sink->compression};
      }
      // The source has been found, so the search ends whether or not it qualified.
      break;
    }
  }
  return table;
}

}  // namespace sorbel
