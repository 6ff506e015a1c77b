// Pending batches: recorded before the first sink writes, promoted after the run, resolved by
// the next run when a stop came between.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <nlohmann/json.hpp>

#include "engine/base/process/fault_point.h"
#include "engine/exec/loop/internal.h"

namespace sorbel {

namespace {

std::string batch_pipeline(const LoopSetup& setup) { return setup.pipeline_name.value_or("pipeline"); }

const PlanStage* plan_stage(const RunPlan& plan, std::string_view node) {
  for (const auto& stage : plan.stages)
    if (stage.node_id == node) return &stage;
  return nullptr;
}

// The marks of the pieces, as the sinks keep them beside a batch.
std::string marks_text(const PendingState& pieces) {
  Json marks = Json::object();
  for (const auto& piece : pieces) marks[piece.path.filename().string()] = piece.document.get();
  try {
    return marks.dump();
  } catch (const std::exception&) {
    return "{}";
  }
}

// The records of batches runs of this process hold in flight (the branches of ctl.parallelize and
// unnamed sub-pipelines share a state folder): another run of the process neither resolves nor
// replaces one.
struct HeldBatchRecords {
  std::mutex mu;
  std::set<std::filesystem::path> paths;
};

HeldBatchRecords& held_batch_records() {
  static HeldBatchRecords held;
  return held;
}

bool hold_batch_record(const std::filesystem::path& record) {
  HeldBatchRecords& held = held_batch_records();
  std::lock_guard lock(held.mu);
  return held.paths.insert(record).second;
}

bool batch_record_held(const std::filesystem::path& record) {
  HeldBatchRecords& held = held_batch_records();
  std::lock_guard lock(held.mu);
  return held.paths.contains(record);
}

void release_batch_record(const std::filesystem::path& record) {
  HeldBatchRecords& held = held_batch_records();
  std::lock_guard lock(held.mu);
  held.paths.erase(record);
}

void add_note(LoopState& state, const std::string& node, std::string note) {
  std::string& notes = state.batch_notes[node];
  notes = notes.empty() ? std::move(note) : fmt::format("{}; {}", notes, note);
}

}  // namespace

Result<void> resolve_pending_batch(const LoopSetup& setup, const RunPlan& plan, LoopState& state) {
  if (!setup.commits_state) return {};
  const auto record = pending_batch_path(setup.pipeline_name);
  if (!record || batch_record_held(*record)) return {};
  TRY_ASSIGN(std::optional<PendingBatch> found, read_pending_batch(*record));
  if (!found) return {};
  const PendingBatch& batch = *found;
  // The pipeline's run lock keeps runs of other processes out; a run of this one holds its record
  // (above). A record here is a run's that ended without promoting it.
  // Whether each sink of the batch committed it: true / false where the sink keeps a ledger.
  std::vector<std::pair<const PendingBatchSink*, std::optional<bool>>> verdicts;
  for (const auto& sink : batch.sinks) {
    std::optional<bool> landed;
    bool keeps = false;
    const PlanStage* stage = plan_stage(plan, sink.node);
    std::optional<BatchLedger> ledger;
    if (sink.keeps_batch_id && stage != nullptr && stage->component_id == sink.component)
      ledger = stage_batch_ledger(*stage);
    if (ledger) {
      SinkBatch asked{batch.pipeline, sink.node, batch.batch_id, {}};
      auto answer = ask_batch_landed(setup, *stage, state, *ledger, asked);
      if (!answer)
        return std::unexpected(EngineError::query(fmt::format(
            "{}: the run {} ended before its mark was saved, and whether its batch landed could not be asked "
            "({}); nothing was run, so that the batch is not delivered twice",
            sink.node, batch.batch_id, answer.error().display())));
      landed = *answer;
      keeps = landed.has_value();
    }
    (void)keeps;
    verdicts.emplace_back(&sink, landed);
  }
  const bool all_landed =
      !verdicts.empty() && std::all_of(verdicts.begin(), verdicts.end(), [](const auto& v) { return v.second == true; });
  if (all_landed) {
    if (auto failures = promote_pending_batch(*record, batch); !failures.empty())
      return std::unexpected(EngineError::other(fmt::format(
          "the batch of run {} had landed, but its mark could not be saved: {}", batch.batch_id,
          fmt::join(failures, "; "))));
    for (const auto& [sink, landed] : verdicts)
      add_note(state, sink->node,
               fmt::format("the batch of run {} had landed before that run ended without saving its mark; its mark "
                           "was saved now, and its rows were not delivered again",
                           batch.batch_id));
    return {};
  }
  discard_pending_batch(*record, batch);
  for (const auto& [sink, landed] : verdicts) {
    if (landed == false)
      add_note(state, sink->node,
               fmt::format("the batch of run {} had not landed when that run ended without saving its mark; its rows "
                           "were delivered again",
                           batch.batch_id));
    else if (landed == true)
      add_note(state, sink->node,
               fmt::format("the batch of run {} had landed here when that run ended, but not in every sink; its rows "
                           "were delivered again",
                           batch.batch_id));
    else
      add_note(state, sink->node,
               fmt::format("the batch of run {} may have landed: that run ended after the batch was sent and before "
                           "its mark was saved, and {} keeps no record of the batches it wrote; its rows were "
                           "delivered again",
                           batch.batch_id, sink->node));
  }
  return {};
}

std::optional<EngineError> record_batch_before_sink(const LoopSetup& setup, const RunPlan& plan,
                                                    [[maybe_unused]] const PlanStage& sink, LoopState& state) {
  if (!setup.commits_state || state.pending_batch || state.pending.empty()) return std::nullopt;
  const auto record = pending_batch_path(setup.pipeline_name);
  // Another run of this process holds the folder's record: this run saves its marks at its end,
  // as runs did before batches were recorded.
  if (!record || !hold_batch_record(*record)) return std::nullopt;
  PendingBatch batch;
  batch.batch_id = setup.ctx.run_id.value_or(
      fmt::format("process-{}-{}", ::getpid(), std::chrono::system_clock::now().time_since_epoch().count()));
  batch.pid = static_cast<std::uint32_t>(::getpid());
  batch.pipeline = batch_pipeline(setup);
  for (const auto& [node, record_of] : state.records)
    if (record_of.status == NodeStatus::Ok || record_of.status == NodeStatus::Unchanged) batch.finished.push_back(node);
  for (const auto& stage : plan.stages)
    if (stage.is_sink())
      batch.sinks.push_back({stage.node_id, stage.component_id, stage_batch_ledger(stage).has_value()});
  test_fault_point("state");
  // The marks of the workspace's state folder go into the batch; any other (none today) is
  // written at the end, as before batches were recorded.
  PendingState in_batch;
  PendingState after;
  for (auto& piece : state.pending)
    (in_state_folder_of(*record, piece.path) ? in_batch : after).push_back(std::move(piece));
  state.pending = std::move(after);
  auto recorded = record_pending_batch(*record, std::move(batch), in_batch);
  // Released however the run ends, a thrown error too.
  state.batch_hold = std::shared_ptr<void>(nullptr, [path = *record](void*) { release_batch_record(path); });
  if (!recorded) state.batch_hold.reset();
  if (!recorded)
    return EngineError::other(fmt::format(
        "nothing was written: the run could not record the batch before the write, so it stopped rather than "
        "deliver rows whose mark might not be saved ({})",
        recorded.error().display()));
  state.sink_batch = SinkBatch{recorded->pipeline, {}, recorded->batch_id, marks_text(in_batch)};
  state.pending_batch_record = *record;
  state.pending_batch = std::move(*recorded);
  test_fault_point("state");
  // The pieces are in the batch now; those pushed from here on are written at the end.
  return std::nullopt;
}

std::vector<std::string> commit_run_state(LoopState& state) {
  std::vector<std::string> failures;
  if (state.pending_batch) {
    test_fault_point("state");
    failures = promote_pending_batch(*state.pending_batch_record, *state.pending_batch);
  }
  state.batch_hold.reset();
  for (auto& failure : commit_pending_state(state.pending)) failures.push_back(std::move(failure));
  state.pending_batch.reset();
  return failures;
}

void drop_run_batch(LoopState& state) {
  // A sink that keeps its batches may have committed this one before the run failed or was
  // stopped (a lost answer to COMMIT, a later stage's failure): the record stays for the next run
  // to ask it. Without such a sink the marks go, as a failed run's always did.
  if (state.pending_batch &&
      std::none_of(state.pending_batch->sinks.begin(), state.pending_batch->sinks.end(),
                   [](const PendingBatchSink& sink) { return sink.keeps_batch_id; })) {
    discard_pending_batch(*state.pending_batch_record, *state.pending_batch);
  }
  state.pending_batch.reset();
  state.batch_hold.reset();
}

void attach_batch_notes(LoopState& state) {
  for (const auto& [node, note] : state.batch_notes) {
    NodeRunStatus& record = state.records[node];
    record.note = record.note && !record.note->empty() ? fmt::format("{}; {}", *record.note, note) : note;
  }
}

}  // namespace sorbel
