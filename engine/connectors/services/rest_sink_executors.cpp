/*
 * Defines bind_rest_sink_executors with an empty body: calling it does nothing.
 */
#include "engine/connectors/services/services_executor_groups.h"

namespace sorbel {

void bind_rest_sink_executors() {}

}  // namespace sorbel
