#pragma once
// The subscription pump of the management console: each pass turns new publications
// (materialization events) that subscriptions match into consumer runs, at most once per
// (subscription, event) pair, and records each outcome in the delivery ledger.

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/base/json/value.h"
#include "engine/orchestration/subscriptions/deliveries.h"

namespace sorbel {

// How the console runs a pipeline on the pump's behalf: to its end on the calling thread,
// taking a resource-pool slot and writing the receipt, history and alerts like every console
// run. Answers the run's result object ("status", "runId", ...) or why it could not be run.
class ConsoleRunLauncher {
 public:
  virtual ~ConsoleRunLauncher() = default;
  virtual std::expected<Json, std::string> launch_console_run(
      const std::filesystem::path& pipeline_file, std::string_view trigger,
      const std::map<std::string, std::string>& parameters) = 0;
};

// What the pump keeps in the console's memory between passes.
struct SubscriptionPumpState {
  std::filesystem::path workspace;
  ConsoleRunLauncher* launcher = nullptr;
  // Standard error's lines (without the line break); empty: standard error.
  std::function<void(std::string_view)> report;
  // The run parameters of the window a publication's partition key names, given the producer's
  // and the consumer's documents (the partition planner lives in an area above this one, so the
  // console hands it in). Unset: deliveries carry only their bound parameters.
  std::function<std::map<std::string, std::string>(const Json& producer, const Json& consumer,
                                                   std::string_view partition_key)>
      partition_parameters;
  // Deliveries whose consumer was run (or refused) but whose outcome could not be written to
  // the ledger: never dispatched again by this process, written again at each pass.
  std::mutex held_mu;
  std::unordered_map<std::string, Delivery> held;
};

// The trigger of every run the pump starts.
inline constexpr std::string_view kMaterializationTrigger = "materialization";

// Records one dispatched delivery; when the ledger cannot take it, says so and holds it.
void record_delivery_outcome(SubscriptionPumpState& state, const Delivery& delivery);

// One pass. Clears `running` when it ends, however it ends. Reports only on the report stream
// and in the ledger; never fails. A ledger that exists but cannot be read stops the pass
// before anything is dispatched (every publication would otherwise count as new again).
void run_subscription_pump(std::atomic<bool>& running, SubscriptionPumpState& state);

}  // namespace sorbel
