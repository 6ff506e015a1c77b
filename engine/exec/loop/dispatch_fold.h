#pragma once
// A stage whose work is only a view, read by exactly one stage, the native stage right after it,
// whose executor reads its input in one DuckDB call of its own: the walk does not start a DuckDB
// to define the view. Its script goes into that call instead (NativeCall::input_views), so the
// run starts one DuckDB process fewer, and its record is made from the reader's: the rows the
// reader read are the view's rows. A relation read by two stages, or one that needs to be copied,
// counted, previewed or described before its reader runs, is not folded.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/exec/loop/internal.h"
#include "engine/plan/plan_stage.h"

namespace sorbel {

// Whether the stage at `index` of `stages`, whose SQL with the run's counters put in is
// `stage_sql`, is folded into the stage after it.
bool folds_into_next_reader(const LoopSetup& setup, const std::vector<PlanStage>& stages, std::size_t index,
                            std::string_view stage_sql);

// The fold of the stage at `index` (folds_into_next_reader), whose script so far (secrets and
// session settings) is `session_sql`.
FoldedView fold_view(const std::vector<PlanStage>& stages, std::size_t index, std::string_view session_sql,
                     std::string_view stage_sql, std::chrono::steady_clock::time_point started);

// The folded view's record once its reader succeeded: "ok" with the rows the reader read
// (`reader_summary`'s rows-read marker), and its StageFinished.
void record_folded_view(const std::vector<PlanStage>& stages, const FoldedView& folded,
                        std::string_view reader_summary, LoopState& state, LoopEvents& events);

// The folded view's record while its reader's failure is traced to the node at fault: "ok"
// without rows and without an event (the view was defined; a row-time error of it shows in the
// trace). Then, once traced, finish_folded_view sends its StageFinished unless the trace blamed it.
void hold_folded_view(const std::vector<PlanStage>& stages, const FoldedView& folded, LoopState& state);
void finish_folded_view(const std::vector<PlanStage>& stages, const FoldedView& folded, LoopState& state,
                        LoopEvents& events);

// The folded view's record when the stop cut its reader (or the run) short before the view was
// read whole: stopped as its reader was, with its StageFinished.
void stop_folded_view(const EngineContext& ctx, const std::vector<PlanStage>& stages, const FoldedView& folded,
                      LoopState& state, LoopEvents& events);

// The reader's record once its folded view failed on its own: not run, naming the view.
void record_reader_not_run(const PlanStage& reader, const PlanStage& view, std::uint64_t duration_ms,
                           LoopState& state, LoopEvents& events);

}  // namespace sorbel
