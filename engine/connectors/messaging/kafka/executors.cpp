#include "engine/connectors/messaging/messaging_executor_groups.h"

#include "engine/connectors/messaging/kafka/sink.h"
#include "engine/connectors/messaging/kafka/source.h"
#include "engine/exec/loop/native.h"
#include "engine/exec/loop/stage_prewarm.h"

namespace sorbel {

void bind_kafka_executors() {
  bind_native_executor("run_kafka_sink", run_kafka_sink);
  bind_folded_view_reader("run_kafka_sink", true);
  bind_stage_row_stream("run_kafka_sink");
  bind_native_executor("run_kafka_source", run_kafka_source);
}

}  // namespace sorbel
