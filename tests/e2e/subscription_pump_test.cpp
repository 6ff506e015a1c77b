// The subscription pump end to end: a producer run by the real runner publishes an asset, and
// pump passes run the subscribed consumer through a launcher that keeps the headless run's
// books (receipt, history, materialization event), once per publication.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <map>
#include <string>
#include <vector>

#include "engine/exec/loop/prepare_run.h"
#include "engine/exec/loop/run_entry.h"
#include "engine/exec/run_records/lock.h"
#include "engine/exec/run_status.h"
#include "engine/exec/run_records/store_lock.h"
#include "engine/incremental/delivery_partitions.h"
#include "engine/records/materialization_log.h"
#include "engine/records/run_history.h"
#include "engine/records/run_receipts.h"
#include "engine/records/run_recording.h"
#include "engine/orchestration/subscriptions/subscription_pump.h"
#include "engine/orchestration/subscriptions/subscriptions.h"
#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

// Keeps the variable's value while the object lives and puts it back on every way out of the
// scope, including an early return with an error. The optional tells an unset variable from an
// empty one, so a variable that was not set is removed again instead of being left as "".
class EnvRestore {
 public:
  explicit EnvRestore(const char* name) : name_(name) {
    // The text is copied into a string because a later setenv may invalidate the pointer getenv
    // returned.
    if (const char* v = std::getenv(name)) value_ = v;
  }
  ~EnvRestore() {
    if (value_) ::setenv(name_, value_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the string literals passed
  // below do.
  const char* name_;
  std::optional<std::string> value_;
};

// Runs a pipeline in this process the way the headless run records it, with the trigger it
// is given; counts the runs of each pipeline.
class BookkeepingLauncher : public ConsoleRunLauncher {
 public:
  explicit BookkeepingLauncher(fs::path workspace) : workspace_(std::move(workspace)) {}

  // An error comes back only when the run cannot be prepared or its history cannot be written. A
  // pipeline that runs and fails is still an answer, with its status and run id, and that is what
  // lets a delivery to a failing consumer count as delivered.
  std::expected<Json, std::string> launch_console_run(const fs::path& file, std::string_view trigger,
                                                      const std::map<std::string, std::string>& params) override {
    // prepare_run sets these in the process environment; the programs later tests start
    // inherit it, so they are put back.
    EnvRestore restore_workspace("SORBEL_WORKSPACE"), restore_logs("SORBEL_LOG_DIR");
    RunRequest request;
    request.pipeline = file;
    request.workspace = workspace_;
    request.duckdb = duckdb_bin();
    request.params = params;
    auto prepared = prepare_run(request);
    if (!prepared) return std::unexpected(prepared.error().message());
    PreparedRun& run = *prepared;
    // Counted only after prepare_run succeeded, so a launch refused there leaves both maps
    // untouched. The keys are run names, which the tests compare with names such as "consumer".
    ++runs[run.run_name];
    last_params[run.run_name] = params;
    // The receipt is opened before the engine starts and moved into finish_run_record afterwards,
    // so it must not be used past that call.
    RunReceipt receipt = start_run_record(workspace_, run.run_id, std::string(trigger), run.run_name,
                                          run.pipeline.string(), run.pipeline_hash, std::nullopt);
    RunResult result = run_engine_pipeline(run.ctx, run.doc, run.run_name);
    finish_run_record(workspace_, std::move(receipt), std::string(status_name(result.status)),
                      collect_receipt_nodes(result));
    RunRecord record = build_run_record(workspace_, run.run_name, result, trigger);
    // build_run_record is not given the run id. Without this line the history entry could not be
    // matched with the receipt and with the runId of the answer.
    record.run_id = run.run_id;
    if (auto recorded = record_run_history(workspace_, run.run_name, record); !recorded)
      return std::unexpected(recorded.error().message());
    Json answer = Json::object();
    answer["status"] = std::string(status_name(result.status));
    answer["runId"] = run.run_id;
    return answer;
  }

  std::map<std::string, int> runs;
  std::map<std::string, std::map<std::string, std::string>> last_params;

 private:
  fs::path workspace_;
};

// `extra` is pasted directly after the opening brace, so it must be empty or whole JSON members
// that end with a comma, as in `"parameters": {...}, `. The paths are pasted without escaping and
// must hold no quote or backslash.
std::string pump_copy_pipeline(const fs::path& from, const fs::path& to, const std::string& extra = "") {
  return R"({)" + extra + R"("nodes": [
  {"id": "src", "type": "source", "position": {"x": 0, "y": 0},
   "data": {"label": "In", "componentId": "src.csv", "properties": {"path": ")" +
         from.string() + R"("}}},
  {"id": "out", "type": "sink", "position": {"x": 200, "y": 0},
   "data": {"label": "Out", "componentId": "snk.csv", "properties": {"path": ")" +
         to.string() + R"("}}}],
 "edges": [{"id": "e1", "source": "src", "target": "out", "sourceHandle": "main", "targetHandle": "main"}]})";
}

