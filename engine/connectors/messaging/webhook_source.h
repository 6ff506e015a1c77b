#pragma once
// The webhook listener source (src.webhook): for one stage it takes HTTP/1.1 requests on
// 127.0.0.1, one at a time on the product's HTTP server layer, turns each into rows and lands
// them. Senders are answered only once the outcome is known: their connections are handed to
// the run entry (EngineContext::held_connections), which answers "200 ... ok" after a run that
// succeeded and "503 ... retry" otherwise; without that list, or when the landing fails, the
// stage answers them itself through the same function (answer_held_connections).

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/error.h"

namespace sorbel {

class HttpConnection;
struct NativeCall;

// The limits a sender meets: the head, the declared body, and each wait for its next bytes.
inline constexpr std::size_t kWebhookMaxHeadBytes = 1048576;
inline constexpr std::uint64_t kWebhookMaxBodyBytes = 16777216;

struct InboundRequest {
  std::string method;
  std::string path;  // the request target as sent, query included
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Why a request was not taken: 400, or 411 for a chunked body.
struct WebhookRefusal {
  int status = 400;
  std::string message;
};

// Reads one request from `connection` (whose limits the caller chose). Refusals: the layer's
// (a head over its limit, a stream that ended or stalled, a body cut short); 411 "chunked bodies
// are not accepted; send Content-Length"; 400 "request body too large ({} bytes; max {})" for a
// declared length over kWebhookMaxBodyBytes, before a byte of the body is read.
std::expected<InboundRequest, WebhookRefusal> read_http_request(HttpConnection& connection);

// The rows of one accepted request: its body (as UTF-8, invalid sequences replaced) read as
// JSON, an object as one row, an array as one row per element (a non-object element as
// {"value": element}); any other body as one row {"method", "path", "body", "headers"}, the
// headers an object in order of first appearance, a repeated name holding its last value.
std::vector<JsonValue> webhook_request_rows(const InboundRequest& request);

// src.webhook. Settings: {"node_id", "port", "max_requests", "timeout_ms", "path_filter"}.
// Summary "webhook: collected {} request(s) ({} row(s)) on :{port} -> {relation}".
Result<std::string> run_webhook_source(const NativeCall& call);

}  // namespace sorbel
