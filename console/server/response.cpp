/*
 * Builds answers and turns them into something that can be sent. The builders accept status,
 * content type and header lines unchecked; `http_answer_of` and `raw_response_head` check them
 * with the same helpers just before sending. `add_protective_headers` only appends to the
 * response's header lines, so it has to run before either of those. On the raw path,
 * `write_raw_response` sends the head first and the body only if the head announced it.
 */
#include "console/server/response.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "engine/base/json/text.h"
#include "engine/base/text.h"
#include "engine/base/utf8.h"

namespace sorbel {

namespace {

constexpr std::string_view kResponseBareServerError = "500 Internal Server Error";

// A field value may hold visible ASCII, space, tab and bytes 0x80-0xFF; every other control
// byte could end the line or confuse the peer's parser.
bool response_field_value_valid(std::string_view value) {
  for (char ch : value) {
    // Where `char` is signed, bytes from 0x80 up are negative and would fail the 0x20 test without
    // this cast.
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// RFC 9110 token characters.
bool response_header_name_valid(std::string_view name) {
  // A line such as ": x" has an empty name and so refuses the whole answer.
  if (name.empty()) return false;
  for (char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// The code of a status text: its first word, all digits, 100 to 999.
std::optional<int> response_status_code(std::string_view status) {
  status = trim_start_view(status);
  std::size_t end = 0;
  while (end < status.size() && !is_ascii_space(status[end])) ++end;
  auto code = parse_unsigned_decimal(status.substr(0, end), 999);
  // The sign is tested here, so "+200" is refused even if the parser takes it. "20 OK" parses but
  // falls below 100. `front()` is read only after a code was found.
  if (!code || status.front() == '+' || *code < 100) return std::nullopt;
  return static_cast<int>(*code);
}

// The extra header lines that carry ": ", split there; none when one of them may not be sent.
std::optional<std::vector<std::pair<std::string_view, std::string_view>>> response_header_pairs(
    const std::vector<std::string>& lines) {
  // The views point into `lines`, which must stay unchanged for as long as the pairs are used.
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  for (const std::string& line : lines) {
    auto sep = line.find(": ");
    // Dropped before the checks, so the bytes of such a line cannot refuse the answer.
    if (sep == std::string::npos) continue;
    std::string_view name = std::string_view(line).substr(0, sep);
    std::string_view value = std::string_view(line).substr(sep + 2);
    if (!response_header_name_valid(name) || !response_field_value_valid(value)) return std::nullopt;
    pairs.emplace_back(name, value);
  }
  return pairs;
}

std::string response_json_body_text(const Json& value) {
  std::string text = json_to_compact(value);
  // JSON punctuation is ASCII, so repairing the finished text changes only what stands inside
  // strings.
  if (!is_valid_utf8(text)) text = utf8_lossy(text);
  return text;
}

// One call may take only part of the bytes: if 4 of 10 are accepted, the next round offers the
// remaining 6.
std::expected<void, std::string> response_write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // `send` works on sockets only, so a pipe is written here. `errno` then belongs to `write`,
    // and the tests below judge that call.
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd, bytes.data(), bytes.size());
    // A signal arrived before any byte was taken, so the same bytes are offered again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
    // `bytes` is not empty here, so without this return a zero result would loop forever.
    if (n == 0) return std::unexpected(std::string("the connection accepted no more bytes"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

ConsoleResponse make_response(std::string status, std::string content_type, std::string body) {
  return ConsoleResponse{std::move(status), std::move(content_type), std::move(body), {}};
}

ConsoleResponse answer_json(const Json& value) {
  return make_response("200 OK", "application/json", response_json_body_text(value));
}

ConsoleResponse answer_json_reserved(const Json& value, std::uint64_t reserve) {
  std::string text;
  // A reserve smaller than the text costs a regrowth, not a shortened answer.
  text.reserve(static_cast<std::size_t>(reserve));
  append_json_compact(text, value);
  // The repaired text is a separate string, so the reserved buffer is what gets sent only when the
  // text was valid UTF-8.
  if (!is_valid_utf8(text)) text = utf8_lossy(text);
  return make_response("200 OK", "application/json", std::move(text));
}

ConsoleResponse answer_json_error(std::string status, std::string_view message) {
  std::string body = "{\"error\":";
  // This call supplies the quotes and escapes, so `message` must arrive unescaped.
  append_json_string(body, message);
  body += '}';
  if (!is_valid_utf8(body)) body = utf8_lossy(body);
  return make_response(std::move(status), "application/json", std::move(body));
}

ConsoleResponse answer_forbidden(std::string message) {
  return make_response("403 Forbidden", "text/plain", std::move(message));
}

void add_protective_headers(ConsoleResponse& response) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kProtective{{
      {"X-Frame-Options", "DENY"},
      {"Content-Security-Policy", "frame-ancestors 'none'"},
      {"X-Content-Type-Options", "nosniff"},
      {"Cache-Control", "no-store"},
  }};
  for (const auto& [name, value] : kProtective) {
    // The length test keeps the index in range, and the ":" must follow the name directly, so
    // "X-Frame-Options-Extra: 1" does not count. A handler's "cache-control: max-age=60" does, and
    // its value stays. A second run adds nothing.
    const bool set = std::any_of(response.headers.begin(), response.headers.end(), [&](const std::string& line) {
      return line.size() > name.size() && line[name.size()] == ':' && iequals_ascii(std::string_view(line).substr(0, name.size()), name);
    });
    if (!set) response.headers.push_back(fmt::format("{}: {}", name, value));
  }
}

HttpAnswer http_answer_of(ConsoleResponse response) {
  const HttpAnswer bare{500, {}, {}};
  if (!response_field_value_valid(response.content_type)) return bare;
  auto pairs = response_header_pairs(response.headers);
  if (!pairs) return bare;
  HttpAnswer answer;
  // Only the number leaves here, so the reason phrase needs no check for control characters.
  answer.status = response_status_code(response.status).value_or(500);
  answer.headers.emplace_back("Content-Type", response.content_type);
  // Copies the names and values while `response.headers` is still intact; only the body is moved
  // out afterwards.
  for (auto [name, value] : *pairs) answer.headers.emplace_back(name, value);
  answer.body = std::move(response.body);
  return answer;
}

RawResponseHead raw_response_head(const ConsoleResponse& response) {
  auto pairs = response_header_pairs(response.headers);
  // Unlike in `http_answer_of`, the whole status text goes on the wire, so it is checked too.
  if (!pairs || !response_field_value_valid(response.status) ||
      !response_field_value_valid(response.content_type)) {
    return {fmt::format("HTTP/1.1 {}\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n"
                        "Connection: close\r\n\r\n",
                        kResponseBareServerError),
            false};
  }
  // An unreadable code replaces only the status text: "abc" goes out as the 500 line with the
  // original headers and body.
  std::string_view status =
      response_status_code(response.status) ? std::string_view(response.status) : kResponseBareServerError;
  // The length counts bytes of `body` as it stands, so `write_raw_response` must send exactly that
  // string.
  std::string head = fmt::format("HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n", status,
                                 response.content_type, response.body.size());
  for (auto [name, value] : *pairs) head += fmt::format("{}: {}\r\n", name, value);
  head += "Connection: close\r\n\r\n";
  return {std::move(head), true};
}

// Leaves `fd` open on success and on failure; closing it is up to the caller.
std::expected<void, std::string> write_raw_response(int fd, const ConsoleResponse& response) {
  RawResponseHead head = raw_response_head(response);
  if (auto written = response_write_all(fd, head.head); !written) return written;
  // The refused head announces length 0, so body bytes after it would not belong to any answer.
  if (!head.send_body) return {};
  return response_write_all(fd, response.body);
}

}  // namespace sorbel
