#include "engine/connectors/databases/database_executor_groups.h"
#include "engine/connectors/databases/delta/sink.h"
#include "engine/connectors/databases/delta/source.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

void bind_delta_executors() {
  bind_native_executor("run_delta_sink", run_delta_sink);
  bind_native_executor("run_delta_source", run_delta_source);
  bind_native_view_planner("run_delta_source", plan_delta_view);
}

}  // namespace sorbel