// The order of the members matters: `ws` is initialised from `dir`, and `launcher` from `ws`. The
// state keeps a pointer to the launcher and a callback that captures `this`, so an instance has to
// stay where it was built.
struct PumpWorkspace {
  TempDir dir;
  fs::path ws = dir.path();
  BookkeepingLauncher launcher{ws};
  SubscriptionPumpState state;
  std::vector<std::string> reports;
  std::atomic<bool> running{false};

  // The consumer reads the file the producer writes, lake_orders.csv, and that link is what the
  // subscriptions follow. The consumer has no input until the producer has run.
  PumpWorkspace() {
    write_text(ws / "in.csv", "id,amount\n1,10\n2,20\n");
    write_text(ws / "pipelines" / "producer.json", pump_copy_pipeline(ws / "in.csv", ws / "lake_orders.csv"));
    write_text(ws / "pipelines" / "consumer.json",
               pump_copy_pipeline(ws / "lake_orders.csv", ws / "report.csv",
                             R"("parameters": {"source": {"default": "none"}}, )"));
    state.workspace = ws;
    state.launcher = &launcher;
    state.report = [this](std::string_view line) { reports.emplace_back(line); };
    // Both pipeline files are on disk before the catalog is built. Pipelines that a test adds
    // afterwards are used without another build. A constructor cannot hold an ASSERT, which
    // returns from its function, so a failed build is only noted here.
    auto built = run_runner({"catalog", "build", "--workspace", ws.string()}, ws);
    EXPECT_EQ(built.code, 0) << built.err;
  }
  // The ASSERT inside leaves this method only; the calling test is marked failed but goes on.
  void produce() {
    auto r = run_runner({"--pipeline", (ws / "pipelines" / "producer.json").string(), "--workspace", ws.string()}, ws);
    ASSERT_EQ(r.code, 0) << r.err;
  }
  // The caller raises the flag and the pump lowers it when the pass is over, which the last line
  // checks. Every pass of a test shares one state, so what one pass holds back is there for the
  // next.
  void pass() {
    running = true;
    run_subscription_pump(running, state);
    EXPECT_FALSE(running.load());
  }
  // Read from disk on each call, so a test sees what was written and not what the pump has in
  // memory.
  DeliveryLedger ledger() { return load_deliveries(ws); }
};

TEST(SubscriptionPump, APublicationStartsTheConsumerOnceAcrossPasses) {
  PumpWorkspace p;
  write_text(p.ws / "subscriptions.json",
             R"([{"id": "orders-report", "pipelineId": "consumer", "assets": ["*lake_orders.csv"],
                  "parameters": {"source": "${event.pipeline}"}}])");
  p.pass();  // nothing published yet
  EXPECT_TRUE(p.launcher.runs.empty());
  // A pass with nothing to deliver does not create the ledger file.
  EXPECT_FALSE(fs::exists(deliveries_path(p.ws)));

  p.produce();
  // Two passes over one publication: the second finds it already delivered and starts nothing, so
  // the count below stays at 1.
  p.pass();
  p.pass();
  EXPECT_EQ(p.launcher.runs["consumer"], 1);
  EXPECT_EQ(p.launcher.last_params["consumer"], (std::map<std::string, std::string>{{"source", "producer"}}));
  EXPECT_EQ(read_text(p.ws / "report.csv"), read_text(p.ws / "lake_orders.csv"));
  DeliveryLedger ledger = p.ledger();
  ASSERT_EQ(ledger.size(), 1u);
  const Delivery& d = ledger.begin()->second;
  EXPECT_EQ(d.subscriptionId, "orders-report");
  EXPECT_EQ(d.pipelineId, "consumer");
  EXPECT_EQ(d.state, DeliveryState::Delivered);
  EXPECT_EQ(d.attempts, 1u);
  EXPECT_FALSE(d.lastError);
  EXPECT_TRUE(d.at.ends_with("+00:00")) << d.at;
  ASSERT_TRUE(d.runId);
  // The id is computed from the subscription and the event alone, so the same pair gives the same
  // id in any pass, and a repeat can be recognised.
  EXPECT_EQ(d.deliveryId, make_delivery_id("orders-report", d.eventId));
  // Three passes ran but only one delivered, so idle passes report nothing.
  ASSERT_EQ(p.reports.size(), 1u);
  EXPECT_EQ(p.reports[0], "sorbel-runner: consumer triggered by " + d.eventId + " -> ok");

  // The consumer's run is recorded as started by a materialization.
  std::vector<RunRecord> history = load_run_history(p.ws, "consumer");
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].trigger, "materialization");
  EXPECT_EQ(history[0].run_id, *d.runId);
  auto receipt = load_run_receipt(p.ws, *d.runId);
  // The outer check says that the load worked, the inner one that a receipt was found.
  ASSERT_TRUE(receipt && *receipt);
  EXPECT_EQ((*receipt)->trigger, "materialization");

  // A new publication is a new delivery.
  p.produce();
  p.pass();
  EXPECT_EQ(p.launcher.runs["consumer"], 2);
  EXPECT_EQ(p.ledger().size(), 2u);
}

