#pragma once
// The product's one HTTP/1.1 server layer: binding a listener, reading one request per
// connection through size and time limits, writing answers byte for byte as the caller made
// them, keeping a connection to answer it later, and two ways of serving connections. Every
// command or source that takes HTTP requests (listen, the console, the web editor, the webhook
// source) goes through it, so the limits that keep a hostile client from holding a listener or
// its memory are written once.
//
// Requests are parsed by Boost.Beast's HTTP parser, which stays inside server.cpp: this
// header shows standard types only. One request per connection: every answer a caller writes
// should say "Connection: close", and bytes a client sends after its request are never parsed
// as a next one.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/unique_fd.h"

namespace sorbel {

struct HttpServerLimits {
  // The request line and header lines together. A head that reaches it is refused there, so a
  // head that never ends costs at most this much memory.
  std::size_t max_head_bytes = 64 * 1024;
  std::size_t max_line_bytes = 16384;   // one line of the head, its CR LF included
  std::size_t max_header_lines = 100;   // header lines after the request line
  std::uint64_t max_body_bytes = 8 * 1024 * 1024;
  std::chrono::milliseconds read_timeout{10000};     // longest wait for the client's next bytes
  std::chrono::milliseconds request_timeout{60000};  // the whole request, from the first read
  std::chrono::milliseconds write_timeout{10000};    // longest wait for the client to take bytes
  // The whole answer, from the first write on the connection: a client that takes a byte now
  // and then holds its thread no longer than this. Zero: no limit beyond write_timeout.
  std::chrono::milliseconds answer_timeout{0};
  // serve_with_threads: the whole head, from the moment the connection was taken. A head not
  // complete by then is refused 408 ("the request took too long to arrive") without a thread;
  // a connection that sent no byte at all is closed without an answer (a browser's spare
  // connection, which would otherwise read that answer as the reply to its next request).
  std::chrono::milliseconds head_timeout{60000};
  // When true, the blank line that ends the head (and the line end before it) does not count
  // against max_head_bytes: the limit is on the bytes before it. Either way a head that can
  // no longer end within the limit is refused as soon as that shows, not after a wait.
  bool head_limit_before_blank_line = false;
};

// The request line and header lines as sent: the method and target unchanged, field names in
// the client's spelling, values without surrounding white space, in the order sent except that
// a repeated name's later lines follow its first one (repeats kept).
struct HttpRequestHead {
  std::string method;
  std::string target;
  unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  std::vector<std::pair<std::string, std::string>> fields;
  std::optional<std::uint64_t> content_length;
  bool chunked = false;  // Transfer-Encoding ends in chunked

  // The first value of a field, its name compared without ASCII case.
  std::optional<std::string_view> field(std::string_view name) const;
};

// Why a request was not taken: the status to answer and a text for the answer and the log.
struct HttpRefusal {
  int status = 400;
  std::string text;
};

// "OK", "Not Found"...; "Internal Server Error" for a code it does not know.
const char* http_reason_phrase(int status);

// "HTTP/1.1 {status} {reason}\r\nContent-Type: text/plain\r\nContent-Length: {n}\r\n
// Connection: close\r\n\r\n{body}".
std::string http_plain_response(int status, std::string_view body);

// A connection whose answer is written after the handler that read it has returned (the
// webhook source's held connections, answered once the run has an outcome). Move-only; the
// destructor closes the connection without a reply.
class HttpKeptReply {
 public:
  HttpKeptReply() = default;
  HttpKeptReply(UniqueFd fd, std::chrono::milliseconds write_timeout)
      : fd_(std::move(fd)), write_timeout_(write_timeout) {}

  bool valid() const { return fd_.valid(); }
  // Writes `bytes` exactly; false when the client went away or took nothing for the write
  // limit. Call `finish` after the last write.
  bool write(std::string_view bytes);
  // Closes our side gracefully (see HttpConnection::finish); afterwards nothing is held.
  void finish();
  // Hands the socket over, switched back to blocking with the write limit as its send
  // timeout, for a holder that writes with plain send().
  int release();

 private:
  UniqueFd fd_;
  std::chrono::milliseconds write_timeout_{10000};
};

struct HttpConnectionLoop;

// One accepted connection and the request on it. A handler reads the head, then the body if it
// takes the request, and writes its answer: whole, as frames it makes itself (a streamed
// answer: head first, then each frame as it comes), or later through `keep`. Used by one thread
// at a time.
class HttpConnection {
 public:
  // What a handler does with the body it asked for through `read_body_then`: the body, or the
  // refusal `read_body` would have given.
  using BodyContinuation = std::move_only_function<void(HttpConnection&, std::expected<std::string, HttpRefusal>)>;

  // `fd`: a connected stream socket, switched to non-blocking here. `cancel` (may be null): a
  // flag that, once set, cuts a read or write in progress (a request is then refused 503).
  HttpConnection(UniqueFd fd, const HttpServerLimits& limits, const std::atomic<bool>* cancel = nullptr);
  // As above, with the bytes the serving loop already took from the socket (at most the head
  // limit and one more byte), read before any other.
  HttpConnection(UniqueFd fd, const HttpServerLimits& limits, const std::atomic<bool>* cancel,
                 std::string_view already_read);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // Reads the request head; the whole-request deadline starts with the first call. Refusals
  // (400 unless said): a stream that ended before the head did; a head the parser cannot read
  // ("malformed request: {}"); a head over the byte, line or line-count limit; no bytes for the
  // read limit ("timed out waiting for the client to send"); the whole-request deadline ("the
  // request took too long to arrive"); 503 on cancel. Call once.
  std::expected<HttpRequestHead, HttpRefusal> read_head();

