/*
 * Bounds how long a socket can hold up a thread. Writes and the closing drain go through one
 * poll-based wait that reports why it ended, and the callers here treat every outcome but
 * readiness as a reason to stop. Beside them stand a check on the size of an unfinished head and
 * small helpers for address texts and socket flags. Nothing is kept between calls, and no function
 * here closes the descriptor it is given.
 */
#include "engine/context/http/socket_internal.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

namespace sorbel {

namespace {

constexpr auto kHttpCancelSlice = std::chrono::milliseconds(20);
constexpr auto kHttpDrainLimit = std::chrono::milliseconds(500);
constexpr std::size_t kHttpDrainBytes = 1 << 20;

}  // namespace

SocketWait wait_socket(int fd, short events, std::chrono::steady_clock::time_point idle_until,
                       std::chrono::steady_clock::time_point deadline, const std::atomic<bool>* cancel) {
  for (;;) {
    // Cancel is tested first, then the deadline, then the idle limit, so when both times have
    // passed the result is Deadline.
    if (cancel && cancel->load()) return SocketWait::Cancelled;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return SocketWait::Deadline;
    if (now >= idle_until) return SocketWait::Idle;
    auto wait = std::min(deadline, idle_until) - now;
    if (cancel) wait = std::min<std::chrono::steady_clock::duration>(wait, kHttpCancelSlice);
    pollfd p{fd, events, 0};
    // Rounded up: 0.3 ms left would otherwise become a zero timeout, and the loop would spin until
    // the time ran out.
    const int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
    const int r = ::poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return SocketWait::Failed;
    // POLLHUP and POLLERR count as ready: the read or write that follows reports them.
    if (r > 0) return SocketWait::Ready;
  }
}

bool write_socket_all(int fd, std::string_view bytes, std::chrono::milliseconds write_timeout,
                      const std::atomic<bool>* cancel) {
  return write_socket_all_by(fd, bytes, write_timeout, std::chrono::steady_clock::time_point::max(), cancel);
}

bool write_socket_all_by(int fd, std::string_view bytes, std::chrono::milliseconds write_timeout,
                         std::chrono::steady_clock::time_point deadline, const std::atomic<bool>* cancel) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed raises SIGPIPE, which by
    // default ends the process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const auto now = std::chrono::steady_clock::now();
      // The time limit starts afresh at each full socket, so progress renews it, while `deadline`
      // stays fixed across the whole call.
      if (now >= deadline ||
          wait_socket(fd, POLLOUT, now + write_timeout, std::min(deadline, now + write_timeout), cancel) !=
              SocketWait::Ready)
        return false;
      continue;
    }
    return false;  // a client that went away
  }
  return true;
}

void drain_socket_before_close(int fd) {
  ::shutdown(fd, SHUT_WR);
  const auto until = std::chrono::steady_clock::now() + kHttpDrainLimit;
  std::size_t drained = 0;
  char scratch[4096];
  while (drained < kHttpDrainBytes) {
    // One fixed end serves as both limits, so a client that keeps sending cannot extend the drain.
    if (wait_socket(fd, POLLIN, until, until, nullptr) != SocketWait::Ready) break;
    const ssize_t r = ::recv(fd, scratch, sizeof scratch, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    drained += static_cast<std::size_t>(r);
  }
}

bool http_head_cannot_end_in_limit(std::string_view tail, std::size_t held, const HttpServerLimits& limits) {
  if (!limits.head_limit_before_blank_line) return held > limits.max_head_bytes;
  std::size_t ending = 0;
  // Longest match first: a tail of "\r\n\r" must count 3, not the 1 its last "\r" would give. With
  // a limit of 100, 102 held bytes ending in "a\r\n" leave 100 and may go on; 103 are refused.
  for (std::size_t n = std::min<std::size_t>(3, tail.size()); n > 0; --n)
    if (std::string_view("\r\n\r\n").starts_with(tail.substr(tail.size() - n))) {
      ending = n;
      break;
    }
  return held - ending > limits.max_head_bytes;
}

std::string socket_address_text(const sockaddr_storage& address) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (address.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&address);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
  }
  if (address.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&address);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(a->sin_port));
  }
  return {};
}

bool set_socket_nonblocking(int fd, bool on) {
  // The current flags are read first so that only O_NONBLOCK changes.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return ::fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) == 0;
}

}  // namespace sorbel
