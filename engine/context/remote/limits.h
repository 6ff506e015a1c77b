#pragma once
// Time limits of the remote-file clients (SSH/SFTP and FTP): the connect limit (TCP connection
// plus handshake or greeting) and the inactivity limit after it, during which a silent peer
// fails the call instead of hanging the run.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <expected>
#include <string>
#include <vector>

#include <sys/socket.h>

namespace sorbel {

// One address a host name resolved to.
struct TcpAddress {
  sockaddr_storage addr{};
  socklen_t length = 0;
};

// The addresses of host:port in the resolver's order. Error: the resolver's text; an empty
// list is no error.
std::expected<std::vector<TcpAddress>, std::string> resolve_tcp(const std::string& host,
                                                                 const std::string& port);

struct TcpConnectFailure {
  bool timed_out = false;   // the deadline passed first
  bool cancelled = false;   // the cancel flag was set
  std::string text;         // the system's error text otherwise
};

// A connected blocking TCP socket (close-on-exec), or why none: connects without blocking and
// waits in short slices until `deadline`, so that `cancel` (may be null) is seen within 100 ms.
std::expected<int, TcpConnectFailure> connect_tcp(const TcpAddress& address,
                                                  std::chrono::steady_clock::time_point deadline,
                                                  const std::atomic<bool>* cancel);

// 30 s; SORBEL_TEST_REMOTE_TIMEOUT_MS (a positive whole number, for tests only) replaces it.
std::chrono::milliseconds remote_time_limit();

// Watches one connected socket from another thread and shuts it down (which makes every
// blocking read or write on it fail at once) when
//  - the connect phase has not ended by its deadline,
//  - after it, no byte moved in either direction (TCP bytes received or acknowledged) for the
//    inactivity limit, or
//  - the cancel flag (may be null) is set.
// The socket stays owned by its user; the watch must be destroyed before the socket is closed.
class ConnectionWatch {
 public:
  enum class Fired { None, ConnectLimit, Idle, Cancelled };

  ConnectionWatch(int fd, std::chrono::steady_clock::time_point connect_deadline,
                  std::chrono::milliseconds idle_limit, const std::atomic<bool>* cancel);
  ~ConnectionWatch();
  ConnectionWatch(const ConnectionWatch&) = delete;
  ConnectionWatch& operator=(const ConnectionWatch&) = delete;

  // The connect phase is over: from now on only inactivity and cancel end the connection.
  void connected();
  // Why the socket was shut, if it was.
  Fired fired() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace sorbel
