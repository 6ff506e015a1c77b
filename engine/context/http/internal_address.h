#pragma once
// Addresses that lead inside the machine or its own network: loopback, link-local (where cloud
// metadata services answer) and the private ranges. A redirect can point a request at them
// although the person running the pipeline never named them, so the HTTP agent follows a
// redirect there only to a host that was named.

#include <string_view>

namespace sorbel {

// True when `address` is an IPv4 or IPv6 address literal (IPv6 with or without brackets) in
// 0.0.0.0/8, 10.0.0.0/8, 100.64.0.0/10, 127.0.0.0/8, 169.254.0.0/16, 172.16.0.0/12,
// 192.168.0.0/16, ::, ::1, fc00::/7 or fe80::/10, or an IPv4-mapped or IPv4-compatible IPv6
// address of one of the IPv4 ranges. Any other text, host names included, is not.
bool is_internal_address(std::string_view address);

// True when `host` (a URL's host) is "localhost", a name under ".localhost", or an address
// literal that is_internal_address accepts. ASCII case and one trailing dot are ignored.
bool is_internal_host(std::string_view host);

}  // namespace sorbel
