#pragma once
// One console or web-editor request in plain form, so that the authorisation gate, the routers
// and the handlers never touch the HTTP layer: the layer hands over the request head and body
// as standard types and `parse_console_request` makes the record every handler reads.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sorbel {

// Header fields as the HTTP layer received them, in order, names as sent.
using HttpHeaderFields = std::vector<std::pair<std::string, std::string>>;

// The head of one received request.
struct ConsoleRequestHead {
  std::string method;  // "GET", "POST", ... or an extension method's own text
  std::string target;  // the request target as sent: origin form "/p?q", or absolute form
  HttpHeaderFields headers;
  std::string peer;  // the remote address, "host:port" ("[v6]:port"); empty when unknown
};

struct ConsoleRequest {
  std::string method;
  std::string path;  // the target's path without the query; "/" when it is empty
  std::string body;  // the whole body, unparsed
  std::optional<std::string> origin;
  std::optional<std::string> host;
  std::optional<std::string> authorization;
  std::optional<std::string> cookie;
  std::optional<std::string> forwarded_proto;  // X-Forwarded-Proto
  std::optional<std::string> forwarded_for;    // X-Forwarded-For, believed only from a trusted proxy
  std::optional<std::string> session_secret;   // X-Sorbel-Session: a browser session's secret
  std::optional<std::string> referer;
  std::optional<std::string> content_type;
  std::map<std::string, std::string> query;    // decoded; a later duplicate name wins
  std::string peer;                            // as in ConsoleRequestHead
};

// The first value of header `name` (matched without regard to ASCII case) when it is visible
// ASCII text (tab, space and 0x21-0x7E); none when the header is absent or its first value
// holds any other byte, so a raw UTF-8 cookie never reaches a handler half-read.
std::optional<std::string> header_text(const HttpHeaderFields& headers, std::string_view name);

// The record of one request. Never fails: unreadable headers become empty fields, a target
// without "?" an empty query, malformed escapes stay literal. The query is split at "&", empty
// pieces skipped, each piece split at its first "=" (none: the empty value), both sides decoded
// with `percent_decode`. A fragment ("#...") of the target is not part of the query.
ConsoleRequest parse_console_request(const ConsoleRequestHead& head, std::string body);

// The value of cookie `name` in a Cookie header: pieces split at ";", each at its first "=",
// names and values trimmed; the first piece whose name matches exactly. None when absent.
std::optional<std::string> cookie_value(std::string_view cookie_header, std::string_view name);

// Every value of cookie `name`, read as cookie_value reads the first, in the order sent, each
// once. A browser sends every cookie of a name that matches the request: a page on another port
// of the same host can set one with a narrower path, which the browser sends first, so a reader
// that must find the cookie its server issued looks at all of them.
std::vector<std::string> cookie_values(std::string_view cookie_header, std::string_view name);

// One query component decoded: "+" is a space, "%" and two hexadecimal digits the byte they
// spell, any other "%" stays as it is; the bytes are then read as UTF-8, each ill-formed
// sequence replaced by U+FFFD.
std::string percent_decode(std::string_view component);

}  // namespace sorbel
