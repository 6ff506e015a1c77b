// The WebSocket client on Boost.Beast. Every operation is started asynchronously and driven on
// the calling thread in slices of 50 ms, so that each wait ends at its time limit or soon after
// the cancel flag is set; nothing runs on another thread. Beast answers the server's pings by
// itself while a read is pending.

// Boost 1.74's asio uses std::exchange without including <utility>, which GCC 12's C++23
// library no longer pulls in on its own.
#include <utility>

#include "websocket_bridge.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <type_traits>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace sorbel {
namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using WsClock = std::chrono::steady_clock;

using PlainWs = websocket::stream<beast::tcp_stream>;
using SecureWs = websocket::stream<ssl::stream<beast::tcp_stream>>;

// How long a pending operation is given to finish once its socket was closed under it.
constexpr auto kWsDrainLimit = std::chrono::seconds(1);

struct WsConnection {
  net::io_context ioc{1};
  ssl::context tls{ssl::context::tls_client};
  std::unique_ptr<PlainWs> plain;
  std::unique_ptr<SecureWs> secure;
  const std::atomic<bool>* cancel = nullptr;
  // The one write-side operation in flight (resolve, connect, handshakes, a send, the close).
  bool op_done = false;
  beast::error_code op_ec;
  tcp::resolver::results_type resolved;
  // A read may be left pending by a receive that timed out; the close step ends it.
  beast::flat_buffer buffer;
  bool read_pending = false;
  bool read_done = false;
  beast::error_code read_ec;
};

enum class WsWait { Done, TimedOut, Cancelled };

WsWait ws_run_until(WsConnection& c, const bool& done, WsClock::time_point deadline, bool watch_cancel) {
  while (!done) {
    if (watch_cancel && c.cancel && c.cancel->load()) return WsWait::Cancelled;
    const auto now = WsClock::now();
    if (now >= deadline) return WsWait::TimedOut;
    const auto slice = std::min<WsClock::duration>(deadline - now, std::chrono::milliseconds(50));
    if (c.ioc.stopped()) c.ioc.restart();
    c.ioc.run_one_for(slice);
  }
  return WsWait::Done;
}

template <class Ws>
void ws_close_socket(Ws& ws) {
  beast::error_code ignored;
  beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(ws).socket().close(ignored);
}

// Ends the pending operation whose flag is `done` by closing the socket under it.
template <class Ws>
void ws_abort(WsConnection& c, Ws& ws, const bool& done) {
  ws_close_socket(ws);
  ws_run_until(c, done, WsClock::now() + kWsDrainLimit, false);
}

std::string ws_wait_text(WsWait w, int timeout_ms) {
  if (w == WsWait::Cancelled) return "cancelled";
  return "timed out after " + std::to_string(timeout_ms) + " ms";
}

void ws_start_op(WsConnection& c) {
  c.op_done = false;
  c.op_ec = {};
}

// Waits for the current operation; on time-out or cancel it is aborted. Empty when it ended
// without error, else the error text.
template <class Ws>
std::string ws_finish_op(WsConnection& c, Ws& ws, WsClock::time_point deadline, int timeout_ms) {
  const WsWait w = ws_run_until(c, c.op_done, deadline, true);
  if (w != WsWait::Done) {
    ws_abort(c, ws, c.op_done);
    return ws_wait_text(w, timeout_ms);
  }
  return c.op_ec ? c.op_ec.message() : std::string();
}

