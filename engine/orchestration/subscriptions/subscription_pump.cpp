/*
 * Runs one pass that finds published events matching a subscription and starts the consumer
 * pipeline for those the ledger does not hold. A pass first retries outcomes that could not be
 * recorded earlier, then reads the ledger, collects new deliveries and dispatches them one by one.
 * The ledger and the in-memory held map together keep a consumer from being run again for an
 * outcome already reached. The held map is guarded by its mutex, which is not kept while files are
 * written or runs are launched.
 */
#include "engine/orchestration/subscriptions/subscription_pump.h"

#include <cstdio>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/text.h"
#include "engine/exec/run_records/lock.h"
#include "engine/lineage/asset_catalog.h"
#include "engine/records/materialization_log.h"
#include "engine/records/run_receipts.h"
#include "engine/orchestration/subscriptions/subscriptions.h"
#include "engine/lineage/workspace_scan.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

void pump_report(SubscriptionPumpState& state, const std::string& line) {
  if (state.report) state.report(line);
  else std::fprintf(stderr, "%s\n", line.c_str());
}

// Clears the running flag on every way out of a pass, an exception included.
struct PumpRunningGuard {
  std::atomic<bool>& running;
  ~PumpRunningGuard() { running.store(false); }
};

// Pipeline id -> the text of the loop it is part of ("x -> y -> x"); empty when there are no
// subscriptions or the catalog cannot be had.
std::map<std::string, std::string> pump_cycle_map(const fs::path& workspace) {
  std::map<std::string, std::string> out;
  auto subscriptions = load_subscriptions(workspace);
  if (!subscriptions || subscriptions->empty()) return out;
  auto catalog = load_or_build_catalog(workspace);
  if (!catalog) return out;
  for (const std::vector<std::string>& cycle : find_subscription_cycles(catalog->touches, *subscriptions)) {
    const std::string text = fmt::format("{}", fmt::join(cycle, " -> "));
    // A pipeline that is part of several loops keeps the text of the last one listed.
    for (const std::string& pipeline : cycle) out[pipeline] = text;
  }
  return out;
}

bool pump_is_held(SubscriptionPumpState& state, const std::string& id) {
  std::lock_guard lock(state.held_mu);
  return state.held.contains(id);
}

using PumpPipelineMap = std::map<std::string, LoadedPipeline>;
using PumpEventMap = std::map<std::string, Event>;

// The window parameters the consumer declares, then the delivery's bound parameters over them.
std::map<std::string, std::string> pump_run_parameters(const SubscriptionPumpState& state, const Delivery& d,
                                                       const LoadedPipeline& consumer, const PumpPipelineMap& pipelines,
                                                       const PumpEventMap& events) {
  std::map<std::string, std::string> params;
  auto event = events.find(d.eventId);
  // Partition values need the hook, a known event with a partition key and a producer still in the
  // workspace. If one is missing, the run gets just the bound parameters.
  if (state.partition_parameters && event != events.end() && event->second.partitionKey) {
    auto producer = pipelines.find(event->second.pipelineId);
    if (producer != pipelines.end())
      params = state.partition_parameters(*producer->second.doc, *consumer.doc, *event->second.partitionKey);
  }
  // Assignment lets a bound value win: window values day=1 and region=eu with a bound day=2 give
  // day=2 and region=eu.
  for (const auto& [name, value] : d.parameters) params[name] = value;
  return params;
}

void dispatch_delivery(SubscriptionPumpState& state, Delivery d, const PumpPipelineMap& pipelines,
                       const PumpEventMap& events, const std::map<std::string, std::string>& cycles) {
  const fs::path& ws = state.workspace;
  // A held delivery already has an outcome that the ledger lacks, so it looks new to the pass.
  // Dispatching it would start the consumer a second time.
  if (pump_is_held(state, d.deliveryId)) return;
  // Counts on this function's own copy. A fresh delivery starts at 0 and is recorded with 1; if
  // the consumer turns out to be busy, the increment is dropped with the copy.
  ++d.attempts;
  // This check and the two after it fail the delivery without starting a run. Once recorded, the
  // failure stays in the ledger and later passes skip it until the record is removed.
  if (d.parameterError) {
    d.state = DeliveryState::Failed;
    d.lastError = fmt::format("parameters could not be bound: {}", *d.parameterError);
    record_delivery_outcome(state, d);
    return;
  }
  if (auto cycle = cycles.find(d.pipelineId); cycle != cycles.end()) {
    d.state = DeliveryState::Failed;
    d.lastError = fmt::format(
        "not delivered: {} would trigger each other forever. Narrow the assets this subscription "
        "matches, or set a producer.",
        cycle->second);
    record_delivery_outcome(state, d);
    return;
  }
  auto pipeline = pipelines.find(d.pipelineId);
  if (pipeline == pipelines.end()) {
    d.state = DeliveryState::Failed;
    d.lastError = fmt::format("no pipeline {} in this workspace", debug_quoted(d.pipelineId));
    record_delivery_outcome(state, d);
    return;
  }
  // A consumer that is running already is left for a later pass: the event is found again
  // and the delivery made anew, so nothing is recorded now.
  std::optional<StoreLock> lock = open_run_lock(ws, d.pipelineId);
  if (!lock) return;

  const std::map<std::string, std::string> params = pump_run_parameters(state, d, pipeline->second, pipelines, events);
  std::expected<Json, std::string> answer =
      state.launcher ? state.launcher->launch_console_run(pipeline->second.path, kMaterializationTrigger, params)
                     : std::unexpected(std::string("no run launcher"));
  // No answer means the launch itself failed. An answer counts as delivered whatever its status,
  // because the consumer has then been run.
  if (!answer) {
    d.state = DeliveryState::Failed;
    d.lastError = answer.error();
    pump_report(state, fmt::format("sorbel-runner: {} could not be triggered by {}: {}", d.pipelineId, d.eventId,
                                   answer.error()));
  } else {
    const Json& a = *answer;
    const std::string status =
        a.is_object() && a.contains("status") && a["status"].is_string() ? a["status"].get<std::string>() : "?";
    if (a.is_object() && a.contains("runId") && a["runId"].is_string()) d.runId = a["runId"].get<std::string>();
    d.state = DeliveryState::Delivered;
    // A run that ended with status "failed" is thus stored as Delivered with "the consumer run
    // finished failed", and retrying failed deliveries does not pick it up.
    if (status != "ok") d.lastError = fmt::format("the consumer run finished {}", status);
    pump_report(state, fmt::format("sorbel-runner: {} triggered by {} -> {}", d.pipelineId, d.eventId, status));
  }
  record_delivery_outcome(state, d);
}

}  // namespace

