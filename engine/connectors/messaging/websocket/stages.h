#pragma once
// The WebSocket sink (snk.websocket: every upstream row as one text frame) and source
// (src.websocket: the messages of one window as rows). Both read the run's cancel flag before
// they start; the client also watches it while it connects, sends and waits, so a stop ends a
// stage within about 50 ms. Their body's error texts ("connect {url}: {}", "send: {}",
// "recv: {}") become Query errors unchanged. URLs are quoted without their user information.

#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/error.h"

namespace sorbel {

struct NativeCall;

// The rows one received text becomes, appended to `rows`: a JSON object is one row; a JSON
// array gives one row per element (an object as it is, any other element as {"value":
// element}); anything else is {"message": text}, the text unchanged.
void push_message_rows(std::string_view text, std::vector<JsonValue>& rows);

// snk.websocket. Settings: {"relation", "url", "headers": [[name, value]...], "message_column"}.
// Summary "websocket: sent {} message(s) to {url}".
Result<std::string> run_websocket_sink(const NativeCall& call);

// src.websocket. Settings: {"node_id", "url", "headers", "subscribe", "max_messages",
// "timeout_ms"}. Summary "websocket: received {} message(s) from {url} -> {relation}", the
// count being the rows landed.
Result<std::string> run_websocket_source(const NativeCall& call);

}  // namespace sorbel
