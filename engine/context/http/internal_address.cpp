/*
 * Decides from the text alone, without a name lookup, whether a host or address literal leads to a
 * loopback, link-local or private range. A host is normalised and compared by name first, then
 * tried as an address. IPv4 addresses, plain or carried in IPv6, end in one range table.
 */
#include "engine/context/http/internal_address.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <string>

#include "engine/base/text.h"

namespace sorbel {

namespace {

bool internal_ipv4(std::uint32_t a) {
  const auto in = [a](std::uint32_t net, int bits) {
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (a & mask) == net;
  };
  return in(0x00000000, 8) || in(0x0A000000, 8) || in(0x64400000, 10) || in(0x7F000000, 8) ||
         in(0xA9FE0000, 16) || in(0xAC100000, 12) || in(0xC0A80000, 16);
}

}  // namespace

bool is_internal_address(std::string_view address) {
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
    address = address.substr(1, address.size() - 2);
  }
  if (address.empty() || address.size() > 64) return false;
  // inet_pton needs a terminated string, which a view does not promise.
  const std::string text(address);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return internal_ipv4(ntohl(v4.s_addr));
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  std::array<unsigned char, 16> b{};
  for (std::size_t i = 0; i < 16; ++i) b[i] = v6.s6_addr[i];
  bool first_ten_zero = true;
  for (std::size_t i = 0; i < 10; ++i) first_ten_zero = first_ten_zero && b[i] == 0;
  const std::uint32_t tail = (std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) |
                             (std::uint32_t{b[14]} << 8) | std::uint32_t{b[15]};
  // ::ffff:a.b.c.d and the old ::a.b.c.d reach the IPv4 address they carry; :: and ::1 are
  // among the latter, as 0.0.0.0 and 0.0.0.1, both inside 0.0.0.0/8.
  if (first_ten_zero && ((b[10] == 0xff && b[11] == 0xff) || (b[10] == 0 && b[11] == 0))) {
    return internal_ipv4(tail);
  }
  // Clearing the lowest bit lets both 0xfc and 0xfd match.
  if ((b[0] & 0xfe) == 0xfc) return true;                   // fc00::/7, unique local
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;   // fe80::/10, link-local
  return false;
}

bool is_internal_host(std::string_view host) {
  std::string h = ascii_lower(host);
  // Done before the comparisons so that "localhost." and "127.0.0.1." match.
  if (h.ends_with('.')) h.pop_back();
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  return is_internal_address(h);
}

}  // namespace sorbel
