/*
 * Defines bind_cassandra_executors with an empty body: calling it binds nothing.
 */
#include "engine/connectors/databases/database_executor_groups.h"

namespace sorbel {

void bind_cassandra_executors() {}

}  // namespace sorbel
