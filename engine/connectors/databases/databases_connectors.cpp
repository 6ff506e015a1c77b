#include "engine/connectors/databases/databases_connectors.h"

#include <mutex>

#include "engine/connectors/databases/odbc_stages.h"
#include "engine/exec/loop_native.h"

namespace sorbel {

namespace {

// One line per executor: the kind's executor name and the function that runs it.
void bind_all() {
  bind_native_executor("run_teradata_source", run_teradata_source);
  bind_native_executor("run_teradata_sink", run_teradata_sink);
  bind_native_executor("run_db2_source", run_db2_source);
  bind_native_executor("run_db2_sink", run_db2_sink);
  bind_native_executor("run_access_source", run_access_source);
  bind_native_executor("run_access_sink", run_access_sink);
}

}  // namespace

void register_database_connectors() {
  static std::once_flag once;
  std::call_once(once, bind_all);
}

}  // namespace sorbel
