#include "engine/connectors/services/services_executor_groups.h"

namespace sorbel {

void bind_store_executors() {}

}  // namespace sorbel
