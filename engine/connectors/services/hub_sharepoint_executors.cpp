#include "engine/connectors/services/services_executor_groups.h"

namespace sorbel {

void bind_hub_sharepoint_executors() {}

}  // namespace sorbel