// One publication matches four subscriptions. The first pass settles three of them and leaves
// "report" without an entry, since its consumer is busy; a later pass adds it, which makes four.
TEST(SubscriptionPump, BusyConsumersWaitAndFailuresAreRecordedOnce) {
  PumpWorkspace p;
  write_text(p.ws / "subscriptions.json",
             R"([{"id": "report", "pipelineId": "consumer", "assets": ["*lake_orders.csv"]},
                 {"id": "gone", "pipelineId": "no-such", "assets": ["*lake_orders.csv"]},
                 {"id": "needs-day", "pipelineId": "consumer", "assets": ["*lake_orders.csv"],
                  "parameters": {"day": "${event.partition}"}},
                 {"id": "to-broken", "pipelineId": "broken", "assets": ["*lake_orders.csv"]}])");
  // A consumer that runs and fails: delivered all the same, with how its run ended.
  write_text(p.ws / "pipelines" / "broken.json",
             pump_copy_pipeline(p.ws / "missing.csv", p.ws / "nothing.csv"));
  p.produce();
  {
    // Another run of the consumer holds its lock: its delivery is left for a later pass.
    auto held = open_run_lock(p.ws, "consumer");
    ASSERT_TRUE(held);
    p.pass();
  }
  EXPECT_EQ(p.launcher.runs, (std::map<std::string, int>{{"broken", 1}}));
  DeliveryLedger first = p.ledger();
  ASSERT_EQ(first.size(), 3u);
  std::map<std::string, Delivery> by_subscription;
  // The ledger is keyed by delivery id, so the entries are keyed again by subscription to be
  // looked up by name.
  for (const auto& [id, d] : first) by_subscription[d.subscriptionId] = d;
  EXPECT_EQ(by_subscription["gone"].state, DeliveryState::Failed);
  EXPECT_EQ(by_subscription["gone"].lastError, "no pipeline \"no-such\" in this workspace");
  EXPECT_EQ(by_subscription["needs-day"].state, DeliveryState::Failed);
  EXPECT_TRUE(by_subscription["needs-day"].lastError->starts_with(
      "parameters could not be bound: day is bound to ${event.partition}, and this publication carries no partitions."));
  EXPECT_EQ(by_subscription["to-broken"].state, DeliveryState::Delivered);
  EXPECT_EQ(by_subscription["to-broken"].lastError, "the consumer run finished error");
  EXPECT_TRUE(by_subscription["to-broken"].runId);

  p.pass();
  p.pass();
  // "needs-day" names the same consumer but failed while its parameters were bound, so the single
  // consumer run belongs to "report". "broken" stays at 1: a run that ended in error is not
  // started again.
  EXPECT_EQ(p.launcher.runs, (std::map<std::string, int>{{"broken", 1}, {"consumer", 1}}));
  EXPECT_EQ(p.ledger().size(), 4u);  // failures are not retried
}

TEST(SubscriptionPump, ABrokenLedgerStopsDispatchAndIsKept) {
  PumpWorkspace p;
  write_text(p.ws / "subscriptions.json",
             R"([{"id": "report", "pipelineId": "consumer", "assets": ["*lake_orders.csv"]}])");
  p.produce();
  // The two closing braces are left out, so the text does not parse.
  const std::string broken = R"({"dlv-0000000000000000": {"deliveryId": "dlv-0000000000000000")";
  write_text(deliveries_path(p.ws), broken);
  p.pass();
  EXPECT_TRUE(p.launcher.runs.empty());
  // The ledger must stay byte for byte as it was. Replacing it with an empty one would lose the
  // record of past deliveries, and their publications would go out again.
  EXPECT_EQ(read_text(deliveries_path(p.ws)), broken);
  ASSERT_EQ(p.reports.size(), 1u);
  EXPECT_TRUE(p.reports[0].starts_with("sorbel-runner: " + deliveries_path(p.ws).string() + " cannot be read ("))
      << p.reports[0];
  EXPECT_TRUE(p.reports[0].ends_with("); no delivery is dispatched until it can, so that no publication is "
                                     "delivered twice"))
      << p.reports[0];
}

