#include "engine/connectors/services/huggingface_sink.h"
#include "engine/connectors/services/huggingface_source.h"
#include "engine/connectors/services/services_executor_groups.h"
#include "engine/connectors/services/sharepoint_stages.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

void bind_hub_sharepoint_executors() {
  bind_native_executor("run_huggingface_sink", run_huggingface_sink);
  bind_native_executor("run_huggingface_source", run_huggingface_source);
  bind_native_executor("run_sharepoint_source", run_sharepoint_source);
  bind_native_executor("run_sharepoint_sink", run_sharepoint_sink);
}

}  // namespace sorbel
