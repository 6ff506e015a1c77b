#pragma once
// Work a native kind may do in the background from the start of a run, ahead of its stage (the
// dbt step parses its project). The run waits for a stage's prewarm before running the stage.

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "engine/base/process/child_process.h"
#include "engine/base/json/value.h"
#include "engine/exec/engine_context.h"
#include "engine/plan/plan_stage.h"

namespace sorbel {

// Runs on its own thread; must end soon once `stop` is set, and never throws.
using StagePrewarm = void (*)(const std::atomic<bool>* stop, const std::string& database,
                              const JsonValue& settings);

// Binds the prewarm of a native kind (kind or executor name). False for an unknown kind.
bool bind_stage_prewarm(std::string_view kind, StagePrewarm prewarm);

// Marks a native kind (kind or executor name) whose executor reads its upstream rows in one
// duckdb_stream_row_texts call on the run's database. False for an unknown kind.
bool bind_stage_row_stream(std::string_view kind);
// Whether `stage` is of a kind so marked.
bool stage_streams_rows(const PlanStage& stage);

// The prewarm threads of one run. Destruction stops the ones still running and joins them.
class StagePrewarms {
 public:
  StagePrewarms() = default;
  StagePrewarms(const StagePrewarms&) = delete;
  StagePrewarms& operator=(const StagePrewarms&) = delete;
  ~StagePrewarms();

  // One thread per stage, the plan's first stage left out, whose kind has a bound prewarm;
  // none at all when SORBEL_DBT_PREWARM is "0" or a stage publishes a DuckLake group.
  void start(const std::vector<PlanStage>& stages, const std::string& database);
  // Waits for the prewarm of `node_id`, if one was started; a set `cancel` stops every prewarm.
  void wait_for(const std::string& node_id, const std::atomic<bool>* cancel);
  // Called on the thread that runs the stages, before the stage at `index` runs: when the stage
  // after it streams rows, parks the DuckDB program of that stream (park_duckdb_row_stream), so
  // that the program loads while this stage runs. Programs parked for stages before `index` that
  // no call took are stopped; the rest go with this object.
  void park_row_stream(const EngineContext& ctx, const std::vector<PlanStage>& stages, std::size_t index,
                       const std::string& database);

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  };
  std::atomic<bool> stop_{false};
  std::map<std::string, Worker> workers_;
  // Parked row-stream programs, each with the index of the stage it is for.
  std::vector<std::pair<std::size_t, ParkedChild>> parked_;
};

}  // namespace sorbel
