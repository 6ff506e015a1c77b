// The request side of the server layer on Boost.Beast's HTTP parser. Beast parses; the socket,
// its waits and every limit are ours: the parser is fed from a buffer capped at the head limit,
// so a head that never ends is refused when it reaches the cap, and each read waits at most the
// read limit and the rest of the whole-request deadline. This is the only source that includes
// Beast (it compiles outside the unity batches: Beast alone costs seconds per file).

// Boost 1.74's asio uses std::exchange without including <utility>, which GCC 12's C++23
// library no longer pulls in on its own.
#include <utility>

#include "engine/context/http/server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

#include "engine/base/text.h"
#include "engine/context/http/socket_internal.h"

namespace sorbel {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// Bytes taken from the socket per read, and the room the buffer keeps past the head limit so
// that a body's bytes can follow a head that filled it.
constexpr std::size_t kHttpReadChunk = 16384;
constexpr std::string_view kHttpHeadCutShort =
    "the connection ended before the request head did (no empty line after the headers)";
constexpr std::string_view kHttpBodyCutShort = "failed to fill whole buffer";
// The longest field value Beast can hold (its element offsets are 16 bits).
constexpr std::size_t kHttpLongestField = 65533;

HttpRefusal http_refusal(int status, std::string text) { return HttpRefusal{status, std::move(text)}; }

}  // namespace

std::optional<std::string_view> HttpRequestHead::field(std::string_view name) const {
  for (const auto& [n, v] : fields)
    if (iequals_ascii(n, name)) return std::string_view(v);
  return std::nullopt;
}

const char* http_reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Internal Server Error";
  }
}

std::string http_plain_response(int status, std::string_view body) {
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                     status, http_reason_phrase(status), body.size(), body);
}

struct HttpConnection::Impl {
  using BodyContinuation = HttpConnection::BodyContinuation;
  using BodyResult = std::expected<std::string, HttpRefusal>;

  UniqueFd fd;
  HttpServerLimits limits;
  const std::atomic<bool>* cancel = nullptr;
  std::string peer;
  beast::flat_buffer buffer;
  std::optional<bhttp::request_parser<bhttp::empty_body>> head_parser;
  std::optional<bhttp::request_parser<bhttp::string_body>> body_parser;
  bool head_done = false;
  bool body_taken = false;
  bool kept = false;
  bool expects_continue = false;
  std::chrono::steady_clock::time_point deadline;
  std::chrono::steady_clock::time_point last_read;
  // Set by the first write when the limits bound the whole answer.
  std::optional<std::chrono::steady_clock::time_point> answer_deadline;
  // A body asked for with read_body_then and not yet handed over.
  bool body_asked = false;
  std::optional<std::uint64_t> asked_max_bytes;
  BodyContinuation continuation;

  Impl(UniqueFd f, const HttpServerLimits& l, const std::atomic<bool>* c)
      : fd(std::move(f)), limits(l), cancel(c), buffer(l.max_head_bytes + 4 + kHttpReadChunk) {}

  enum class ReadOutcome { Data, End, Refused };

