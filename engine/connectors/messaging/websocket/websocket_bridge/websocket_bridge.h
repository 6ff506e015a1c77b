#pragma once
// The WebSocket client bridge (Boost.Beast over Asio, OpenSSL for wss): one blocking connection
// per handle, every wait bounded by a time limit and cut short by a cancel flag. Standard types
// only, so that Beast's headers and OpenSSL stay in the bridge's one source.

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sorbel {

struct WebSocketConnectSpec {
  bool tls = false;
  std::string host;  // to resolve and, with TLS, to verify the certificate against
  std::string port;  // decimal
  std::string target;
  // Every field of the opening request in the order sent, Host included. The bridge sends its
  // own fresh Sec-WebSocket-Key in that field's place: the server's accept value is checked
  // against the key the client library made.
  std::vector<std::pair<std::string, std::string>> fields;
  std::string trust_roots_pem;  // the certificates wss trusts
  std::string min_tls_version;  // "1.2" or "1.3"
  int connect_timeout_ms = 30000;  // resolve, TCP, TLS and the handshake together
  std::size_t max_message_bytes = 16 * 1024 * 1024;
  const std::atomic<bool>* cancel = nullptr;  // may be null
};

enum class WebSocketReceiveKind {
  Text,
  Binary,
  Closed,     // the server's Close frame, or a connection whose closing handshake is over
  TimedOut,   // nothing whole arrived within the limit; the connection is left for close()
  Cancelled,  // the cancel flag was set while waiting
  Failed,     // `data` holds the client's error text; a connection dropped without Close is one
};

struct WebSocketReceived {
  WebSocketReceiveKind kind = WebSocketReceiveKind::Failed;
  std::string data;  // the message's bytes, or the error text
};

struct WebSocketBridge {
  // An open connection, or null with `error` set ("cancelled" when the flag was set). Free it
  // with destroy().
  void* (*connect)(const WebSocketConnectSpec& spec, std::string& error);
  // Sends one text frame and waits until it is written. False with `error` set.
  bool (*send_text)(void* connection, std::string_view text, int timeout_ms, std::string& error);
  // The next data message; pings and pongs are answered or ignored on the way.
  WebSocketReceived (*receive)(void* connection, int timeout_ms);
  // Sends a Close frame without a status code and waits at most `timeout_ms` for the peer's
  // reply; every error is ignored.
  void (*close)(void* connection, int timeout_ms);
  void (*destroy)(void* connection);
};

}  // namespace sorbel
