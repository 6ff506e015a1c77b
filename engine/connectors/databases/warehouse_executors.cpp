#include "engine/connectors/databases/database_executor_groups.h"

namespace sorbel {

void bind_warehouse_executors() {}

}  // namespace sorbel
