/*
 * Defines a binding function with an empty body, so calling it registers nothing.
 */
#include "engine/connectors/databases/database_executor_groups.h"

namespace sorbel {

void bind_arrow_executors() {}

}  // namespace sorbel
