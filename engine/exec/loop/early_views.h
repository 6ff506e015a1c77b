#pragma once
// The views of native sources asked for while a run is set up. A kind whose planner reads a
// catalog first (a DuckLake table: a DuckDB program of its own, then its queries) has it asked
// on a thread of its own from the run's start (RunStart::begin), so that the visit overlaps the
// run's records and the start of its DuckDB; the run takes the answer where it plans its views
// (plan_native_views), as if it had asked there.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/doc/pipeline_doc.h"
#include "engine/error.h"
#include "engine/exec/engine_context.h"
#include "engine/exec/loop/native.h"
#include "engine/plan/plan_stage.h"

namespace sorbel {

// Whether plan_native_views asks for a view of the stage at `index` of `stages` (when its kind
// has a planner), given the stages that read what an earlier stage writes (`late_readers`,
// sorted): a native source with no limits of its own, read before any stage writes it.
bool plans_view_of_stage(const std::vector<PlanStage>& stages, std::size_t index,
                         const std::vector<std::size_t>& late_readers);

// The planner calls of one run started ahead of its plan. Destruction stops the calls still
// under way (their DuckDB programs killed) and waits for them. Must stay on one thread.
class EarlyViews {
 public:
  // Plans the document (as the run will: the whole plan, or the plan to `target_node`) when one
  // of its nodes may compile to a stage planned ahead (plans_views_ahead_for), and starts the
  // planner of each such stage that plan_native_views would ask and whose kind's test accepts it,
  // on `database`. None when there is no such stage, or the plan fails or is refused by the
  // run's reach rules: the run then meets that itself, and nothing was touched.
  static std::unique_ptr<EarlyViews> start(const EngineContext& ctx, const PipelineDoc& doc,
                                           const std::optional<std::string>& target_node, const std::string& database);

  EarlyViews(const EarlyViews&) = delete;
  EarlyViews& operator=(const EarlyViews&) = delete;
  ~EarlyViews();

  // The answer of the planner asked ahead for `stage`, waited for, when it was asked for a stage
  // of the same node, kind and settings on the same database; none otherwise (the caller asks
  // itself). A stop of `ctx` while it waits stops the call, whose answer is then the stop.
  std::optional<Result<std::optional<NativeView>>> take(const PlanStage& stage, const std::string& database,
                                                        const EngineContext& ctx);

  // Stops the calls still under way and waits for them.
  void stop() noexcept;

  struct Call;

 private:
  EarlyViews() = default;
  std::vector<std::unique_ptr<Call>> calls_;
};

}  // namespace sorbel
