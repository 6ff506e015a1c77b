/*
 * Binds the executors of the five messaging groups exactly once per process; a concurrent second
 * caller waits until the first has finished binding.
 */
#include "engine/connectors/messaging/messaging_connectors.h"

#include <mutex>

#include "engine/connectors/messaging/messaging_executor_groups.h"

namespace sorbel {

namespace {

void bind_messaging_groups() {
  bind_kafka_executors();
  bind_broker_executors();
  bind_socket_executors();
  bind_mail_executors();
  bind_cloud_stream_executors();
}

}  // namespace

void register_messaging_connectors() {
  static std::once_flag once;
  std::call_once(once, bind_messaging_groups);
}

}  // namespace sorbel
