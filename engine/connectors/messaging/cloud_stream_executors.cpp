#include "engine/connectors/messaging/messaging_executor_groups.h"

#include "engine/connectors/messaging/kinesis_source.h"
#include "engine/connectors/messaging/pubsub_stages.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

void bind_cloud_stream_executors() {
  bind_native_executor("run_pubsub_sink", run_pubsub_sink);
  bind_native_executor("run_pubsub_source", run_pubsub_source);
  bind_native_executor("run_kinesis_source", run_kinesis_source);
}

}  // namespace sorbel