  // Appends what the socket has to the buffer, waiting within the limits.
  ReadOutcome read_more(HttpRefusal& refusal) {
    const std::size_t room = buffer.max_size() - buffer.size();
    if (room == 0) {
      refusal = http_refusal(400, fmt::format("the request head is over {} bytes", limits.max_head_bytes));
      return ReadOutcome::Refused;
    }
    auto space = buffer.prepare(std::min(room, kHttpReadChunk));
    for (;;) {
      const ssize_t n = ::recv(fd.get(), space.data(), space.size(), 0);
      if (n > 0) {
        buffer.commit(static_cast<std::size_t>(n));
        last_read = std::chrono::steady_clock::now();
        return ReadOutcome::Data;
      }
      if (n == 0) return ReadOutcome::End;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        refusal = http_refusal(400, std::strerror(errno));
        return ReadOutcome::Refused;
      }
      const auto now = std::chrono::steady_clock::now();
      switch (wait_socket(fd.get(), POLLIN, now + limits.read_timeout, deadline, cancel)) {
        case SocketWait::Ready: continue;
        case SocketWait::Idle:
          refusal = http_refusal(400, "timed out waiting for the client to send");
          return ReadOutcome::Refused;
        case SocketWait::Deadline:
          refusal = http_refusal(400, "the request took too long to arrive");
          return ReadOutcome::Refused;
        case SocketWait::Cancelled:
          refusal = http_refusal(503, "the server is stopping");
          return ReadOutcome::Refused;
        case SocketWait::Failed:
          refusal = http_refusal(400, std::strerror(errno));
          return ReadOutcome::Refused;
      }
    }
  }

  // The bytes of a head's end ("\r\n\r\n") the limit leaves out.
  std::size_t head_end_allowance() const { return limits.head_limit_before_blank_line ? 4 : 0; }

  // With `parsed` bytes taken by the parser and the rest held, all without the head's end:
  // whether even the shortest ending would put the head over the limit. Held bytes that may
  // begin the end ("\r", "\r\n", "\r\n\r") are not counted when the end is left out.
  bool head_cannot_end_in_limit(std::size_t parsed) const {
    // Beast takes whole lines only: what it took ends with a line's "\r\n", which may be the
    // start of the head's end.
    std::string tail = parsed > 0 ? "\r\n" : "";
    const std::size_t last = std::min<std::size_t>(buffer.size(), 3);
    tail.append(static_cast<const char*>(buffer.data().data()) + buffer.size() - last, last);
    return http_head_cannot_end_in_limit(tail, parsed + buffer.size(), limits);
  }

  // The first half of reading a body: the checks on the head, the interim answer, the parser.
  // The body when it is known at once (none to read, or refused), else none.
  std::optional<BodyResult> begin_body(std::optional<std::uint64_t> max_bytes) {
    if (max_bytes && *max_bytes < limits.max_body_bytes) limits.max_body_bytes = *max_bytes;
    if (!head_done || body_taken) return std::unexpected(http_refusal(500, "the request body is not there to read"));
    body_taken = true;
    auto& parser = *head_parser;
    const auto declared = parser.content_length();
    if (declared && *declared > limits.max_body_bytes)
      return std::unexpected(http_refusal(
          413, fmt::format("body of {} bytes is over the {} byte limit", *declared, limits.max_body_bytes)));
    if (!parser.chunked() && declared.value_or(0) == 0) return std::string();
    // A client that asked to be told before it sends its body (curl does for bodies over 1 MiB)
    // would otherwise wait a second of its own before sending anyway.
    if (expects_continue && buffer.size() == 0 &&
        !write_socket_all(fd.get(), "HTTP/1.1 100 Continue\r\n\r\n", limits.write_timeout, cancel))
      return std::unexpected(http_refusal(400, std::string(kHttpBodyCutShort)));
    body_parser.emplace(std::move(parser));
    // The caller has the head's fields (read_head copied them out); the parser's own copy would
    // only hold the head's memory for as long as the body takes to arrive.
    body_parser->get().clear();
    body_parser->body_limit(limits.max_body_bytes);
    last_read = std::chrono::steady_clock::now();
    return parse_body();
  }

  // Feeds the held bytes to the body parser: the body once complete, a refusal, or none when
  // it needs more.
  std::optional<BodyResult> parse_body() {
    auto& parser = *body_parser;
    while (buffer.size() > 0) {
      beast::error_code ec;
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (!ec && parser.is_done()) return std::move(parser.release().body());
      if (ec == bhttp::error::body_limit)
        return std::unexpected(
            http_refusal(413, fmt::format("the body is over the {} byte limit", limits.max_body_bytes)));
      if (ec && ec != bhttp::error::need_more) return std::unexpected(parse_refusal(ec));
      if (ec || used == 0) break;
    }
    if (parser.is_done()) return std::move(parser.release().body());
    return std::nullopt;
  }

  HttpRefusal parse_refusal(const beast::error_code& ec) const {
    if (ec == bhttp::error::header_limit)
      return http_refusal(400, fmt::format("the request head is over {} bytes", limits.max_head_bytes));
    return http_refusal(400, fmt::format("malformed request: {}", ec.message()));
  }

  // The limits Beast does not know: the length of each line and the count of header lines.
  std::optional<HttpRefusal> check_head_lines(const HttpRequestHead& head) const {
    const auto line_over = [&](std::size_t bytes) { return bytes > limits.max_line_bytes; };
    const auto over_text = fmt::format("a line of the request head is over {} bytes", limits.max_line_bytes);
    if (line_over(head.method.size() + head.target.size() + 12)) return http_refusal(400, over_text);
    if (head.fields.size() > limits.max_header_lines)
      return http_refusal(400, fmt::format("the request has more than {} header lines", limits.max_header_lines));
    for (const auto& [name, value] : head.fields)
      if (line_over(name.size() + value.size() + 4)) return http_refusal(400, over_text);
    return std::nullopt;
  }
};

HttpConnection::HttpConnection(UniqueFd fd, const HttpServerLimits& limits, const std::atomic<bool>* cancel)
    : impl_(std::make_unique<Impl>(std::move(fd), limits, cancel)) {
  set_socket_nonblocking(impl_->fd.get(), true);
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(impl_->fd.get(), reinterpret_cast<sockaddr*>(&peer), &len) == 0)
    impl_->peer = socket_address_text(peer);
}