  // Reads the body after `read_head`: exactly Content-Length bytes, or a chunked body decoded;
  // empty when the request has none. A declared length over the body limit is refused 413
  // ("body of {} bytes is over the {} byte limit") before a byte of it is read; a chunked body
  // that grows past the limit is refused 413 when it does; a body that ends early is refused
  // 400 ("failed to fill whole buffer"). A request with "Expect: 100-continue" whose body is
  // taken gets the interim "HTTP/1.1 100 Continue" first. Call at most once, after a
  // successful `read_head`; a handler that refuses a request need not call it.
  // `max_bytes`, when given, lowers the body limit for this request (a route that takes only
  // small bodies), in the same words.
  std::expected<std::string, HttpRefusal> read_body(std::optional<std::uint64_t> max_bytes = std::nullopt);

  // Asks for the body as `read_body` reads it, handed to `then` once it has arrived (or was
  // refused). Under serve_with_threads the serving loop reads it, so that a body sent slowly
  // holds no thread: the handler returns after this call, and `then` runs on a thread of the
  // pool once the body is there; a body still arriving counts as an unfinished request (the
  // same caps, the oldest let go first: answered 429 by the loop, `then` never runs), and one
  // that takes longer than the read limit between bytes or the whole-request deadline reaches
  // `then` refused 408 ("timed out waiting for the client to send", "the request took too
  // long to arrive"). Under
  // serve_one_at_a_time it is read on the same thread right after the handler returns. Call at
  // most once, after a successful `read_head`, instead of `read_body`.
  void read_body_then(std::optional<std::uint64_t> max_bytes, BodyContinuation then);

  // Writes `bytes` exactly as given; false when the client went away, took nothing for the
  // write limit, or the cancel flag was set. May be called many times (a streamed answer).
  bool write(std::string_view bytes);
  // Frees this answer from the limits' answer_timeout: a streamed answer whose frames come as
  // long as its work goes on (each write still waits at most write_timeout).
  void lift_answer_deadline();

  // Gives the connection to the caller, to be answered later; the server neither answers nor
  // closes it. Afterwards this object holds nothing.
  HttpKeptReply keep();
  bool kept() const;

  // Ends our side, then discards what the client still sends for at most half a second and
  // 1 MiB, so that closing with unread bytes does not reset the connection before the client
  // read the answer. The serving loops call it after the handler, unless the connection was
  // kept.
  void finish();

  // The client's address ("127.0.0.1:50312", "[::1]:50312"); empty when unknown.
  std::string peer_address() const;

 private:
  friend struct HttpConnectionLoop;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A bound, listening TCP socket.
class HttpListener {
 public:
  HttpListener(UniqueFd fd, std::string address, std::uint16_t port)
      : fd_(std::move(fd)), address_(std::move(address)), port_(port) {}
  int fd() const { return fd_.get(); }
  // The bound address: "127.0.0.1:8080", "[::1]:8080".
  const std::string& address() const { return address_; }
  std::uint16_t port() const { return port_; }

 private:
  UniqueFd fd_;
  std::string address_;
  std::uint16_t port_ = 0;
};

// Binds and listens on `address`, "host:port" (an IPv6 address in square brackets, "[::1]:80";
// an empty host means every address), trying each address the host resolves to in the
// resolver's order and keeping the first that binds and listens. Errors: the resolver's own
// text, "could not resolve to any addresses", or the last attempt's system error text; the
// caller puts the address in front.
std::expected<HttpListener, std::string> tcp_listener_bind(std::string_view address);

// "host:port" for a host and a port: an IPv6 address is put in square brackets.
std::string http_host_port(std::string_view host, std::uint16_t port);

using HttpHandler = std::function<void(HttpConnection&)>;

struct HttpServeOptions {
  HttpServerLimits limits;
  // Polled before each accept and at least every 20 ms while no connection is pending; true
  // ends serving. A request in progress is finished first.
  std::function<bool()> stop_requested;
  // A flag that also cuts requests in progress (may be null).
  const std::atomic<bool>* cancel = nullptr;
  // serve_with_threads: the most connections served at once. A connection gets a thread only
  // once its head has arrived whole, and again once a body its handler asked for with
  // read_body_then has; until then one poll loop reads it, so clients that send slowly cost a
  // socket and their bytes, never a thread.
  std::size_t max_threads = 64;
  // serve_with_threads: unfinished requests (a head, or a body asked for with read_body_then,
  // still arriving), in all and from one address (the peer's host, its port left out), and the
  // bytes unfinished heads may hold together (a body's bytes are its handler's to budget). A
  // new connection over a cap lets the oldest unfinished request go (of its address, else of
  // all) with 429 "too many unfinished requests", so a client that opens many and sends slowly
  // never keeps a new one out. Requests whose head or body is complete wait for a thread;
  // when every slot holds one, further clients wait in the listen backlog.
  std::size_t max_waiting_heads = 1024;
  std::size_t max_waiting_heads_per_address = 64;
  std::size_t max_waiting_bytes = 64ull * 1024 * 1024;
};

// Serves one connection at a time on the calling thread: accept, call `handler`, finish the
// connection (unless kept), repeat until stop. Error: "accept: {}" for an accept failure other
// than a connection that went away before it was taken.
std::expected<void, std::string> serve_one_at_a_time(const HttpListener& listener, const HttpServeOptions& options,
                                                     const HttpHandler& handler);

// Serves each connection on a thread of its own, at most `max_threads` at once. Returns once
// stop was requested and every connection's thread has ended. `handler` is called from those
// threads at the same time. Errors as serve_one_at_a_time.
std::expected<void, std::string> serve_with_threads(const HttpListener& listener, const HttpServeOptions& options,
                                                    const HttpHandler& handler);

}  // namespace sorbel
