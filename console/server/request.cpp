/*
 * Splits a received request into the plain record that handlers read. `parse_console_request` cuts
 * the target into path and query, picks its headers through `header_text`, then decodes the query
 * pieces into a map. The path is copied as sent, without percent decoding. The cookie readers work
 * separately on a raw Cookie text and decode no escapes either.
 */
#include "console/server/request.h"

#include <algorithm>

#include "engine/base/text.h"
#include "engine/base/utf8.h"

namespace sorbel {

namespace {

bool request_header_byte_visible(unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); }

// The path and the query text of a request target. An absolute-form target
// ("http://host:8080/p?q") carries its authority before the path; the path starts at the first
// "/" after it.
std::pair<std::string_view, std::string_view> request_target_parts(std::string_view target) {
  // The fragment goes first, so a "?" behind "#" opens no query: "/p#a?b" gives path "/p" and an
  // empty query.
  if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  std::string_view query;
  if (auto q = target.find('?'); q != std::string_view::npos) {
    query = target.substr(q + 1);
    target = target.substr(0, q);
  }
  if (auto scheme = target.find("://"); scheme != std::string_view::npos && !target.starts_with('/')) {
    std::string_view rest = target.substr(scheme + 3);
    auto slash = rest.find('/');
    target = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  return {target, query};
}

}  // namespace

std::optional<std::string> header_text(const HttpHeaderFields& headers, std::string_view name) {
  for (const auto& [field, value] : headers) {
    if (!iequals_ascii(field, name)) continue;
    for (char c : value)
      if (!request_header_byte_visible(static_cast<unsigned char>(c))) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

std::optional<std::string> cookie_value(std::string_view cookie_header, std::string_view name) {
  while (true) {
    const auto semi = cookie_header.find(';');
    const std::string_view piece = cookie_header.substr(0, semi);
    if (const auto eq = piece.find('='); eq != std::string_view::npos) {
      if (trim_view(piece.substr(0, eq)) == name) return std::string(trim_view(piece.substr(eq + 1)));
    }
    if (semi == std::string_view::npos) return std::nullopt;
    // `semi` lies inside the text, so this cannot remove too much; after a trailing ";" one empty
    // piece is read and the loop ends.
    cookie_header.remove_prefix(semi + 1);
  }
}

std::vector<std::string> cookie_values(std::string_view cookie_header, std::string_view name) {
  std::vector<std::string> values;
  while (true) {
    const auto semi = cookie_header.find(';');
    const std::string_view piece = cookie_header.substr(0, semi);
    if (const auto eq = piece.find('='); eq != std::string_view::npos && trim_view(piece.substr(0, eq)) == name) {
      std::string value(trim_view(piece.substr(eq + 1)));
      // A repeat keeps its first place: "a=1; a=2; a=1" gives "1", then "2".
      if (std::find(values.begin(), values.end(), value) == values.end()) values.push_back(std::move(value));
    }
    if (semi == std::string_view::npos) return values;
    cookie_header.remove_prefix(semi + 1);
  }
}

std::string percent_decode(std::string_view component) {
  std::string bytes;
  bytes.reserve(component.size());
  for (std::size_t i = 0; i < component.size(); ++i) {
    const char c = component[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < component.size() && hex_digit_value(component[i + 1]) &&
               hex_digit_value(component[i + 2])) {
      // "%41" gives 4 * 16 + 1 = 65, "A".
      bytes.push_back(static_cast<char>(*hex_digit_value(component[i + 1]) * 16 +
                                        *hex_digit_value(component[i + 2])));
      // Steps over both digits so that a decoded "%" is not read again: "%2541" gives "%41", not
      // "A".
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  // The repair waits for the whole byte string, since one character may span escapes: "%C3%A9" is
  // a single two-byte sequence.
  return utf8_lossy(bytes);
}

ConsoleRequest parse_console_request(const ConsoleRequestHead& head, std::string body) {
  ConsoleRequest request;
  request.method = head.method;
  auto [path, query] = request_target_parts(head.target);
  request.path = path.empty() ? "/" : std::string(path);
  request.body = std::move(body);
  request.origin = header_text(head.headers, "origin");
  request.host = header_text(head.headers, "host");
  request.authorization = header_text(head.headers, "authorization");
  request.cookie = header_text(head.headers, "cookie");
  request.forwarded_for = header_text(head.headers, "x-forwarded-for");
  request.session_secret = header_text(head.headers, "x-sorbel-session");
  request.forwarded_proto = header_text(head.headers, "x-forwarded-proto");
  request.referer = header_text(head.headers, "referer");
  request.content_type = header_text(head.headers, "content-type");
  std::size_t start = 0;
  // The last piece sets `start` to the size plus one, which ends the loop: "a=1" gives 4 > 3. An
  // empty query makes one pass with an empty piece.
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view piece = query.substr(start, amp - start);
    start = amp + 1;
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    // Splitting comes before decoding, so an escaped separator stays data: "a=x%26y" gives "x&y"
    // for "a".
    std::string key = percent_decode(piece.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : percent_decode(piece.substr(eq + 1));
    request.query.insert_or_assign(std::move(key), std::move(value));
  }
  request.peer = head.peer;
  return request;
}

}  // namespace sorbel
