#include "engine/connectors/databases/database_executor_groups.h"
#include "engine/connectors/databases/sqlserver/sink.h"
#include "engine/connectors/databases/sqlserver/source.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

// SQL Server and Synapse share both executors: the two ids compile to the same records.
void bind_sqlserver_executors() {
  bind_native_executor("run_sqlserver_sink", run_sqlserver_sink);
  bind_native_executor("run_sqlserver_source", run_sqlserver_source);
}

}  // namespace sorbel
