#pragma once
// One console or web-editor answer before it is written, its builders, and the two ways it
// leaves: as the parts an HTTP layer sends (`http_answer_of`) or as raw HTTP/1.1 text on a
// connection (`write_raw_response`). Both refuse to put a control character on the wire: a
// status, content type or header line holding CR, LF or another control byte could split the
// answer or smuggle a header, so such a response goes out as a bare 500 instead.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/json/value.h"

namespace sorbel {

struct ConsoleResponse {
  std::string status;        // code, a space and the reason phrase: "200 OK"
  std::string content_type;  // "application/json", "text/plain", ...
  std::string body;
  // Extra header lines, each "Name: value" without a line end, in the order added.
  std::vector<std::string> headers;
  // When above zero, the server writes this answer that much later, without a thread
  // (delayed_answers.h): a refusal that slows a flood of wrong tokens down.
  std::chrono::milliseconds answer_after{0};
};

// A response with no extra header lines. Cannot fail.
ConsoleResponse make_response(std::string status, std::string content_type, std::string body);

// "200 OK", "application/json" and `value` as compact JSON (members in insertion order, text
// other than ASCII as UTF-8; bytes that are not UTF-8 become U+FFFD, so the body always parses).
ConsoleResponse answer_json(const Json& value);
// answer_json, its text written into a buffer of `reserve` bytes made first: a caller that has
// budgeted the text's bound (json_text_written_bound) holds it without the buffer growing.
ConsoleResponse answer_json_reserved(const Json& value, std::uint64_t reserve);

// `status`, "application/json" and {"error": message}.
ConsoleResponse answer_json_error(std::string status, std::string_view message);

// "403 Forbidden", "text/plain" (no charset) and `message` as the body.
ConsoleResponse answer_forbidden(std::string message);

// Adds what every console and web-editor answer carries, each unless the handler set it:
// "X-Frame-Options: DENY" and "Content-Security-Policy: frame-ancestors 'none'" (no page of
// another site may frame ours), "X-Content-Type-Options: nosniff" and "Cache-Control: no-store"
// (nothing a signed-in caller saw stays in a shared cache or the browser's).
void add_protective_headers(ConsoleResponse& response);

// What an HTTP layer sends for a ConsoleResponse.
struct HttpAnswer {
  int status = 500;
  // Content-Type first, then the extra header lines split at their first ": ".
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool operator==(const HttpAnswer&) const = default;
};

// The status code is the first word of `status` read as a number; not a number, or outside
// 100-999, gives 500 (the layer supplies the reason phrase, so words after the number are not
// sent). An extra header line without ": " is dropped. A content type or header value holding a
// control character (CR, LF, NUL, ...; tab allowed), or a header name that is not an HTTP
// token, makes the whole answer a bare 500: no headers, empty body.
HttpAnswer http_answer_of(ConsoleResponse response);

// The HTTP/1.1 head `write_raw_response` writes: "HTTP/1.1 {status}\r\nContent-Type:
// {}\r\nContent-Length: {body bytes}\r\n", each extra header line and "\r\n", then
// "Connection: close\r\n\r\n". The status text goes out as written when its first word is a
// code 100-999, else as "500 Internal Server Error"; header lines without ": " are dropped; a
// control character anywhere in the head makes it the head of an empty 500 (and the body is
// then not sent).
struct RawResponseHead {
  std::string head;
  bool send_body = true;
};
RawResponseHead raw_response_head(const ConsoleResponse& response);

// Writes the head, then the body, in full on the connected socket or pipe `fd`. The first
// failed write ends the call with the system's error text; nothing is retried. A peer that went
// away gives an error, never SIGPIPE.
std::expected<void, std::string> write_raw_response(int fd, const ConsoleResponse& response);

}  // namespace sorbel
