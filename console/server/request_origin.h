#pragma once
// Whether a request may use the console's or the web editor's API: the Origin and Host check
// that keeps other web pages (another site, or another port of this machine) and other machines
// (DNS rebinding onto a loopback-bound server) away from it, and the content type every
// state-changing request must declare so that a page elsewhere cannot send one as a "simple"
// cross-origin request.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "console/server/request.h"
#include "console/server/response.h"

namespace sorbel {

// True exactly for "127.0.0.1", "localhost" and "::1", byte for byte: no brackets, no port, no
// case folding (anything else counts as not local, the safe reading).
bool is_loopback_host(std::string_view host);

// The host part of an Origin or Host value: white space trimmed, a leading "http://" or
// "https://" removed, cut at the first "/"; then what lies between "[" and "]" for a bracketed
// IPv6 address (to the end without "]"), else the part before the first ":".
std::string host_of(std::string_view value);

// A web origin: scheme ("http" or "https", lower case), host (lower case, an IPv6 address
// without its brackets) and port (the scheme's default when none is written).
struct WebOrigin {
  std::string scheme;
  std::string host;
  std::uint32_t port = 0;
  bool operator==(const WebOrigin&) const = default;
};

// The origin an Origin header names ("http://127.0.0.1:8080"), or the origin of a Referer
// ("http://127.0.0.1:8080/index.html?x", when `url_with_path`). None for "null", another
// scheme, user information, an empty host or a port that is not 1-65535.
std::optional<WebOrigin> parse_web_origin(std::string_view text, bool url_with_path = false);

// The origin a request was sent to: the scheme "https" when X-Forwarded-Proto says so (a proxy
// ended TLS in front of us), else "http", with the Host header's host and port. None without a
// readable Host header.
std::optional<WebOrigin> request_own_origin(const ConsoleRequest& request);

// Whether `request` may use the API of a server bound to `bind_host` (the --host text; a
// bracketed IPv6 address counts as the address inside the brackets):
// 1. a loopback-bound server refuses a Host header whose host is not a loopback name;
// 2. the request's claimed origin is its Origin header, or without one the origin of its
//    Referer; with neither it is allowed (a program, not a page, sent it);
// 3. otherwise allowed exactly when that origin is readable and equals `request_own_origin`:
//    same scheme, host and port. Another port of the same machine is another origin.
bool origin_allowed(const ConsoleRequest& request, std::string_view bind_host);

// True for a method that may change something: POST, PUT, PATCH and DELETE, as written (any
// other method matches no route that changes anything).
bool is_state_changing_method(std::string_view method);

// True when a Content-Type value names application/json (the media type compared without
// ASCII case, parameters such as "; charset=utf-8" allowed).
bool is_json_content_type(std::optional<std::string_view> content_type);

// The one screen in front of every console and web-editor request, on its head alone; none
// lets the request go on:
// - a loopback-bound server answers a foreign Host on any path 403 "blocked: cross-origin or
//   non-local request", and so does a request to a path under "/api/", or any state-changing
//   request, whose origin is not allowed (`origin_allowed`);
// - a POST, PUT or PATCH without a JSON content type is answered 415 "send the request with
//   Content-Type: application/json" (a DELETE cannot be sent across origins without a
//   preflight, which this server never grants, so it needs neither body nor type).
std::optional<ConsoleResponse> request_origin_refusal(const ConsoleRequest& request, std::string_view bind_host);

}  // namespace sorbel
