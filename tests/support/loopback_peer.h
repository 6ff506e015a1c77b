#pragma once
// What the tests' loopback peers share: a listener or a free port, whether something accepts
// on it, starting and stopping a peer process by its pid, and finding the folders of peers that
// a dead test program left behind.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <random>
#include <thread>
#include <utility>
#include <vector>

namespace sorbel::testing_peers {

inline sockaddr_in loopback_address(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

// A socket listening on a free loopback port, for a peer that runs inside the test program.
struct LoopbackListener {
  int fd = -1;
  int port = 0;
};

// Opens the listener (close-on-exec, so that the programs a test starts do not hold it open;
// SO_REUSEADDR) with room for `backlog` waiting connections. Aborts when no loopback port can
// be had: no test of the peer could mean anything then.
inline LoopbackListener open_loopback_listener(int backlog) {
  LoopbackListener listener;
  listener.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = loopback_address(0);
  if (listener.fd < 0 || ::bind(listener.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.fd, backlog) != 0)
    std::abort();
  socklen_t len = sizeof addr;
  ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&addr), &len);
  listener.port = ntohs(addr.sin_port);
  return listener;
}

// The first and last port the kernel gives the local ends of outgoing connections.
inline std::pair<int, int> ephemeral_port_range() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 32768, high = 60999;
  if (!(in >> low >> high) || low <= 0 || high < low) return {32768, 60999};
  return {low, high};
}

// Whether this test program now holds `port` for a server of its own. Test programs running at
// once each pick ports at random and check them free, but a slow server (PostgreSQL, a broker)
// binds its port seconds after the pick: another program could pick the same free port meanwhile,
// and its server then finds the port taken, or, faster, takes it, and its test talks to the
// other's server. So each pick is also held by an advisory lock on a file named by the port in a
// folder every test program shares. The lock is held for as long as the program lives and goes
// with it however it ends, so a killed program holds no port. False when another program holds
// the port; `lock` is then -1, as it is when the shared folder cannot be used and the pick stands
// alone.
inline bool hold_loopback_port(int port, int& lock) {
  lock = -1;
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "sorbel-test-ports";
  std::filesystem::create_directories(dir, ec);
  const std::string file = (dir / std::to_string(port)).string();
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return !std::filesystem::is_directory(dir);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  lock = fd;
  return true;
}

// A loopback port that was free a moment ago and that no other test program picked, for a server
// a test starts. It is taken below the range the kernel gives outgoing connections: a port from
// that range, free when picked, was often the local end of one of the many connections the other
// test programs open before the server could bind it ("Address already in use"). Only where that
// range leaves too little room below it does the kernel pick.
inline int free_loopback_port() {
  const auto bindable = [](int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr = loopback_address(port);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  };
  const int top = ephemeral_port_range().first - 1;
  const int bottom = std::max(10000, top - 16383);
  if (top - bottom >= 1023) {
    static thread_local std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    std::uniform_int_distribution<int> in_range(bottom, top);
    for (int tries = 0; tries < 256; ++tries) {
      const int port = in_range(pick);
      int lock = -1;
      if (!hold_loopback_port(port, lock)) continue;
      if (bindable(port)) return port;  // `lock` stays open: the port is this program's until it ends
      if (lock >= 0) ::close(lock);
    }
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback_address(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

// Sends `bytes` to a loopback port (then, with `half_close`, ends the sending side, as a client
// that is done) and reads the answer until the peer closes, waiting at most 30 s for each read;
// empty when it cannot connect.
inline std::string loopback_raw_exchange(int port, const std::string& bytes, bool half_close = true) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback_address(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return {};
  }
  timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  if (half_close) ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

inline bool loopback_port_accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = loopback_address(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Waits until something accepts on `port`. False when the peer `pid` ended first (it is reaped
// and `pid` set to -1) or the limit passed.
inline bool wait_for_peer_port(pid_t& pid, int port,
                               std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (loopback_port_accepts(port)) return true;
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The folders of the temporary folder named "{prefix}{pid}..." whose test program, that pid, has
// ended: a test program killed before its end never stopped the servers it started there.
inline std::vector<std::filesystem::path> orphaned_peer_folders(std::string_view prefix) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(std::filesystem::temp_directory_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const pid_t owner = static_cast<pid_t>(std::atol(name.c_str() + prefix.size()));
    if (owner <= 0 || ::kill(owner, 0) == 0 || errno != ESRCH) continue;
    out.push_back(it->path());
  }
  return out;
}

// SIGTERM, up to two seconds to end, then SIGKILL; the peer is reaped and `pid` set to -1.
inline void stop_peer(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

}  // namespace sorbel::testing_peers
