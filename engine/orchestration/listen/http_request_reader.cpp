/*
 * Takes one HTTP request off a connected socket, answers it and winds the connection down.
 * ConnectionReader holds the receive buffer and the deadline; read_http_request drives it through
 * the request line, the header lines up to a blank one, and then the declared number of body
 * bytes. Bytes received beyond the head stay in that buffer, so head and body must be read through
 * the same reader. Its failures come back as text and become status 400. A caller answers with
 * write_http_response first, then calls finish_http_connection, then closes the descriptor itself.
 */
#include "engine/orchestration/listen/http_request_reader.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "engine/base/text.h"
#include "engine/base/utf8.h"

namespace sorbel {

namespace {

constexpr std::size_t kHttpReadBuffer = 8192;
// After an early answer (411, 413, 400) the unread rest of the request is drained for at most
// this long, so that closing does not reset the connection before the client read the answer.
constexpr auto kHttpDrainLimit = std::chrono::milliseconds(500);
constexpr std::size_t kHttpDrainBytes = 1 << 20;
constexpr std::string_view kHeadCutShort =
    "the connection ended before the request head did (no empty line after the headers)";

// Reads one connection through a small buffer, each wait bounded by the idle limit and by the
// connection's deadline.
class ConnectionReader {
 public:
  // The deadline starts running here, not at the first byte. The limits are held by reference, so
  // they must outlive the reader.
  ConnectionReader(int fd, const HttpReadLimits& limits)
      : fd_(fd), limits_(limits), deadline_(std::chrono::steady_clock::now() + limits.connection_limit) {}

  // One line up to and including its line feed (or what came before the stream ended).
  std::expected<std::string, std::string> read_line() {
    std::string line;
    for (;;) {
      if (pos_ == len_) {
        auto filled = fill();
        if (!filled) return std::unexpected(filled.error());
        // End of stream hands back the partial line without an error; callers tell it from a whole
        // line by the missing line feed.
        if (*filled == 0) break;
      }
      const char* start = buf_ + pos_;
      const void* nl = std::memchr(start, '\n', len_ - pos_);
      // With "A: b\r\nC" in the buffer, take is 6 and "C" stays for the next call. Without a line
      // feed, all that is left is taken and the loop refills.
      std::size_t take = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) + 1 : len_ - pos_;
      line.append(start, take);
      pos_ += take;
      // Checked after each piece, so an endless line is dropped once it passes the limit by at
      // most one buffer. A line of exactly the limit is accepted.
      if (line.size() > limits_.max_line_bytes)
        return std::unexpected(fmt::format("a line of the request head is over {} bytes", limits_.max_line_bytes));
      if (nl) break;
    }
    // Checked on the whole line, because a multi-byte character may be split between two refills.
    if (!is_valid_utf8(line)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return line;
  }

  // Exactly `n` bytes.
  std::expected<std::string, std::string> read_exact(std::size_t n) {
    std::string out;
    out.reserve(n);
    // The start of the body often arrives together with the head. For n = 100 with 30 bytes still
    // buffered, only 70 are received from the socket; n = 0 returns at once without waiting.
    std::size_t from_buffer = std::min(n, len_ - pos_);
    out.append(buf_ + pos_, from_buffer);
    pos_ += from_buffer;
    while (out.size() < n) {
      auto ready = wait_readable();
      if (!ready) return std::unexpected(ready.error());
      std::size_t old = out.size();
      out.resize(n);
      ssize_t r = ::recv(fd_, out.data() + old, n - old, 0);
      if (r < 0) {
        int err = errno;
        out.resize(old);
        if (err == EINTR) continue;
        return std::unexpected(std::string(std::strerror(err)));
      }
      // The string was grown to n to give recv room, so it is cut back to what really arrived;
      // out.size() is the loop's measure of progress.
      out.resize(old + static_cast<std::size_t>(r));
      if (r == 0) return std::unexpected(std::string("failed to fill whole buffer"));
    }
    return out;
  }

 private:
  std::expected<void, std::string> wait_readable() {
    for (;;) {
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline_) return std::unexpected(std::string("the request took too long to arrive"));
      // The shorter bound wins: with 3 s left to the deadline and an idle limit of 10 s, poll
      // waits 3 s.
      auto wait = std::min<std::chrono::steady_clock::duration>(deadline_ - now, limits_.idle_limit);
      pollfd p{fd_, POLLIN, 0};
      // Rounded up, since 0.4 ms cut down to 0 would make poll return at once and report a timeout
      // too early.
      int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
      int r = ::poll(&p, 1, ms);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return std::unexpected(std::string(std::strerror(errno)));
      if (r == 0) {
        if (std::chrono::steady_clock::now() >= deadline_)
          return std::unexpected(std::string("the request took too long to arrive"));
        return std::unexpected(std::string("timed out waiting for the client to send"));
      }
      return {};
    }
  }

