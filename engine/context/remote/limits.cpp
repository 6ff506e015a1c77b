// Out of unity batches: <linux/tcp.h> (for the byte counters of TCP_INFO) clashes with
// <netinet/tcp.h>, which other files include.
#include "engine/context/remote/limits.h"

#include <fcntl.h>
#include <linux/tcp.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

namespace sorbel {

std::chrono::milliseconds remote_time_limit() {
  if (const char* text = std::getenv("SORBEL_TEST_REMOTE_TIMEOUT_MS"); text != nullptr) {
    const std::string_view s(text);
    long long ms = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), ms);
    if (ec == std::errc() && end == s.data() + s.size() && ms > 0) return std::chrono::milliseconds(ms);
  }
  return std::chrono::seconds(30);
}

std::expected<std::vector<TcpAddress>, std::string> resolve_tcp(const std::string& host,
                                                                 const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) return std::unexpected(std::string(rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc)));
  std::vector<TcpAddress> out;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    TcpAddress t;
    std::memcpy(&t.addr, a->ai_addr, a->ai_addrlen);
    t.length = a->ai_addrlen;
    out.push_back(t);
  }
  ::freeaddrinfo(found);
  return out;
}

std::expected<int, TcpConnectFailure> connect_tcp(const TcpAddress& address,
                                                  std::chrono::steady_clock::time_point deadline,
                                                  const std::atomic<bool>* cancel) {
  const int fd = ::socket(address.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(TcpConnectFailure{false, false, std::strerror(errno)});
  auto fail = [fd](TcpConnectFailure f) {
    ::close(fd);
    return std::unexpected(std::move(f));
  };
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.addr), address.length) != 0) {
    if (errno != EINPROGRESS) return fail({false, false, std::strerror(errno)});
    while (true) {
      if (cancel != nullptr && cancel->load()) return fail({false, true, "cancelled"});
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return fail({true, false, "timed out"});
      pollfd p{fd, POLLOUT, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
      if (ready < 0 && errno != EINTR) return fail({false, false, std::strerror(errno)});
      if (ready > 0) break;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error != 0) return fail({false, false, std::strerror(error)});
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail({false, false, std::strerror(errno)});
  return fd;
}

struct ConnectionWatch::State {
  int fd;
  std::chrono::steady_clock::time_point connect_deadline;
  std::chrono::milliseconds idle_limit;
  const std::atomic<bool>* cancel;
  mutable std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  bool connected = false;
  Fired fired = Fired::None;
  std::thread thread;
};

namespace {

// Bytes the peer acknowledged plus bytes received: any change means the connection is alive.
std::uint64_t tcp_bytes_moved(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return 0;
  return info.tcpi_bytes_acked + info.tcpi_bytes_received;
}

}  // namespace

ConnectionWatch::ConnectionWatch(int fd, std::chrono::steady_clock::time_point connect_deadline,
                                 std::chrono::milliseconds idle_limit, const std::atomic<bool>* cancel)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.fd = fd;
  s.connect_deadline = connect_deadline;
  s.idle_limit = idle_limit;
  s.cancel = cancel;
  s.thread = std::thread([&s] {
    using clock = std::chrono::steady_clock;
    std::uint64_t moved = tcp_bytes_moved(s.fd);
    clock::time_point last_progress = clock::now();
    std::unique_lock lock(s.mu);
    while (!s.stop) {
      s.cv.wait_for(lock, std::chrono::milliseconds(100));
      if (s.stop) break;
      const clock::time_point now = clock::now();
      Fired why = Fired::None;
      if (s.cancel != nullptr && s.cancel->load()) {
        why = Fired::Cancelled;
      } else if (!s.connected) {
        if (now >= s.connect_deadline) why = Fired::ConnectLimit;
        last_progress = now;
      } else {
        const std::uint64_t now_moved = tcp_bytes_moved(s.fd);
        if (now_moved != moved) {
          moved = now_moved;
          last_progress = now;
        } else if (now - last_progress >= s.idle_limit) {
          why = Fired::Idle;
        }
      }
      if (why != Fired::None) {
        s.fired = why;
        ::shutdown(s.fd, SHUT_RDWR);
        break;
      }
    }
  });
}

ConnectionWatch::~ConnectionWatch() {
  {
    std::lock_guard lock(state_->mu);
    state_->stop = true;
  }
  state_->cv.notify_all();
  if (state_->thread.joinable()) state_->thread.join();
}

void ConnectionWatch::connected() {
  std::lock_guard lock(state_->mu);
  state_->connected = true;
}

ConnectionWatch::Fired ConnectionWatch::fired() const {
  std::lock_guard lock(state_->mu);
  return state_->fired;
}

}  // namespace sorbel