// When the outcome cannot be written, the consumer is not run again: the outcome is held and
// written by a later pass.
TEST(SubscriptionPump, AnOutcomeThatCannotBeWrittenIsHeldNotRerun) {
  PumpWorkspace p;
  write_text(p.ws / "subscriptions.json",
             R"([{"id": "report", "pipelineId": "consumer", "assets": ["*lake_orders.csv"]}])");
  p.produce();
  {
    // Holding the ledger's lock during the pass lets the consumer run but keeps its outcome from
    // being written. The lock is released at the closing brace, before the second pass.
    auto ledger_lock = acquire_store_lock(p.ws, "deliveries");
    ASSERT_TRUE(ledger_lock);
    p.pass();
  }
  EXPECT_EQ(p.launcher.runs["consumer"], 1);
  EXPECT_TRUE(p.ledger().empty());
  ASSERT_EQ(p.reports.size(), 2u);
  EXPECT_TRUE(p.reports[1].find("could not be recorded") != std::string::npos) << p.reports[1];
  // The outcome waits in the state in memory, so the next pass must be given the same state to
  // write it.
  EXPECT_EQ(p.state.held.size(), 1u);

  p.pass();
  EXPECT_EQ(p.launcher.runs["consumer"], 1);
  EXPECT_TRUE(p.state.held.empty());
  ASSERT_EQ(p.ledger().size(), 1u);
  EXPECT_EQ(p.ledger().begin()->second.state, DeliveryState::Delivered);
}

// A publication of one daily window runs a consumer partitioned the same way for that window;
// a subscription parameter of the same name wins over the window's.
TEST(SubscriptionPump, ASharedDailyPartitionRunsTheConsumerForThatWindow) {
  PumpWorkspace p;
  const std::string daily = R"("partition": {"type": "time", "cadence": "day", "timezone": "Europe/Brussels"}, )";
  write_text(p.ws / "lake_orders.csv", "id\n1\n");
  write_text(p.ws / "pipelines" / "producer.json", pump_copy_pipeline(p.ws / "in.csv", p.ws / "lake_orders.csv", daily));
  write_text(p.ws / "pipelines" / "consumer.json",
             pump_copy_pipeline(p.ws / "lake_orders.csv", p.ws / "report.csv",
                                daily + R"("parameters": {"window_start": {"default": ""}, "window_end": {"default": ""},
                                           "note": {"default": ""}}, )"));
  write_text(p.ws / "pipelines" / "flat.json",
             pump_copy_pipeline(p.ws / "lake_orders.csv", p.ws / "flat.csv",
                                R"("parameters": {"window_start": {"default": ""}}, )"));
  write_text(p.ws / "subscriptions.json",
             R"([{"id": "daily", "pipelineId": "consumer", "assets": ["*lake_orders.csv"],
                  "parameters": {"window_end": "${event.partition}"}},
                 {"id": "flat", "pipelineId": "flat", "assets": ["*lake_orders.csv"]}])");
  // Supplies the window's parameters for a partitioned event; the other tests leave it unset.
  p.state.partition_parameters = delivery_partition_parameters;
  // The event is written by hand instead of by a producer run, which gives it a known partition
  // key. Its asset still has to match the subscriptions' pattern, `*lake_orders.csv`.
  Event event;
  event.eventId = "mat-00000000000000aa";
  event.pipelineId = "producer";
  event.partitionKey = "2024-05-03";
  event.trigger = "backfill";
  event.committedAt = "2024-05-04T01:00:00+00:00";
  event.assets = {"file://" + (p.ws / "lake_orders.csv").string()};
  ASSERT_TRUE(append_materialization_event(p.ws, event));
  p.pass();
  EXPECT_EQ(p.launcher.runs, (std::map<std::string, int>{{"consumer", 1}, {"flat", 1}})) << testing::PrintToString(p.reports);
  // The key 2024-05-03 gives a window that starts at midnight in Brussels, +02:00 in summer. The
  // window's own end is replaced by the subscription's `${event.partition}`, hence the bare date.
  // "note" is declared but bound by nothing, so it is absent instead of being passed with its
  // default.
  EXPECT_EQ(p.launcher.last_params["consumer"],
            (std::map<std::string, std::string>{{"window_start", "2024-05-03T00:00:00+02:00"},
                                                {"window_end", "2024-05-03"}}));
  // A consumer without the producer's partitioning gets only its subscription's parameters.
  EXPECT_EQ(p.launcher.last_params["flat"], (std::map<std::string, std::string>{}));
}

}  // namespace
}  // namespace sorbel::e2e
