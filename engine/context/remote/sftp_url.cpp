#include "engine/context/remote/sftp_url.h"

#include <fmt/format.h>

#include <charconv>

namespace sorbel {

Result<SftpUrl> parse_sftp_url(std::string_view location) {
  if (!location.starts_with("sftp://"))
    return config_error(fmt::format("xml: not an sftp URL: {}", location));
  std::string_view rest = location.substr(7);
  SftpUrl url;
  std::string_view authority = rest;
  if (const std::size_t slash = rest.find('/'); slash != std::string_view::npos) {
    authority = rest.substr(0, slash);
    url.path = std::string(rest.substr(slash));
  }
  std::string_view remainder = authority;
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    url.user = std::string(authority.substr(0, at));
    remainder = authority.substr(at + 1);
  }
  std::string_view host = remainder;
  if (const std::size_t colon = remainder.rfind(':'); colon != std::string_view::npos) {
    host = remainder.substr(0, colon);
    const std::string_view digits = remainder.substr(colon + 1);
    std::uint16_t port = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // The whole text must be digits that fit 16 bits. "box:99999" overflows, so the port stays 22,
    // yet the host is still cut to "box".
    if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty()) url.port = port;
  }
  if (host.empty()) return config_error(fmt::format("xml: sftp URL has no host: {}", location));
  url.host = std::string(host);
  return url;
}

}  // namespace sorbel
