#pragma once
// The WebSocket client's opening handshake as the stages build it (RFC 6455, section 4.1), and
// the form of a ws:// or wss:// URL that may be quoted in a message.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sorbel {

using WebSocketHeaders = std::vector<std::pair<std::string, std::string>>;

struct WebSocketHandshake {
  bool tls = false;         // wss
  std::string host;         // to connect to: a name or an address (an IPv6 one without brackets)
  std::uint16_t port = 80;  // given, else 80 for ws and 443 for wss
  std::string target;       // path and query, "/" when the URL has no path
  // The request's fields in the order sent: Host, Connection, Upgrade, Sec-WebSocket-Version,
  // Sec-WebSocket-Key (16 fresh random bytes in base64), then the configured headers, each
  // replacing every field of its name (names compared without ASCII case).
  WebSocketHeaders fields;

  // The value of a field, its name compared without ASCII case; empty when absent.
  std::string_view field(std::string_view name) const;
};

// Builds the GET request that opens a connection to `url`. Errors (the URL quoted without its
// user information): "websocket url must start with ws:// or wss:// (got '{}')" when the scheme
// (the text before "://", ASCII case ignored) is neither; "bad websocket url {}: {}" when the
// URL is not absolute, has no authority, an empty host or a bad port. A configured header whose
// name is not an HTTP token or whose value holds a control character other than tab is left out.
std::expected<WebSocketHandshake, std::string> websocket_handshake_request(std::string_view url,
                                                                           const WebSocketHeaders& headers);

}  // namespace sorbel
