#include "engine/connectors/messaging/websocket/handshake.h"

#include <array>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "engine/base/base64_text.h"
#include "engine/base/os_random.h"
#include "engine/base/text.h"
#include "engine/base/url/userinfo.h"

namespace sorbel {

namespace {

// Where the authority of "scheme://authority/path" ends: at the first "/", "?" or "#".
std::size_t ws_authority_end(std::string_view rest) {
  const std::size_t end = rest.find_first_of("/?#");
  return end == std::string_view::npos ? rest.size() : end;
}

bool ws_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool ws_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!ws_token_char(c)) return false;
  return true;
}

bool ws_valid_header_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

// Characters a host name may not hold (the URL standard's forbidden host code points).
bool ws_forbidden_host_char(unsigned char c) {
  return c <= 0x20 || c == 0x7f || std::strchr("#%/:<>?@[\\]^|", c) != nullptr;
}

// The path and query as they go on the request line: bytes a request line cannot carry
// (spaces, controls, non-ASCII) percent-encoded, the fragment left out.
std::string ws_request_target(std::string_view rest) {
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::string target;
  if (rest.empty() || rest.front() != '/') target.push_back('/');
  for (unsigned char c : rest) {
    if (c <= 0x20 || c >= 0x7f)
      target += fmt::format("%{:02X}", c);
    else
      target.push_back(static_cast<char>(c));
  }
  return target;
}

void ws_set_field(WebSocketHeaders& fields, std::string name, std::string value) {
  std::erase_if(fields, [&](const auto& f) { return iequals_ascii(f.first, name); });
  fields.emplace_back(std::move(name), std::move(value));
}

}  // namespace

std::string_view WebSocketHandshake::field(std::string_view name) const {
  for (const auto& [n, v] : fields)
    if (iequals_ascii(n, name)) return v;
  return {};
}

std::expected<WebSocketHandshake, std::string> websocket_handshake_request(std::string_view url,
                                                                           const WebSocketHeaders& headers) {
  const std::string shown = url_for_display(url);
  const std::size_t sep = url.find("://");
  const std::string scheme = ascii_lower(url.substr(0, sep == std::string_view::npos ? url.size() : sep));
  if (scheme != "ws" && scheme != "wss")
    return std::unexpected(fmt::format("websocket url must start with ws:// or wss:// (got '{}')", shown));
  const auto bad = [&](std::string_view why) {
    return std::unexpected(fmt::format("bad websocket url {}: {}", shown, why));
  };
  if (sep == std::string_view::npos) return bad("relative URL without a base");

  WebSocketHandshake h;
  h.tls = scheme == "wss";
  h.port = h.tls ? 443 : 80;
  const std::string_view rest = url.substr(sep + 3);
  const std::size_t authority_end = ws_authority_end(rest);
  std::string_view authority = rest.substr(0, authority_end);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return bad("empty host");

  std::string_view host;
  std::string_view port_text;
  bool has_port = false;
  if (authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad("invalid IPv6 address");
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("invalid IPv6 address");
      has_port = true;
      port_text = after.substr(1);
    }
    if (host.empty() || host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos)
      return bad("invalid IPv6 address");
  } else {
    const std::size_t colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      has_port = true;
      port_text = authority.substr(colon + 1);
    }
    if (host.empty()) return bad("empty host");
    for (unsigned char c : host)
      if (ws_forbidden_host_char(c)) return bad("invalid domain character");
  }
  if (has_port && !port_text.empty()) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || value > 65535)
      return bad("invalid port number");
    h.port = static_cast<std::uint16_t>(value);
  }
  h.host = ascii_lower(host);
  h.target = ws_request_target(rest.substr(authority_end));

  std::array<unsigned char, 16> nonce{};
  if (!fill_os_random(nonce)) return std::unexpected(std::string("could not read random bytes for the handshake key"));
  std::string host_field = authority.front() == '[' ? std::string(authority) : ascii_lower(authority);
  h.fields = {{"Host", std::move(host_field)},
              {"Connection", "Upgrade"},
              {"Upgrade", "websocket"},
              {"Sec-WebSocket-Version", "13"},
              {"Sec-WebSocket-Key", encode_base64(std::string_view(reinterpret_cast<const char*>(nonce.data()),
                                                                   nonce.size()))}};
  for (const auto& [name, value] : headers)
    if (ws_valid_header_name(name) && ws_valid_header_value(value)) ws_set_field(h.fields, name, value);
  return h;
}

}  // namespace sorbel
