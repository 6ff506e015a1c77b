/*
 * Registers the Cassandra sink and source with the native executor, each under its own function's
 * name.
 */
#include "engine/connectors/databases/cassandra/stages.h"
#include "engine/connectors/databases/database_executor_groups.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

void bind_cassandra_executors() {
  bind_native_executor("run_cassandra_sink", run_cassandra_sink);
  bind_native_executor("run_cassandra_source", run_cassandra_source);
}

}  // namespace sorbel
