#include "engine/connectors/databases/arrow/adbc/stages.h"
#include "engine/connectors/databases/arrow/gizmosql_stages.h"
#include "engine/connectors/databases/database_executor_groups.h"

namespace sorbel {

void bind_arrow_executors() {
  bind_native_executor("run_adbc_source", run_adbc_source_stage);
  bind_native_executor("run_adbc_sink", run_adbc_sink_stage);
  bind_native_executor("run_gizmosql_source", run_gizmosql_source_stage);
  bind_native_executor("run_gizmosql_sink", run_gizmosql_sink_stage);
}

}  // namespace sorbel
