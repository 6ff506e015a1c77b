#include "engine/connectors/lakehouse/lakehouse_connectors.h"

#include <mutex>

#include "engine/connectors/lakehouse/delta/sink.h"
#include "engine/connectors/lakehouse/delta/source.h"
#include "engine/connectors/lakehouse/ducklake/changes.h"
#include "engine/connectors/lakehouse/ducklake/layer/stages.h"
#include "engine/connectors/lakehouse/ducklake/layer/write.h"
#include "engine/connectors/lakehouse/ducklake/maintain_stage.h"
#include "engine/connectors/lakehouse/iceberg/sink.h"
#include "engine/connectors/lakehouse/iceberg/source.h"
#include "engine/connectors/lakehouse/iceberg_rest/stages.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

namespace {

// One line per executor: the kind's executor name and the function that runs it.
void bind_all() {
  bind_native_executor("run_iceberg_source", run_iceberg_source);
  bind_native_view_planner("run_iceberg_source", plan_iceberg_view);
  bind_native_executor("run_iceberg_sink", run_iceberg_sink);
  bind_native_executor("run_iceberg_rest_source", run_iceberg_rest_source);
  bind_native_executor("run_iceberg_rest_sink", run_iceberg_rest_sink);
  bind_native_executor("run_delta_sink", run_delta_sink);
  bind_native_executor("run_delta_source", run_delta_source);
  bind_native_view_planner("run_delta_source", plan_delta_view);
  bind_native_executor("run_ducklake_cdc", run_ducklake_cdc);
  bind_native_executor("run_ducklake_maintain", run_ducklake_maintain);
  bind_native_executor("run_ducklake_layer_source", run_ducklake_layer_source);
  bind_native_view_planner("run_ducklake_layer_source", plan_ducklake_view);
  // Its catalog is read while the run is set up: the view cannot be written before.
  bind_view_planning_ahead("run_ducklake_layer_source", {"src.ducklake"}, ducklake_view_plans_ahead);
  bind_native_executor("run_ducklake_layer_sink", run_ducklake_layer_sink);
  // Every commit of the layer is one catalog transaction, which keeps the run's batch.
  bind_batch_ledger("run_ducklake_layer_sink",
                    BatchLedger{[](const JsonValue&) { return true; }, ducklake_batch_landed});
}

}  // namespace

void register_lakehouse_connectors() {
  static std::once_flag once;
  std::call_once(once, bind_all);
}

}  // namespace sorbel