HttpConnection::HttpConnection(UniqueFd fd, const HttpServerLimits& limits, const std::atomic<bool>* cancel,
                               std::string_view already_read)
    : HttpConnection(std::move(fd), limits, cancel) {
  Impl& s = *impl_;
  already_read = already_read.substr(0, s.buffer.max_size());
  auto space = s.buffer.prepare(already_read.size());
  std::memcpy(space.data(), already_read.data(), already_read.size());
  s.buffer.commit(already_read.size());
}

HttpConnection::~HttpConnection() = default;

std::expected<HttpRequestHead, HttpRefusal> HttpConnection::read_head() {
  Impl& s = *impl_;
  if (s.head_parser) return std::unexpected(http_refusal(500, "the request head was read already"));
  s.deadline = std::chrono::steady_clock::now() + s.limits.request_timeout;
  auto& parser = s.head_parser.emplace();
  parser.eager(false);
  // The body limit is ours to judge in read_body, after the caller has seen the head (Beast
  // would refuse a declared length over its default of 1 MB here). Not boost::none: Beast 1.74
  // compares a length with an empty limit as greater and refuses every body.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  // Beast's own count is looser than ours (checked below as the bytes come); it only stops a
  // head that grows past ours in one read.
  parser.header_limit(static_cast<std::uint32_t>(
      std::min<std::size_t>(s.limits.max_head_bytes + s.head_end_allowance() + 4, UINT32_MAX)));
  // Beast does not count the request line against its limit; the head's bytes are counted
  // here, so that the limit holds for the whole head, its blank line included.
  std::size_t head_bytes = 0;
  for (;;) {
    if (s.buffer.size() > 0) {
      beast::error_code ec;
      std::size_t used = 0;
      try {
        used = parser.put(s.buffer.data(), ec);
      } catch (const std::length_error&) {
        // Beast keeps a field's name and value behind 16-bit offsets and throws for a longer
        // one, whatever the head limit allows.
        return std::unexpected(
            http_refusal(400, fmt::format("a line of the request head is over {} bytes", kHttpLongestField)));
      }
      s.buffer.consume(used);
      head_bytes += used;
      if (!ec && parser.is_header_done()) break;
      if (ec && ec != bhttp::error::need_more) return std::unexpected(s.parse_refusal(ec));
      if (!ec && used > 0) continue;
    }
    // Beast has taken what it could and wants more: everything held is head without its end.
    if (s.head_cannot_end_in_limit(head_bytes))
      return std::unexpected(http_refusal(400, fmt::format("the request head is over {} bytes", s.limits.max_head_bytes)));
    HttpRefusal refusal;
    switch (s.read_more(refusal)) {
      case Impl::ReadOutcome::Data: break;
      case Impl::ReadOutcome::End: return std::unexpected(http_refusal(400, std::string(kHttpHeadCutShort)));
      case Impl::ReadOutcome::Refused: return std::unexpected(std::move(refusal));
    }
  }
  if (head_bytes > s.limits.max_head_bytes + s.head_end_allowance())
    return std::unexpected(http_refusal(400, fmt::format("the request head is over {} bytes", s.limits.max_head_bytes)));
  const auto& message = parser.get();
  HttpRequestHead head;
  head.method = std::string(message.method_string());
  head.target = std::string(message.target());
  head.version = message.version();
  for (const auto& f : message) head.fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
  if (auto length = parser.content_length()) head.content_length = *length;
  head.chunked = parser.chunked();
  if (auto refused = s.check_head_lines(head)) return std::unexpected(std::move(*refused));
  s.head_done = true;
  const auto expect = head.field("expect");
  s.expects_continue = head.version >= 11 && expect && iequals_ascii(*expect, "100-continue");
  return head;
}

std::expected<std::string, HttpRefusal> HttpConnection::read_body(std::optional<std::uint64_t> max_bytes) {
  Impl& s = *impl_;
  if (auto known = s.begin_body(max_bytes)) return std::move(*known);
  for (;;) {
    HttpRefusal refusal;
    switch (s.read_more(refusal)) {
      case Impl::ReadOutcome::Data: break;
      case Impl::ReadOutcome::End: return std::unexpected(http_refusal(400, std::string(kHttpBodyCutShort)));
      case Impl::ReadOutcome::Refused: return std::unexpected(std::move(refusal));
    }
    if (auto done = s.parse_body()) return std::move(*done);
  }
}

void HttpConnection::read_body_then(std::optional<std::uint64_t> max_bytes, BodyContinuation then) {
  impl_->body_asked = true;
  impl_->asked_max_bytes = max_bytes;
  impl_->continuation = std::move(then);
}

bool HttpConnectionLoop::body_pending(const HttpConnection& connection) {
  return connection.impl_->body_asked && connection.impl_->fd.valid();
}

