/*
 * Runs the planners of native views on threads of their own, so that a run can collect the answers
 * later. start() compiles the document and launches a planner for each stage that qualifies, up to
 * a fixed cap; take() matches a stage to its call, waits and hands the answer over once. Each call
 * owns its stage, context and stop flag, and stopping sets that flag before joining the thread.
 */
#include "engine/exec/loop/early_views.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <future>
#include <thread>

#include "engine/exec/loop/run_plans.h"
#include "engine/exec/run_fence.h"
#include "engine/plan/reach_check.h"

namespace sorbel {

namespace {

// At most this many planner calls of one run start ahead; the others are asked in their turn.
constexpr std::size_t kMostEarlyViews = 4;

}  // namespace

bool plans_view_of_stage(const std::vector<PlanStage>& stages, std::size_t index,
                         const std::vector<std::size_t>& late_readers) {
  const PlanStage& stage = stages[index];
  if (!stage.native || stage.is_sink() || stage.no_relation) return false;
  // The binary search relies on late_readers being in ascending order.
  if (std::binary_search(late_readers.begin(), late_readers.end(), index)) return false;
  const StageLimits& limits = stage.limits;
  // A retry_attempts of 0 or 1 still qualifies, while 2 does not.
  return !(limits.memory_limit_mb || limits.time_limit_ms || limits.retry_attempts > 1 || limits.continue_on_failure ||
           limits.wait_ms);
}

struct EarlyViews::Call {
  PlanStage stage;
  std::string database;
  // The run's context with a stop of this call's own: the call is stopped by its owner only.
  EngineContext ctx;
  std::future<Result<std::optional<NativeView>>> answer;
  std::thread thread;
  bool taken = false;

  // The flag is set before the join, which otherwise would wait for the planner's full work. A
  // second call does nothing more, since a joined thread is no longer joinable.
  void stop_and_join() noexcept {
    if (ctx.cancel) ctx.cancel->store(true);
    if (thread.joinable()) thread.join();
  }
};

std::unique_ptr<EarlyViews> EarlyViews::start(const EngineContext& ctx, const PipelineDoc& doc,
                                              const std::optional<std::string>& target_node,
                                              const std::string& database) {
  // This scan of the nodes spares documents with no candidate component the cost of compiling a
  // plan here.
  if (std::none_of(doc.nodes.begin(), doc.nodes.end(), [](const PipelineNode& node) {
        return node.data.componentId && plans_views_ahead_for(*node.data.componentId);
      }))
    return nullptr;
  auto planned = target_node ? build_plan_to_target(doc, *target_node) : build_full_plan(doc);
  if (!planned) return nullptr;
  // What the stages declare they touch is judged before any of it is read, as the run judges it.
  if (plan_reach_refusal(planned->stages, run_reach_rules(ctx))) return nullptr;
  const std::vector<std::size_t> late_readers = stages_reading_earlier_writes(planned->stages);
  std::unique_ptr<EarlyViews> views(new EarlyViews());
  // The cap counts calls started, not stages looked at: stages passed over use up none of the
  // four.
  for (std::size_t at = 0; at < planned->stages.size() && views->calls_.size() < kMostEarlyViews; ++at) {
    if (!plans_view_of_stage(planned->stages, at, late_readers)) continue;
    PlanStage& stage = planned->stages[at];
    const NativeKind* kind = find_native_kind(stage.native->kind);
    const NativeViewAhead ahead = kind ? view_planning_ahead(*kind) : nullptr;
    const NativeViewPlanner planner = kind ? native_view_planner(*kind) : nullptr;
    if (ahead == nullptr || planner == nullptr || !ahead(stage.native->settings)) continue;
    // The stage is moved out of the plan, which is local to this function; later turns of the loop
    // look only at their own index.
    auto call = std::make_unique<Call>(Call{std::move(stage), database, ctx, {}, {}, false});
    // A fresh flag replaces the one copied from the run, so stopping this call does not cancel the
    // run. It starts as true if the run is already cancelled.
    call->ctx.cancel = std::make_shared<std::atomic<bool>>(ctx.cancelled());
    std::promise<Result<std::optional<NativeView>>> promise;
    call->answer = promise.get_future();
    // The thread keeps this raw pointer, which stays valid when calls_ grows because only the
    // unique_ptr moves.
    Call* c = call.get();
    try {
      call->thread = std::thread([c, planner, promise = std::move(promise)]() mutable {
        // An exception leaving the thread's function would end the process, so it becomes an error
        // answer instead.
        try {
          NativeCall native{c->ctx, c->database, {}, c->stage, c->stage.native->settings, c->stage.node_id,
                            nullptr, nullptr, nullptr};
          promise.set_value(planner(native));
        } catch (const std::exception& e) {
          promise.set_value(std::unexpected(EngineError::other(e.what())));
        } catch (...) {
          promise.set_value(std::unexpected(EngineError::other("the view's planner failed")));
        }
      });
    } catch (const std::system_error&) {
      continue;  // no thread: the run asks in its turn
    }
    views->calls_.push_back(std::move(call));
  }
  if (views->calls_.empty()) return nullptr;
  return views;
}

EarlyViews::~EarlyViews() { stop(); }

void EarlyViews::stop() noexcept {
  for (auto& call : calls_) call->stop_and_join();
}

std::optional<Result<std::optional<NativeView>>> EarlyViews::take(const PlanStage& stage, const std::string& database,
                                                                  const EngineContext& ctx) {
  if (!stage.native) return std::nullopt;
  for (auto& call : calls_) {
    const PlanStage& asked = call->stage;
    // Reading native of the asked stage needs no check, since start() admits only stages that have
    // one.
    if (call->taken || asked.node_id != stage.node_id || call->database != database ||
        asked.native->kind != stage.native->kind || !(asked.native->settings == stage.native->settings))
      continue;
    // A future gives its value once, so a later request for the same stage must not match this
    // call.
    call->taken = true;
    // The call does not see the run's cancel flag, so it is polled every 10 ms and passed on; the
    // wait still lasts until the planner answers.
    while (call->answer.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
      if (ctx.cancelled()) call->ctx.cancel->store(true);
    if (call->thread.joinable()) call->thread.join();
    return call->answer.get();
  }
  return std::nullopt;
}

}  // namespace sorbel
