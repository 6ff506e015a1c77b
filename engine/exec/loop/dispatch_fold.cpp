#include "engine/exec/loop/dispatch_fold.h"

#include <fmt/format.h>

#include <chrono>

#include "engine/base/sql/text.h"
#include "engine/exec/duckdb/failure_origin.h"
#include "engine/exec/duckdb/scan_tally.h"
#include "engine/exec/duckdb/stage_probes.h"
#include "engine/exec/duckdb/stage_runner.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

namespace {

std::uint64_t folded_view_ms(const FoldedView& folded) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - folded.started)
                                        .count());
}


void emit_folded_finish(const PlanStage& view, const NodeRunStatus& record, LoopEvents& events) {
  StageFinished finished;
  finished.rows = record.rows;
  finished.node_id = view.node_id;
  finished.kind = stage_kind(view);
  finished.status = record.status;
  finished.duration_ms = record.duration_ms.value_or(0);
  events.emit(std::move(finished));
}

}  // namespace

bool folds_into_next_reader(const LoopSetup& setup, const std::vector<PlanStage>& stages, std::size_t index,
                            std::string_view stage_sql) {
  if (index + 1 >= stages.size()) return false;
  const PlanStage& view = stages[index];
  const PlanStage& reader = stages[index + 1];
  // The reader's call prints its rows: statements that print anything (a secret's creation
  // answers a row) may not come before them. Previews read the view in a call of its own.
  if (!setup.secrets_sql.empty() || setup.ctx.capture_previews) return false;
  // One CREATE OR REPLACE VIEW of the stage's relation, with nothing to copy, count or keep.
  if (!plain_view_body(view) || view.warn_count_sql || view.local_target || stage_sql != view.sql) return false;
  // Its failure ends the run at once, as it would have on its own, and it has no time of its own.
  if (view.limits.retry_attempts > 1 || view.limits.continue_on_failure || view.limits.time_limit_ms) return false;
  // Counted by its reader's read, never copied into a table.
  if (!setup.readback_counted.contains(view.node_id)) return false;
  if (!reader.native || reader.reads_input_columns || reader.cache_output || !reader.streams_input) return false;
  const std::optional<std::string>& input = reader.input_relation ? reader.input_relation : reader.main_input;
  if (input != view.node_id) return false;
  // The reader reads nothing else, so nothing else can keep it from running.
  const auto wired = setup.sources_of.find(reader.node_id);
  if (wired == setup.sources_of.end() || wired->second != std::vector<std::string>{view.node_id}) return false;
  const NativeKind* kind = find_native_kind(reader.native->kind);
  if (kind == nullptr || !reads_folded_views(*kind) || native_executor(*kind) == nullptr) return false;
  // No other stage names the relation, in its SQL or its settings.
  return StageReaders(stages).only_reader(index, view.node_id) == index + 1;
}

FoldedView fold_view(const std::vector<PlanStage>& stages, std::size_t index, std::string_view session_sql,
                     std::string_view stage_sql, std::chrono::steady_clock::time_point started) {
  const PlanStage& view = stages[index];
  FoldedView folded;
  folded.index = index;
  folded.reader = stages[index + 1].node_id;
  // A temporary view writes nothing into the run database, which then has nothing to log or to
  // write out when the reader's DuckDB ends.
  folded.script = fmt::format("{}CREATE OR REPLACE TEMP VIEW {} AS {}\n;\n", session_sql, quote_ident(view.node_id),
                              plain_view_body(view).value_or(std::string_view()));
  folded.own_script = fmt::format("{}{}\n;\n", session_sql, stage_sql);
  folded.started = started;
  return folded;
}

void record_folded_view(const std::vector<PlanStage>& stages, const FoldedView& folded,
                        std::string_view reader_summary, LoopState& state, LoopEvents& events) {
  const PlanStage& view = stages[folded.index];
  NodeRunStatus record =
      finished_stage_status(view, strip_rows_read_marker(reader_summary).first, folded_view_ms(folded));
  emit_folded_finish(view, record, events);
  state.records[view.node_id] = std::move(record);
}

void hold_folded_view(const std::vector<PlanStage>& stages, const FoldedView& folded, LoopState& state) {
  const PlanStage& view = stages[folded.index];
  state.records[view.node_id] = finished_stage_status(view, std::nullopt, folded_view_ms(folded));
}

void finish_folded_view(const std::vector<PlanStage>& stages, const FoldedView& folded, LoopState& state,
                        LoopEvents& events) {
  const PlanStage& view = stages[folded.index];
  auto record = state.records.find(view.node_id);
  if (record == state.records.end() || record->second.status != NodeStatus::Ok) return;
  emit_folded_finish(view, record->second, events);
}

void stop_folded_view(const EngineContext& ctx, const std::vector<PlanStage>& stages, const FoldedView& folded,
                      LoopState& state, LoopEvents& events) {
  const PlanStage& view = stages[folded.index];
  const std::uint64_t duration = folded_view_ms(folded);
  const RunCutShort why = run_cut_short(ctx, true, false, false).value_or(RunCutShort::Cancelled);
  state.records[view.node_id] = stopped_stage_status(ctx, view, duration, why);
  events.emit(stopped_stage_finished(view, duration));
}

void record_reader_not_run(const PlanStage& reader, const PlanStage& view, std::uint64_t duration_ms,
                           LoopState& state, LoopEvents& events) {
  FailedUpstream skipped = failed_upstream_record(reader, view, duration_ms);
  state.records[reader.node_id] = std::move(skipped.status);
  events.emit(std::move(skipped.finished));
}

}  // namespace sorbel
