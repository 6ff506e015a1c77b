/*
 * Gives the Kafka group its bind function, which does nothing when called.
 */
#include "engine/connectors/messaging/messaging_executor_groups.h"

#include "engine/exec/loop_native.h"

namespace sorbel {

void bind_kafka_executors() {}

}  // namespace sorbel
