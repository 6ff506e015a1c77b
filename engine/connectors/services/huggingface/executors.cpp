#include "engine/connectors/services/services_executor_groups.h"

#include "engine/connectors/services/huggingface/sink.h"
#include "engine/connectors/services/huggingface/source.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

void bind_huggingface_executors() {
  bind_native_executor("run_huggingface_sink", run_huggingface_sink);
  bind_native_executor("run_huggingface_source", run_huggingface_source);
}

}  // namespace sorbel
