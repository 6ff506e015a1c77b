#include "engine/connectors/services/services_executor_groups.h"

namespace sorbel {

void bind_mongo_executors() {}

}  // namespace sorbel
