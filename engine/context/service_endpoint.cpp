/*
 * Turns the text of an endpoint setting into checked parts from which requests can be built.
 * Parsing splits off the scheme, cuts the rest at the first path, query or fragment mark, then
 * separates host from port and puts both back together in normal form. The hub's address goes
 * through that parser when it is configured and falls back to a constant otherwise. Filling in a
 * region is plain text replacement and checks nothing.
 */
#include "engine/context/service_endpoint.h"

#include <charconv>

#include <fmt/format.h>

#include "engine/base/text.h"
#include "engine/context/process_env.h"

namespace sorbel {

namespace {

bool service_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
}

}  // namespace

Result<ServiceEndpoint> parse_service_endpoint(std::string_view url, std::string_view setting) {
  const std::size_t sep = url.find("://");
  ServiceEndpoint out;
  if (sep != std::string_view::npos) out.scheme = ascii_lower(url.substr(0, sep));
  if (out.scheme != "http" && out.scheme != "https")
    return std::unexpected(EngineError::config(fmt::format("{}: the endpoint must be an http:// or https:// URL", setting)));
  // A missing "://" leaves the scheme empty and has already returned above, so sep + 3 is within
  // the text here.
  std::string_view rest = url.substr(sep + 3);
  const std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  const std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (authority.find('@') != std::string_view::npos)
    return std::unexpected(
        EngineError::config(fmt::format("{}: the endpoint must not carry a user name or password", setting)));
  if (!tail.empty() && tail != "/")
    return std::unexpected(EngineError::config(
        fmt::format("{}: the endpoint takes only a scheme, a host and a port, no path, query or fragment", setting)));

  std::string host;
  std::string_view port_text;
  // An IPv6 address contains colons itself, so the port is looked for only after the closing
  // bracket.
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos)
      return std::unexpected(EngineError::config(fmt::format("{}: the endpoint's host is not valid", setting)));
    host = ascii_lower(authority.substr(0, close + 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':')
      return std::unexpected(EngineError::config(fmt::format("{}: the endpoint's host is not valid", setting)));
    if (!after.empty()) port_text = after.substr(1);
    // Only the text between the brackets is checked. The host is lower case by now, so "A" to "F"
    // pass as well.
    for (char c : host.substr(1, host.size() - 2))
      if (!(c == ':' || c == '.' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
        return std::unexpected(EngineError::config(fmt::format("{}: the endpoint's host is not valid", setting)));
  } else {
    const std::size_t colon = authority.find(':');
    host = ascii_lower(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    for (char c : host)
      if (!service_host_char(c))
        return std::unexpected(EngineError::config(fmt::format("{}: the endpoint's host is not valid", setting)));
  }
  if (host.empty() || host == "[]")
    return std::unexpected(EngineError::config(fmt::format("{}: the endpoint has no host", setting)));

  out.host = host;
  // An empty port text, from no colon or from a bare trailing one as in "host:", means the
  // scheme's default port.
  if (!port_text.empty()) {
    unsigned port = 0;
    auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // Checking `ptr` rejects trailing characters: "80x" parses as 80 but stops before the "x".
    if (ec != std::errc() || ptr != port_text.data() + port_text.size() || port == 0 || port > 65535)
      return std::unexpected(EngineError::config(fmt::format("{}: the endpoint's port is not valid", setting)));
    // With https, "Example.com:443" gives the host "example.com"; with http, the same text gives
    // "example.com:443".
    const unsigned default_port = out.scheme == "https" ? 443 : 80;
    // The HTTP client leaves the scheme's default port out of the Host header, and a signature
    // covers the header exactly as sent.
    if (port != default_port) out.host += fmt::format(":{}", port);
  }
  out.base_url = fmt::format("{}://{}", out.scheme, out.host);
  return out;
}

std::string regional_endpoint_text(std::string_view region, const std::optional<std::string>& override_url,
                                   std::string_view default_url) {
  std::string url = override_url.value_or(std::string(default_url));
  // The search resumes behind the inserted region, so a region that itself contained the marker
  // could not loop forever. The 8 is the length of "{region}".
  for (std::size_t at = url.find("{region}"); at != std::string::npos; at = url.find("{region}", at + region.size()))
    url.replace(at, 8, region);
  return url;
}

Result<std::string> hub_base_url() {
  std::optional<std::string> configured = get_env_var("SORBEL_HF_ENDPOINT");
  // A setting of nothing but white space counts as unset.
  if (configured && !trim_view(*configured).empty()) {
    TRY_ASSIGN(ServiceEndpoint endpoint, parse_service_endpoint(trim_view(*configured), "SORBEL_HF_ENDPOINT"));
    return endpoint.base_url;
  }
  return std::string(kHubDefaultEndpoint);
}

}  // namespace sorbel
