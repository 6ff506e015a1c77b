// How the console and the web editor read a request, under sanitizers: the bytes of one
// connection through the HTTP layer with each server's limits, then the request record, the
// session cookie, the origin and content-type screen and the JSON body. Properties checked
// besides "no crash, no overflow, no hang":
// - a refused head or body has a status of 400, 413 or 503 and a non-empty text;
// - the record's path starts with "/" when the target does, and its header fields hold
//   visible ASCII only;
// - the origin screen decides the same twice, refuses only with 403 or 415, and never lets a
//   POST through without a JSON content type;
// - a cookie found is trimmed and holds no ";";
// - a JSON body that reads is an object, an array or a scalar; one that does not has a text.

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "console/editor/limits.h"
#include "console/server/request.h"
#include "console/server/request_origin.h"
#include "console/server/serve_limits.h"
#include "engine/base/json/text.h"
#include "engine/base/unique_fd.h"
#include "engine/context/http/server.h"
#include "tests/fuzz/fuzz_target.h"

namespace sorbel::fuzz {
namespace {

constexpr std::array<std::string_view, 32> kRequestTokens = {
    "\r\n",  "\r\n\r\n", "GET ", "POST ", "DELETE ", "HEAD ", " HTTP/1.1", " HTTP/1.0", "Host: 127.0.0.1:8080",
    "Origin: http://127.0.0.1:8080", "Origin: null", "Referer: http://127.0.0.1:9999/x", "Content-Type: application/json",
    "Content-Type: text/plain", "Content-Length: 5", "Content-Length: 99999999999", "Transfer-Encoding: chunked",
    "Cookie: sorbel_console=", "; ", "=", "Authorization: Bearer ", "X-Forwarded-Proto: https", "/api/run",
    "/api/session?a=%zz&b=+", "{\"file\":\"p.json\"}", "[[[[", "\"\\u0000\"", "0\r\n\r\n", "5\r\nhello\r\n",
    "\xFF", ":", "[::1]:80"};

std::vector<std::string> request_seeds() {
  return {
      "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n",
      "POST /api/run HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nOrigin: http://127.0.0.1:8080\r\n"
      "Content-Type: application/json\r\nContent-Length: 17\r\n\r\n{\"file\":\"p.json\"}",
      "POST /api/session HTTP/1.1\r\nHost: localhost:8080\r\nContent-Type: text/plain\r\n"
      "Transfer-Encoding: chunked\r\n\r\n5\r\n{\"a\":\r\n2\r\n1}\r\n0\r\n\r\n",
      "GET /api/runs?x=1&y=%41 HTTP/1.1\r\nHost: [::1]:8080\r\nCookie: a=b; sorbel_console= k ;c\r\n"
      "Referer: http://[::1]:8080/index.html\r\n\r\n",
      "DELETE /api/session HTTP/1.0\r\nHost: 127.0.0.1\r\nX-Forwarded-Proto: https\r\n\r\n",
  };
}

bool visible_ascii(std::string_view text) {
  for (char c : text)
    if (c != '\t' && (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)) return false;
  return true;
}

std::optional<std::string> check_request(std::string_view input, const HttpServerLimits& limits, FuzzReport& report) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return std::nullopt;
  UniqueFd client(fds[0]);
  // The whole input fits the socket's buffer (the driver keeps inputs small), then the client
  // ends its side, so no read waits.
  int size = 1 << 20;
  ::setsockopt(client.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  std::size_t sent = 0;
  while (sent < input.size()) {
    const ssize_t n = ::send(client.get(), input.data() + sent, input.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(client.get(), SHUT_WR);
  HttpConnection connection(UniqueFd(fds[1]), limits);
  const auto refused = [&](const HttpRefusal& refusal) -> std::optional<std::string> {
    report.error_text(refusal.text);
    if (refusal.status != 400 && refusal.status != 413 && refusal.status != 503) return "a refusal with status " + std::to_string(refusal.status);
    if (refusal.text.empty()) return std::string("a refusal without a text");
    return std::nullopt;
  };
  auto head = connection.read_head();
  if (!head) return refused(head.error());

  ConsoleRequestHead request_head{head->method, head->target,
                                  HttpHeaderFields(head->fields.begin(), head->fields.end()), "127.0.0.1:5000"};
  ConsoleRequest request = parse_console_request(request_head, std::string());
  if (head->target.starts_with('/') && !request.path.starts_with('/'))
    return "a path that does not start with /: " + request.path;
  for (const auto* field : {&request.origin, &request.host, &request.authorization, &request.cookie,
                            &request.forwarded_proto, &request.referer, &request.content_type})
    if (*field && !visible_ascii(**field)) return std::string("a header field with a byte that is not visible ASCII");
  if (request.cookie) {
    if (auto session = cookie_value(*request.cookie, "sorbel_console")) {
      if (session->find(';') != std::string::npos) return std::string("a cookie value holding ;");
      if (!session->empty() && (session->front() == ' ' || session->back() == ' ')) return std::string("an untrimmed cookie");
    }
  }
  for (std::string_view bind : {"127.0.0.1", "0.0.0.0", "[::1]"}) {
    const auto first = request_origin_refusal(request, bind);
    const auto again = request_origin_refusal(request, bind);
    if (first.has_value() != again.has_value()) return std::string("the origin screen decided twice differently");
    if (first && first->status != "403 Forbidden" && first->status != "415 Unsupported Media Type")
      return "the origin screen refused with " + first->status;
    if (!first && request.method == "POST" && !is_json_content_type(request.content_type))
      return std::string("a POST without a JSON content type passed the screen");
  }

  auto body = connection.read_body();
  if (!body) return refused(body.error());
  if (!body->empty()) {
    auto parsed = parse_json_text(*body);
    if (!parsed && parsed.error().empty()) return std::string("a body that does not read, without a text");
    if (!parsed) report.error_text(parsed.error());
  }
  return std::nullopt;
}

std::optional<std::string> check_console_request(std::string_view input, FuzzReport& report) {
  return check_request(input, browser_serve_options(kConsoleWriteTimeout).limits, report);
}

std::optional<std::string> check_editor_request(std::string_view input, FuzzReport& report) {
  return check_request(input, web_editor_limits(), report);
}

}  // namespace

const FuzzTarget& console_request_fuzz_target() {
  static const FuzzTarget target{"console_request", request_seeds, kRequestTokens, check_console_request};
  return target;
}

const FuzzTarget& editor_request_fuzz_target() {
  static const FuzzTarget target{"editor_request", request_seeds, kRequestTokens, check_editor_request};
  return target;
}

}  // namespace sorbel::fuzz