  std::expected<std::size_t, std::string> fill() {
    for (;;) {
      auto ready = wait_readable();
      if (!ready) return std::unexpected(ready.error());
      ssize_t r = ::recv(fd_, buf_, sizeof buf_, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return std::unexpected(std::string(std::strerror(errno)));
      // The positions change only after a successful receive. At end of stream both become 0,
      // which still reads as an empty buffer.
      pos_ = 0;
      len_ = static_cast<std::size_t>(r);
      return len_;
    }
  }

  int fd_;
  const HttpReadLimits& limits_;
  std::chrono::steady_clock::time_point deadline_;
  char buf_[kHttpReadBuffer];
  std::size_t pos_ = 0, len_ = 0;
};

const char* http_reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    default: return "Internal Server Error";
  }
}

// The method and path: the first two words of the request line.
void read_request_line(std::string_view line, ReceivedHttpRequest& request) {
  // The tokens are views into the line and are copied into the request below. "GET /a HTTP/1.1"
  // yields "GET" and "/a"; the version is not looked at, and a missing second word leaves the
  // default path.
  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  while (i < line.size() && tokens.size() < 2) {
    while (i < line.size() && is_ascii_space(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !is_ascii_space(line[i])) ++i;
    if (i > start) tokens.push_back(line.substr(start, i - start));
  }
  if (!tokens.empty()) request.method = tokens[0];
  if (tokens.size() > 1) request.path = tokens[1];
}

// Names are compared exactly, so the caller must pass them already lower-cased for repeats to be
// found.
void set_http_header(ReceivedHttpRequest& request, std::string name, std::string value) {
  for (auto& [known, known_value] : request.headers) {
    if (known != name) continue;
    known_value = std::move(value);
    return;
  }
  request.headers.emplace_back(std::move(name), std::move(value));
}

HttpRefusal bad_request(std::string_view text) { return HttpRefusal{400, std::string(text)}; }

}  // namespace

std::expected<ReceivedHttpRequest, HttpRefusal> read_http_request(int fd, const HttpReadLimits& limits) {
  ConnectionReader reader(fd, limits);
  auto request_line = reader.read_line();
  if (!request_line) return std::unexpected(bad_request(request_line.error()));
  // A client that went away in the middle of its head sent no request: what came is not one to
  // keep, however much of it looks like one.
  if (!request_line->ends_with('\n')) return std::unexpected(bad_request(kHeadCutShort));
  ReceivedHttpRequest request;
  read_request_line(*request_line, request);
  std::uint64_t content_length = 0;
  std::size_t header_lines = 0;
  for (;;) {
    auto line = reader.read_line();
    if (!line) return std::unexpected(bad_request(line.error()));
    if (!line->ends_with('\n')) return std::unexpected(bad_request(kHeadCutShort));
    if (trim_view(*line).empty()) break;
    // Counted before the colon is looked for, so lines that are skipped for lacking one still use
    // up the limit.
    if (++header_lines > limits.max_header_lines)
      return std::unexpected(
          bad_request(fmt::format("the request has more than {} header lines", limits.max_header_lines)));
    const std::string_view text = *line;
    auto colon = text.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = ascii_lower(trim_view(text.substr(0, colon)));
    std::string value(trim_view(text.substr(colon + 1)));
    // This check and the next must come before set_http_header, which moves name and value away.
    if (name == "content-length") content_length = parse_unsigned_decimal(value).value_or(0);
    if (name == "transfer-encoding" && ascii_lower(value).find("chunked") != std::string::npos)
      return std::unexpected(HttpRefusal{411, "chunked bodies are not accepted; send Content-Length"});
    set_http_header(request, std::move(name), std::move(value));
  }
  // Compared as a 64-bit number before the cast and before read_exact reserves that much memory.
  if (content_length > limits.max_body_bytes)
    return std::unexpected(HttpRefusal{
        413, fmt::format("body of {} bytes is over the {} byte limit", content_length, limits.max_body_bytes)});
  auto body = reader.read_exact(static_cast<std::size_t>(content_length));
  if (!body) return std::unexpected(bad_request(body.error()));
  request.body = std::move(*body);
  return request;
}

void write_http_response(int fd, int status, const std::string& body) {
  std::string bytes = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, http_reason_phrase(status), body.size(), body);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE,
    // which by default ends the process. One send may take only part of the bytes, hence the loop.
    ssize_t r = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;  // a client that went away or stopped reading
    sent += static_cast<std::size_t>(r);
  }
}

void finish_http_connection(int fd) {
  ::shutdown(fd, SHUT_WR);
  // Fixed once for the whole drain, so a client that keeps trickling bytes cannot extend it.
  const auto until = std::chrono::steady_clock::now() + kHttpDrainLimit;
  std::size_t drained = 0;
  char scratch[4096];
  while (drained < kHttpDrainBytes) {
    auto now = std::chrono::steady_clock::now();
    if (now >= until) break;
    pollfd p{fd, POLLIN, 0};
    int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
    if (::poll(&p, 1, ms) <= 0) break;
    ssize_t r = ::recv(fd, scratch, sizeof scratch, 0);
    // Zero means the client has closed its side too, so nothing is left to discard.
    if (r <= 0) break;
    drained += static_cast<std::size_t>(r);
  }
}

}  // namespace sorbel
