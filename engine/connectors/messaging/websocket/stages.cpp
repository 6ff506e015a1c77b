#include "engine/connectors/messaging/websocket/stages.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/bridge_module.h"
#include "engine/base/json/text.h"
#include "engine/base/url/userinfo.h"
#include "engine/base/utf8.h"
#include "engine/connectors/messaging/socket_settings_internal.h"
#include "engine/connectors/messaging/stream_frame.h"
#include "engine/connectors/messaging/websocket/websocket_bridge/websocket_bridge.h"
#include "engine/connectors/messaging/websocket/handshake.h"
#include "engine/context/http/agent.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

namespace {

// A server that never answers cannot hold a stage: connecting (name, TCP, TLS, handshake) and
// each frame's write have an end. The peer's reply to our Close is given a moment, no more.
constexpr int kWsConnectLimitMs = 30000;
constexpr int kWsSendLimitMs = 30000;
constexpr int kWsCloseLimitMs = 1000;
// The largest message the source takes; a larger one fails the stage ("recv: {}").
constexpr std::size_t kWsMaxMessageBytes = 16 * 1024 * 1024;

struct WsClient {
  const WebSocketBridge* bridge = nullptr;
  void* connection = nullptr;

  WsClient() = default;
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;
  ~WsClient() {
    if (connection) bridge->destroy(connection);
  }
};

// Opens the connection for a stage; the body's error text on failure.
Result<std::string> ws_open_client(const EngineContext& ctx, const std::string& url,
                                   const WebSocketHeaders& headers, WsClient& client) {
  auto handshake = websocket_handshake_request(url, headers);
  if (!handshake) return std::unexpected(EngineError::query(handshake.error()));
  TRY_ASSIGN(client.bridge, bridge_table<WebSocketBridge>("websocket"));
  WebSocketConnectSpec spec;
  spec.tls = handshake->tls;
  spec.host = handshake->host;
  spec.port = std::to_string(handshake->port);
  spec.target = handshake->target;
  spec.fields = handshake->fields;
  if (spec.tls) {
    const TlsClientConfig roots = tls_root_store();
    spec.trust_roots_pem = roots.trust_roots_pem;
    spec.min_tls_version = roots.min_tls_version;
  }
  spec.connect_timeout_ms = kWsConnectLimitMs;
  spec.max_message_bytes = kWsMaxMessageBytes;
  spec.cancel = ctx.cancel.get();
  std::string error;
  client.connection = client.bridge->connect(spec, error);
  if (!client.connection) return fmt::format("connect {}: {}", url_for_display(url), error);
  return std::string();
}

// A body's error text as the stage's error: Cancelled when the run was stopped meanwhile (the
// client gave up its wait for that reason), else Query with the text unchanged.
EngineError ws_body_error(const EngineContext& ctx, std::string text) {
  if (ctx.cancelled()) return EngineError::cancelled();
  return EngineError::query(std::move(text));
}

std::string ws_relation(const NativeCall& call, const Json& s, const char* key) {
  return socket_settings::text(s, key, std::string(call.relation));
}

}  // namespace

void push_message_rows(std::string_view text, std::vector<JsonValue>& rows) {
  if (push_json_rows(text, rows)) return;
  Json row = Json::object();
  row["message"] = std::string(text);
  rows.emplace_back(std::move(row));
}

Result<std::string> run_websocket_sink(const NativeCall& call) {
  const EngineContext& ctx = call.ctx;
  if (ctx.cancelled()) return cancelled_error();
  const Json& s = call.settings.get();
  const std::string relation = ws_relation(call, s, "relation");
  const std::string url = socket_settings::text(s, "url");
  const auto message_column = socket_settings::optional_text(s, "message_column");
  TRY_ASSIGN(auto rows, read_upstream_rows(ctx, call.database, relation));

  WsClient client;
  TRY_ASSIGN(std::string failed, ws_open_client(ctx, url, socket_settings::header_pairs(s, "headers"), client));
  if (!failed.empty()) return std::unexpected(ws_body_error(ctx, std::move(failed)));
  std::uint64_t sent = 0;
  for (const auto& row : rows) {
    std::string payload;
    if (message_column) {
      const Json& object = row.get();
      auto it = object.find(*message_column);
      if (it == object.end()) continue;
      payload = value_message_text(*it);
    } else {
      payload = row_json_text(row);
    }
    std::string error;
    if (!client.bridge->send_text(client.connection, payload, kWsSendLimitMs, error))
      return std::unexpected(ws_body_error(ctx, "send: " + error));
    ++sent;
  }
  client.bridge->close(client.connection, kWsCloseLimitMs);
  return fmt::format("websocket: sent {} message(s) to {}", sent, url_for_display(url));
}

Result<std::string> run_websocket_source(const NativeCall& call) {
  const EngineContext& ctx = call.ctx;
  if (ctx.cancelled()) return cancelled_error();
  const Json& s = call.settings.get();
  const std::string relation = ws_relation(call, s, "node_id");
  const std::string url = socket_settings::text(s, "url");
  const auto subscribe = socket_settings::optional_text(s, "subscribe");
  const std::uint64_t max_messages = std::max<std::uint64_t>(1, socket_settings::count(s, "max_messages", 1));
  const std::uint64_t timeout_ms = socket_settings::count(s, "timeout_ms", 30000);

  WsClient client;
  TRY_ASSIGN(std::string failed, ws_open_client(ctx, url, socket_settings::header_pairs(s, "headers"), client));
  if (!failed.empty()) return std::unexpected(ws_body_error(ctx, std::move(failed)));
  if (subscribe) {
    std::string error;
    if (!client.bridge->send_text(client.connection, *subscribe, kWsSendLimitMs, error))
      return std::unexpected(ws_body_error(ctx, "send subscribe: " + error));
  }
  // The window starts once connected and subscribed.
  using Clock = std::chrono::steady_clock;
  const auto window = std::chrono::milliseconds(std::min<std::uint64_t>(timeout_ms, INT_MAX));
  const auto deadline = Clock::now() + window;
  std::vector<JsonValue> rows;
  while (rows.size() < max_messages) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    WebSocketReceived got = client.bridge->receive(client.connection, static_cast<int>(left.count()));
    if (got.kind == WebSocketReceiveKind::TimedOut || got.kind == WebSocketReceiveKind::Closed) break;
    if (got.kind == WebSocketReceiveKind::Cancelled) return cancelled_error();
    if (got.kind == WebSocketReceiveKind::Failed) return std::unexpected(ws_body_error(ctx, "recv: " + got.data));
    push_message_rows(got.kind == WebSocketReceiveKind::Text ? got.data : utf8_lossy(got.data), rows);
  }
  client.bridge->close(client.connection, kWsCloseLimitMs);
  TRY(spill_rows_untyped(ctx, call.database, relation, rows));
  return fmt::format("websocket: received {} message(s) from {} -> {}", rows.size(), url_for_display(url),
                     relation);
}

}  // namespace sorbel