bool ws_is_ip_address(const std::string& host) {
  beast::error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

template <class Ws>
std::string ws_open(WsConnection& c, Ws& ws, const WebSocketConnectSpec& spec) {
  const auto deadline = WsClock::now() + std::chrono::milliseconds(spec.connect_timeout_ms);
  tcp::resolver resolver(c.ioc);
  ws_start_op(c);
  resolver.async_resolve(spec.host, spec.port, [&c](beast::error_code ec, tcp::resolver::results_type r) {
    c.op_ec = ec;
    c.resolved = std::move(r);
    c.op_done = true;
  });
  if (const WsWait w = ws_run_until(c, c.op_done, deadline, true); w != WsWait::Done) {
    resolver.cancel();
    ws_run_until(c, c.op_done, WsClock::now() + kWsDrainLimit, false);
    return ws_wait_text(w, spec.connect_timeout_ms);
  }
  if (c.op_ec) return c.op_ec.message();

  ws_start_op(c);
  beast::get_lowest_layer(ws).async_connect(c.resolved, [&c](beast::error_code ec, const tcp::endpoint&) {
    c.op_ec = ec;
    c.op_done = true;
  });
  if (auto failed = ws_finish_op(c, ws, deadline, spec.connect_timeout_ms); !failed.empty()) return failed;

  if constexpr (std::is_same_v<Ws, SecureWs>) {
    auto& tls = ws.next_layer();
    // A name, never an address, goes into SNI (RFC 6066).
    if (!ws_is_ip_address(spec.host)) SSL_set_tlsext_host_name(tls.native_handle(), spec.host.c_str());
    tls.set_verify_mode(ssl::verify_peer);
    tls.set_verify_callback(ssl::host_name_verification(spec.host));
    ws_start_op(c);
    tls.async_handshake(ssl::stream_base::client, [&c](beast::error_code ec) {
      c.op_ec = ec;
      c.op_done = true;
    });
    if (auto failed = ws_finish_op(c, ws, deadline, spec.connect_timeout_ms); !failed.empty()) return failed;
  }

  // The request carries the caller's fields in the caller's order; only the key is Beast's
  // own, since Beast checks the server's Sec-WebSocket-Accept against the key it made.
  ws.set_option(websocket::stream_base::decorator([fields = spec.fields](websocket::request_type& req) {
    const std::string key(req[beast::http::field::sec_websocket_key]);
    for (auto it = req.begin(); it != req.end();) it = req.erase(it);
    for (const auto& [name, value] : fields)
      req.insert(name, beast::iequals(name, "Sec-WebSocket-Key") ? key : value);
  }));
  ws.read_message_max(spec.max_message_bytes);
  std::string host_field = "localhost";
  for (const auto& [name, value] : spec.fields)
    if (beast::iequals(name, "Host")) host_field = value;
  websocket::response_type response;
  ws_start_op(c);
  ws.async_handshake(response, host_field, spec.target, [&c](beast::error_code ec) {
    c.op_ec = ec;
    c.op_done = true;
  });
  return ws_finish_op(c, ws, deadline, spec.connect_timeout_ms);
}

template <class F>
decltype(auto) ws_visit(WsConnection& c, F&& f) {
  if (c.secure) return f(*c.secure);
  return f(*c.plain);
}

void* ws_connect(const WebSocketConnectSpec& spec, std::string& error) {
  auto c = std::make_unique<WsConnection>();
  c->cancel = spec.cancel;
  if (spec.tls) {
    SSL_CTX_set_min_proto_version(c->tls.native_handle(),
                                  spec.min_tls_version == "1.3" ? TLS1_3_VERSION : TLS1_2_VERSION);
    beast::error_code ec;
    c->tls.add_certificate_authority(net::buffer(spec.trust_roots_pem), ec);
    if (ec && spec.trust_roots_pem.find("BEGIN CERTIFICATE") != std::string::npos) {
      error = "could not load the trusted certificates: " + ec.message();
      return nullptr;
    }
    c->secure = std::make_unique<SecureWs>(c->ioc, c->tls);
  } else {
    c->plain = std::make_unique<PlainWs>(c->ioc);
  }
  std::string failed = ws_visit(*c, [&](auto& ws) { return ws_open(*c, ws, spec); });
  if (!failed.empty()) {
    error = std::move(failed);
    ws_visit(*c, [](auto& ws) { ws_close_socket(ws); });
    c->ioc.restart();
    c->ioc.run_for(kWsDrainLimit);
    return nullptr;
  }
  return c.release();
}

bool ws_send_text(void* handle, std::string_view text, int timeout_ms, std::string& error) {
  auto& c = *static_cast<WsConnection*>(handle);
  const auto deadline = WsClock::now() + std::chrono::milliseconds(timeout_ms);
  error = ws_visit(c, [&](auto& ws) {
    ws.text(true);
    ws_start_op(c);
    ws.async_write(net::buffer(text.data(), text.size()), [&c](beast::error_code ec, std::size_t) {
      c.op_ec = ec;
      c.op_done = true;
    });
    return ws_finish_op(c, ws, deadline, timeout_ms);
  });
  return error.empty();
}

WebSocketReceived ws_receive(void* handle, int timeout_ms) {
  auto& c = *static_cast<WsConnection*>(handle);
  const auto deadline = WsClock::now() + std::chrono::milliseconds(timeout_ms);
  return ws_visit(c, [&](auto& ws) -> WebSocketReceived {
    if (!c.read_pending) {
      c.buffer.clear();
      c.read_done = false;
      c.read_ec = {};
      c.read_pending = true;
      ws.async_read(c.buffer, [&c](beast::error_code ec, std::size_t) {
        c.read_ec = ec;
        c.read_done = true;
      });
    }
    switch (ws_run_until(c, c.read_done, deadline, true)) {
      case WsWait::TimedOut: return {WebSocketReceiveKind::TimedOut, {}};
      case WsWait::Cancelled: return {WebSocketReceiveKind::Cancelled, {}};
      case WsWait::Done: break;
    }
    c.read_pending = false;
    if (c.read_ec == websocket::error::closed) return {WebSocketReceiveKind::Closed, {}};
    if (c.read_ec) return {WebSocketReceiveKind::Failed, c.read_ec.message()};
    const auto kind = ws.got_text() ? WebSocketReceiveKind::Text : WebSocketReceiveKind::Binary;
    return {kind, beast::buffers_to_string(c.buffer.data())};
  });
}

void ws_close(void* handle, int timeout_ms) {
  auto& c = *static_cast<WsConnection*>(handle);
  const auto deadline = WsClock::now() + std::chrono::milliseconds(timeout_ms);
  ws_visit(c, [&](auto& ws) {
    if (ws.is_open()) {
      ws_start_op(c);
      ws.async_close(websocket::close_reason{}, [&c](beast::error_code ec) {
        c.op_ec = ec;
        c.op_done = true;
      });
      if (ws_run_until(c, c.op_done, deadline, false) != WsWait::Done) ws_abort(c, ws, c.op_done);
    }
    // A read left pending by a timed-out receive ends with the peer's Close reply, or here.
    if (c.read_pending) {
      if (ws_run_until(c, c.read_done, deadline, false) != WsWait::Done) ws_abort(c, ws, c.read_done);
      c.read_pending = false;
    }
  });
}

void ws_destroy(void* handle) {
  std::unique_ptr<WsConnection> c(static_cast<WsConnection*>(handle));
  if (!c) return;
  ws_visit(*c, [](auto& ws) { ws_close_socket(ws); });
  c->ioc.restart();
  c->ioc.run_for(kWsDrainLimit);
}

}  // namespace
}  // namespace sorbel

extern "C" __attribute__((visibility("default"))) const void* sorbel_bridge_websocket() {
  static const sorbel::WebSocketBridge table{sorbel::ws_connect, sorbel::ws_send_text, sorbel::ws_receive,
                                             sorbel::ws_close, sorbel::ws_destroy};
  return &table;
}
