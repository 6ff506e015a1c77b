#include "console/server/request_origin.h"

#include <charconv>

#include "engine/base/text.h"

namespace sorbel {

namespace {

std::string_view without_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// "host", "host:port", "[v6]" or "[v6]:port" with the scheme's default port; none when the
// host is empty or the port is not 1-65535.
std::optional<WebOrigin> origin_of_authority(std::string scheme, std::string_view authority) {
  std::string_view host;
  std::string_view port_text;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return std::nullopt;
      port_text = rest.substr(1);
      if (port_text.empty()) return std::nullopt;
    }
  } else {
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      if (port_text.empty()) return std::nullopt;
    }
  }
  if (host.empty()) return std::nullopt;
  for (char c : host)
    if (static_cast<unsigned char>(c) <= 0x20 || c == '@' || c == '/' || c == '\\' || c == '?' || c == '#')
      return std::nullopt;
  std::uint32_t port = scheme == "https" ? 443 : 80;
  if (!port_text.empty()) {
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc{} || end != port_text.data() + port_text.size() || port == 0 || port > 65535)
      return std::nullopt;
  }
  return WebOrigin{std::move(scheme), ascii_lower(host), port};
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

std::string host_of(std::string_view value) {
  value = trim_view(value);
  if (value.starts_with("http://"))
    value.remove_prefix(7);
  else if (value.starts_with("https://"))
    value.remove_prefix(8);
  value = value.substr(0, value.find('/'));
  if (value.starts_with('[')) {
    value.remove_prefix(1);
    return std::string(value.substr(0, value.find(']')));
  }
  return std::string(value.substr(0, value.find(':')));
}

std::optional<WebOrigin> parse_web_origin(std::string_view text, bool url_with_path) {
  text = trim_view(text);
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string scheme = ascii_lower(text.substr(0, sep));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view authority = text.substr(sep + 3);
  const auto end = authority.find_first_of("/?#");
  if (end != std::string_view::npos) {
    if (!url_with_path) return std::nullopt;
    authority = authority.substr(0, end);
  }
  return origin_of_authority(scheme, authority);
}

std::optional<WebOrigin> request_own_origin(const ConsoleRequest& request) {
  if (!request.host) return std::nullopt;
  const bool tls = request.forwarded_proto && iequals_ascii(trim_view(*request.forwarded_proto), "https");
  return origin_of_authority(tls ? "https" : "http", trim_view(*request.host));
}

bool origin_allowed(const ConsoleRequest& request, std::string_view bind_host) {
  // "--host [::1]" binds the IPv6 loopback exactly as "::1" does; read as written it would not
  // be a loopback name and the Host check below would be skipped for a loopback-bound server.
  bind_host = without_brackets(bind_host);
  if (is_loopback_host(bind_host) && request.host && !is_loopback_host(host_of(*request.host)))
    return false;
  std::optional<WebOrigin> claimed;
  if (request.origin)
    claimed = parse_web_origin(*request.origin);
  else if (request.referer)
    claimed = parse_web_origin(*request.referer, true);
  else
    return true;
  if (!claimed) return false;
  const std::optional<WebOrigin> own = request_own_origin(request);
  return own && *claimed == *own;
}

bool is_state_changing_method(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

bool is_json_content_type(std::optional<std::string_view> content_type) {
  if (!content_type) return false;
  std::string_view media = content_type->substr(0, content_type->find(';'));
  return iequals_ascii(trim_view(media), "application/json");
}

std::optional<ConsoleResponse> request_origin_refusal(const ConsoleRequest& request, std::string_view bind_host) {
  // A loopback-bound server checks the Host header on every path, not only the API: a page
  // that rebinds its own name to 127.0.0.1 could otherwise read /metrics or / of an open server.
  const bool foreign_host = request.host && is_loopback_host(without_brackets(bind_host)) &&
                            !is_loopback_host(host_of(*request.host));
  const bool changes = is_state_changing_method(request.method);
  if (foreign_host || ((changes || request.path.starts_with("/api/")) && !origin_allowed(request, bind_host)))
    return answer_forbidden("blocked: cross-origin or non-local request");
  // A DELETE is never a "simple" request: a page elsewhere cannot send one without a preflight
  // that this server never grants, so it may come without a body or a type.
  if (changes && request.method != "DELETE" && !is_json_content_type(request.content_type))
    return answer_json_error("415 Unsupported Media Type", "send the request with Content-Type: application/json");
  return std::nullopt;
}

}  // namespace sorbel
