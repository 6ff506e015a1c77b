#include "engine/connectors/services/services_executor_groups.h"

#include "engine/connectors/services/rest/source.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

void bind_rest_executors() { bind_native_executor("run_rest_source", run_rest_source); }

}  // namespace sorbel
