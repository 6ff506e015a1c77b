#include "engine/connectors/services/services_executor_groups.h"

#include "engine/connectors/services/sharepoint/stages.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

void bind_sharepoint_executors() {
  bind_native_executor("run_sharepoint_source", run_sharepoint_source);
  bind_native_executor("run_sharepoint_sink", run_sharepoint_sink);
}

}  // namespace sorbel
