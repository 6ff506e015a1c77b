#include "engine/connectors/databases/database_executor_groups.h"

#include "engine/connectors/databases/warehouse/databricks/stages.h"
#include "engine/connectors/databases/warehouse/snowflake/stages.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

void bind_warehouse_executors() {
  bind_native_executor("run_snowflake_sink", run_snowflake_sink);
  bind_native_executor("run_snowflake_source", run_snowflake_source);
  bind_native_executor("run_databricks_sink", run_databricks_sink);
  bind_native_executor("run_databricks_source", run_databricks_source);
}

}  // namespace sorbel
