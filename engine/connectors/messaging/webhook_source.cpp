#include "engine/connectors/messaging/webhook_source.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "engine/base/text.h"
#include "engine/base/unique_fd.h"
#include "engine/base/utf8.h"
#include "engine/connectors/messaging/socket_settings_internal.h"
#include "engine/connectors/messaging/stream_frame.h"
#include "engine/context/http/server.h"
#include "engine/exec/loop/native.h"
#include "engine/exec/loop/run_entry.h"

namespace sorbel {

namespace {

constexpr std::string_view kWebhookNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
// How long the accept loop rests when nobody is waiting; the cancel flag and the window's end
// are looked at between two rests.
constexpr int kWebhookAcceptPauseMs = 50;

HttpServerLimits webhook_limits() {
  HttpServerLimits limits;
  limits.max_head_bytes = kWebhookMaxHeadBytes;
  limits.max_line_bytes = kWebhookMaxHeadBytes;
  limits.max_header_lines = kWebhookMaxHeadBytes / 4;
  limits.max_body_bytes = kWebhookMaxBodyBytes;
  limits.read_timeout = std::chrono::seconds(1);
  // A sender that trickles its bytes in under the per-read limit still ends here.
  limits.request_timeout = std::chrono::seconds(60);
  limits.write_timeout = std::chrono::seconds(5);
  return limits;
}

std::string webhook_refusal_reply(int status) {
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status,
                     http_reason_phrase(status));
}

// Answers every held connection with the outcome and closes it, through the run entry's one
// answering function.
void webhook_answer_now(std::vector<HeldConnection>& held, bool ok) {
  Locked<std::vector<HeldConnection>> list;
  list.value = std::move(held);
  held.clear();
  answer_held_connections(list, ok);
}

}  // namespace

std::expected<InboundRequest, WebhookRefusal> read_http_request(HttpConnection& connection) {
  auto head = connection.read_head();
  if (!head) return std::unexpected(WebhookRefusal{head.error().status, head.error().text});
  for (const auto& [name, value] : head->fields)
    if (iequals_ascii(name, "transfer-encoding") && ascii_lower(value).find("chunked") != std::string::npos)
      return std::unexpected(WebhookRefusal{411, "chunked bodies are not accepted; send Content-Length"});
  if (head->content_length && *head->content_length > kWebhookMaxBodyBytes)
    return std::unexpected(WebhookRefusal{
        400, fmt::format("request body too large ({} bytes; max {})", *head->content_length, kWebhookMaxBodyBytes)});
  auto body = connection.read_body();
  if (!body) return std::unexpected(WebhookRefusal{body.error().status, body.error().text});
  InboundRequest request;
  request.method = std::move(head->method);
  request.path = std::move(head->target);
  request.headers = std::move(head->fields);
  request.body = std::move(*body);
  return request;
}

std::vector<JsonValue> webhook_request_rows(const InboundRequest& request) {
  std::vector<JsonValue> rows;
  const std::string text = utf8_lossy(request.body);
  if (push_json_rows(text, rows)) return rows;
  Json headers = Json::object();
  for (const auto& [name, value] : request.headers) headers[utf8_lossy(name)] = utf8_lossy(value);
  Json row = Json::object();
  row["method"] = utf8_lossy(request.method);
  row["path"] = utf8_lossy(request.path);
  row["body"] = text;
  row["headers"] = std::move(headers);
  rows.emplace_back(std::move(row));
  return rows;
}

Result<std::string> run_webhook_source(const NativeCall& call) {
  const EngineContext& ctx = call.ctx;
  if (ctx.cancelled()) return cancelled_error();
  const Json& s = call.settings.get();
  const std::string relation = socket_settings::text(s, "node_id", std::string(call.relation));
  const std::uint64_t port = socket_settings::count(s, "port", 0);
  if (port < 1 || port > 65535)
    return std::unexpected(EngineError::config(
        fmt::format("webhook source '{}': port must be an integer from 1 to 65535", relation)));
  const std::uint64_t max_requests = std::max<std::uint64_t>(1, socket_settings::count(s, "max_requests", 1));
  const std::uint64_t timeout_ms = socket_settings::count(s, "timeout_ms", 30000);
  const auto path_filter = socket_settings::optional_text(s, "path_filter");

  const std::string address = fmt::format("127.0.0.1:{}", port);
  auto listener = tcp_listener_bind(address);
  if (!listener) return std::unexpected(EngineError::query(fmt::format("webhook bind {}: {}", address, listener.error())));
  const int flags = ::fcntl(listener->fd(), F_GETFL);
  if (flags < 0 || ::fcntl(listener->fd(), F_SETFL, flags | O_NONBLOCK) != 0)
    return std::unexpected(EngineError::query(fmt::format("webhook set_nonblocking: {}", std::strerror(errno))));

  using Clock = std::chrono::steady_clock;
  // Longer than a century is no limit at all, and must not overflow the clock.
  const auto window = std::chrono::milliseconds(std::min<std::uint64_t>(timeout_ms, 3'000'000'000'000ull));
  const auto deadline = Clock::now() + window;
  const HttpServerLimits limits = webhook_limits();
  std::vector<HeldConnection> held;
  std::vector<JsonValue> rows;
  std::uint64_t requests = 0;
  while (requests < max_requests) {
    // Dropping a held connection closes it without a reply.
    if (ctx.cancelled()) return cancelled_error();
    if (Clock::now() >= deadline) break;
    const int fd = ::accept4(listener->fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
        pollfd p{listener->fd(), POLLIN, 0};
        ::poll(&p, 1, kWebhookAcceptPauseMs);
        continue;
      }
      return std::unexpected(EngineError::query(fmt::format("webhook accept: {}", std::strerror(errno))));
    }
    HttpConnection connection(UniqueFd(fd), limits, ctx.cancel.get());
    auto request = read_http_request(connection);
    if (!request) {
      if (ctx.cancelled()) continue;  // the read was cut by the stop; the loop ends the stage
      connection.write(webhook_refusal_reply(request.error().status));
      std::fprintf(stderr, "webhook: skipping request (%d): %s\n", request.error().status,
                   request.error().message.c_str());
      connection.finish();
      continue;
    }
    if (path_filter && !request->path.starts_with(*path_filter)) {
      connection.write(kWebhookNotFound);
      connection.finish();
      continue;
    }
    for (auto& row : webhook_request_rows(*request)) rows.push_back(std::move(row));
    ++requests;
    held.push_back(connection.keep());
  }

  auto landed = spill_rows_untyped(ctx, call.database, relation, rows);
  if (landed && ctx.held_connections) {
    std::lock_guard lock(ctx.held_connections->mu);
    for (auto& c : held) ctx.held_connections->value.push_back(std::move(c));
    held.clear();
  } else {
    webhook_answer_now(held, landed.has_value());
  }
  if (!landed) return std::unexpected(std::move(landed.error()));
  return fmt::format("webhook: collected {} request(s) ({} row(s)) on :{} -> {}", requests, rows.size(), port,
                     relation);
}

}  // namespace sorbel
