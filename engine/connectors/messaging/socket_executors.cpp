#include "engine/connectors/messaging/messaging_executor_groups.h"

#include "engine/connectors/messaging/clipboard_source.h"
#include "engine/connectors/messaging/webhook_source.h"
#include "engine/connectors/messaging/websocket/stages.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

void bind_socket_executors() {
  bind_native_executor("run_websocket_sink", run_websocket_sink);
  bind_native_executor("run_websocket_source", run_websocket_source);
  bind_native_executor("run_webhook_source", run_webhook_source);
  bind_native_executor("run_clipboard_source", run_clipboard_source);
}

}  // namespace sorbel
