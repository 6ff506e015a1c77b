#pragma once
// Socket steps the server layer's files share: bounded waits, whole writes, a graceful close
// and address texts. Only engine/context/http_*.cpp include it.

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/context/http/server.h"

namespace sorbel {

enum class SocketWait { Ready, Idle, Deadline, Cancelled, Failed };

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT), for at most until `idle_until`
// and `deadline`, whichever comes first. With a cancel flag the wait is cut into slices of
// 20 ms so that the flag is seen soon after it is set.
SocketWait wait_socket(int fd, short events, std::chrono::steady_clock::time_point idle_until,
                       std::chrono::steady_clock::time_point deadline, const std::atomic<bool>* cancel);

// Writes all of `bytes` to the non-blocking socket `fd`; each wait for the client to take more
// is bounded by `write_timeout`. False when the client went away, stalled, or `cancel` was set.
bool write_socket_all(int fd, std::string_view bytes, std::chrono::milliseconds write_timeout,
                      const std::atomic<bool>* cancel);
// The same, no wait going past `deadline` either.
bool write_socket_all_by(int fd, std::string_view bytes, std::chrono::milliseconds write_timeout,
                         std::chrono::steady_clock::time_point deadline, const std::atomic<bool>* cancel);

// Shuts our side down, then discards what the client still sends for at most half a second
// and 1 MiB, so that the close does not reset an answer the client has not read yet.
void drain_socket_before_close(int fd);

// "127.0.0.1:8080", "[::1]:8080"; empty for another family.
std::string socket_address_text(const sockaddr_storage& address);

// Switches `fd` to non-blocking (or back); false on failure.
bool set_socket_nonblocking(int fd, bool on);

// Whether a head whose end has not come yet can no longer end within the head limit: `held`
// bytes of it are there, `tail` is what they end with (at least their last three bytes when
// there are that many). With the blank line left out of the limit, held bytes that may begin
// it ("\r", "\r\n", "\r\n\r") do not count. The serving loop and the connection's reader both
// ask it, so that a head is refused as soon as this shows, wherever it is read.
bool http_head_cannot_end_in_limit(std::string_view tail, std::size_t held, const HttpServerLimits& limits);

// What serve_with_threads needs of a connection whose handler asked for its body with
// read_body_then: the body is read by the serving loop, without waiting, and handed to the
// handler's continuation on a thread.
struct HttpConnectionLoop {
  using BodyResult = std::expected<std::string, HttpRefusal>;

  static bool body_pending(const HttpConnection& connection);
  static int fd(const HttpConnection& connection);
  // Starts reading the body asked for: its result when it is known at once (no body, a
  // declared length over the limit, every byte already read), else none.
  static std::optional<BodyResult> start_body(HttpConnection& connection);
  // Takes what the socket has, without waiting: the result once the body is complete, refused
  // or cut short, else none.
  static std::optional<BodyResult> read_available(HttpConnection& connection);
  // The refusal of a body whose time is up at `now` (408), else none.
  static std::optional<HttpRefusal> timed_out(const HttpConnection& connection,
                                              std::chrono::steady_clock::time_point now);
  // Answers `status` and `text` when the socket takes them at once and closes the connection;
  // the continuation is dropped unrun.
  static void refuse(HttpConnection& connection, int status, std::string_view text);
  // Hands `result` to the continuation, which is then gone.
  static void run_continuation(HttpConnection& connection, BodyResult result);
  // Reads the body asked for on the calling thread, waiting within the limits, and hands it to
  // the continuation (serve_one_at_a_time).
  static void complete_body_here(HttpConnection& connection);
};

}  // namespace sorbel
