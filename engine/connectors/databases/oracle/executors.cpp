/*
 * Binds the Oracle sink and source stage functions to the executor names run_oracle_sink and
 * run_oracle_source, in one call.
 */
#include "engine/connectors/databases/database_executor_groups.h"
#include "engine/connectors/databases/oracle/sink.h"
#include "engine/connectors/databases/oracle/source.h"

namespace sorbel {

void bind_oracle_executors() {
  bind_native_executor("run_oracle_sink", run_oracle_sink_stage);
  bind_native_executor("run_oracle_source", run_oracle_source_stage);
}

}  // namespace sorbel
