#include "engine/connectors/services/services_executor_groups.h"

#include "engine/connectors/services/dhis2/sink.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

void bind_dhis2_executors() {
  bind_native_executor("run_dhis2_sink", run_dhis2_sink);
}

}  // namespace sorbel