// Falls back to the held map when the ledger cannot be written. The next pass tries the entry
// again before it looks for new work, and dispatch_delivery refuses the id in the meantime.
void record_delivery_outcome(SubscriptionPumpState& state, const Delivery& delivery) {
  auto recorded = record_delivery(state.workspace, delivery);
  if (recorded) return;
  pump_report(state, fmt::format("sorbel-runner: the outcome of {} for {} could not be recorded ({}); holding "
                                 "it so the consumer is not run again",
                                 delivery.eventId, delivery.pipelineId, recorded.error()));
  std::lock_guard lock(state.held_mu);
  state.held[delivery.deliveryId] = delivery;
}

void run_subscription_pump(std::atomic<bool>& running, SubscriptionPumpState& state) {
  PumpRunningGuard guard{running};
  try {
    const fs::path& ws = state.workspace;
    // Copied under the mutex so that the ledger writes below run without it.
    std::vector<Delivery> held;
    {
      std::lock_guard lock(state.held_mu);
      for (const auto& [id, d] : state.held) held.push_back(d);
    }
    // Must come before the ledger is read: an outcome recorded here is then seen as present and
    // its event is skipped. An entry that fails again stays held.
    for (const Delivery& d : held) {
      if (record_delivery(ws, d)) {
        std::lock_guard lock(state.held_mu);
        state.held.erase(d.deliveryId);
      }
    }

    const std::string pass_time = rfc3339_now();
    auto subscriptions = load_subscriptions(ws);
    if (!subscriptions || subscriptions->empty()) return;
    auto ledger = read_deliveries(ws);
    if (!ledger) {
      pump_report(state, fmt::format("sorbel-runner: {} cannot be read ({}); no delivery is dispatched until it "
                                     "can, so that no publication is delivered twice",
                                     deliveries_path(ws).string(), ledger.error()));
      return;
    }
    std::vector<Delivery> fresh;
    PumpEventMap events;
    for (const Event& event : read_materialization_events(ws)) {
      // Kept for events that match nothing too; the dispatch looks up the partition key here by
      // event id.
      events.insert_or_assign(event.eventId, event);
      for (const Subscription& s : *subscriptions) {
        if (!subscription_matches(s, event)) continue;
        Delivery d;
        d.deliveryId = make_delivery_id(s.id, event.eventId);
        // An entry in any state blocks the event, failed ones included.
        if (ledger->contains(d.deliveryId)) continue;
        d.subscriptionId = s.id;
        d.eventId = event.eventId;
        d.pipelineId = s.pipelineId;
        d.at = pass_time;
        auto bound = bind_event_parameters(s, event);
        if (bound) d.parameters = std::move(*bound);
        else d.parameterError = bound.error();
        fresh.push_back(std::move(d));
      }
    }
    // Spares a pass with nothing to do the loading of pipelines and the loop search.
    if (fresh.empty()) return;

    PumpPipelineMap pipelines;
    // If two pipelines share an id, the first one loaded is kept.
    for (LoadedPipeline& p : load_workspace_pipelines(ws)) pipelines.try_emplace(p.id, std::move(p));
    const std::map<std::string, std::string> cycles = pump_cycle_map(ws);
    for (Delivery& d : fresh) dispatch_delivery(state, std::move(d), pipelines, events, cycles);
  } catch (const std::exception& e) {
    pump_report(state, fmt::format("sorbel-runner: the subscription pump stopped early: {}", e.what()));
  }
}

}  // namespace sorbel
