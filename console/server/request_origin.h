#pragma once
// Whether a request may use the console's API: the Origin and Host check that keeps other web
// pages (cross-site requests) and other machines (DNS rebinding onto a loopback-bound server)
// away from it.

#include <string>
#include <string_view>

#include "console/server/request.h"

namespace sorbel {

// True exactly for "127.0.0.1", "localhost" and "::1", byte for byte: no brackets, no port, no
// case folding (anything else counts as not local, the safe reading).
bool is_loopback_host(std::string_view host);

// The host part of an Origin or Host value: white space trimmed, a leading "http://" or
// "https://" removed, cut at the first "/"; then what lies between "[" and "]" for a bracketed
// IPv6 address (to the end without "]"), else the part before the first ":".
std::string host_of(std::string_view value);

// Whether `request` may use the API of a server bound to `bind_host` (the --host text; a
// bracketed IPv6 address counts as the address inside the brackets):
// 1. a loopback-bound server refuses a Host header whose host is not a loopback name;
// 2. no Origin header: allowed;
// 3. an Origin whose host is a loopback name: allowed;
// 4. otherwise allowed exactly when the Origin's host equals the Host header's host or the bind
//    host. Comparisons are exact and case-sensitive.
bool origin_allowed(const ConsoleRequest& request, std::string_view bind_host);

}  // namespace sorbel