int HttpConnectionLoop::fd(const HttpConnection& connection) { return connection.impl_->fd.get(); }

std::optional<HttpConnectionLoop::BodyResult> HttpConnectionLoop::start_body(HttpConnection& connection) {
  HttpConnection::Impl& s = *connection.impl_;
  s.body_asked = false;
  auto known = s.begin_body(s.asked_max_bytes);
  // While the body arrives the connection waits in the loop beside many others: it keeps only
  // the bytes it holds, not the room its head took (up to the head limit).
  if (!known) s.buffer.shrink_to_fit();
  return known;
}

std::optional<HttpConnectionLoop::BodyResult> HttpConnectionLoop::read_available(HttpConnection& connection) {
  HttpConnection::Impl& s = *connection.impl_;
  for (;;) {
    const std::size_t room = s.buffer.max_size() - s.buffer.size();
    // The parser takes every body byte it is given; only a chunk's size line can stay held.
    if (room == 0) return std::unexpected(http_refusal(400, "malformed request: a chunk size line is too long"));
    auto space = s.buffer.prepare(std::min(room, kHttpReadChunk));
    const ssize_t n = ::recv(s.fd.get(), space.data(), space.size(), 0);
    if (n > 0) {
      s.buffer.commit(static_cast<std::size_t>(n));
      s.last_read = std::chrono::steady_clock::now();
      if (auto done = s.parse_body()) return done;
      continue;
    }
    if (n == 0) return std::unexpected(http_refusal(400, std::string(kHttpBodyCutShort)));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    return std::unexpected(http_refusal(400, std::strerror(errno)));
  }
}

std::optional<HttpRefusal> HttpConnectionLoop::timed_out(const HttpConnection& connection,
                                                         std::chrono::steady_clock::time_point now) {
  const HttpConnection::Impl& s = *connection.impl_;
  if (now >= s.deadline) return http_refusal(408, "the request took too long to arrive");
  if (now - s.last_read >= s.limits.read_timeout) return http_refusal(408, "timed out waiting for the client to send");
  return std::nullopt;
}

void HttpConnectionLoop::refuse(HttpConnection& connection, int status, std::string_view text) {
  HttpConnection::Impl& s = *connection.impl_;
  s.continuation = nullptr;
  if (!s.fd.valid()) return;
  const std::string answer = http_plain_response(status, text);
  (void)::send(s.fd.get(), answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(s.fd.get(), SHUT_WR);
  s.fd.reset();
}

void HttpConnectionLoop::run_continuation(HttpConnection& connection, BodyResult result) {
  auto then = std::move(connection.impl_->continuation);
  connection.impl_->continuation = nullptr;
  if (then) then(connection, std::move(result));
}

void HttpConnectionLoop::complete_body_here(HttpConnection& connection) {
  HttpConnection::Impl& s = *connection.impl_;
  s.body_asked = false;
  run_continuation(connection, connection.read_body(s.asked_max_bytes));
}

bool HttpConnection::write(std::string_view bytes) {
  if (!impl_->fd.valid()) return false;
  if (impl_->limits.answer_timeout.count() <= 0)
    return write_socket_all(impl_->fd.get(), bytes, impl_->limits.write_timeout, impl_->cancel);
  if (!impl_->answer_deadline) impl_->answer_deadline = std::chrono::steady_clock::now() + impl_->limits.answer_timeout;
  return write_socket_all_by(impl_->fd.get(), bytes, impl_->limits.write_timeout, *impl_->answer_deadline,
                             impl_->cancel);
}

void HttpConnection::lift_answer_deadline() { impl_->limits.answer_timeout = std::chrono::milliseconds(0); }

HttpKeptReply HttpConnection::keep() {
  impl_->kept = true;
  return HttpKeptReply(std::move(impl_->fd), impl_->limits.write_timeout);
}

bool HttpConnection::kept() const { return impl_->kept; }

void HttpConnection::finish() {
  if (!impl_->fd.valid()) return;
  drain_socket_before_close(impl_->fd.get());
  impl_->fd.reset();
}

std::string HttpConnection::peer_address() const { return impl_->peer; }

bool HttpKeptReply::write(std::string_view bytes) {
  if (!fd_.valid()) return false;
  return write_socket_all(fd_.get(), bytes, write_timeout_, nullptr);
}

void HttpKeptReply::finish() {
  if (!fd_.valid()) return;
  drain_socket_before_close(fd_.get());
  fd_.reset();
}

int HttpKeptReply::release() {
  if (!fd_.valid()) return -1;
  set_socket_nonblocking(fd_.get(), false);
  const auto ms = write_timeout_.count();
  timeval limit{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return fd_.release();
}

}  // namespace sorbel
