#pragma once
// Clients that hold a server's connections open by sending slowly: each sends a whole request
// head with its first body byte, then one more byte of the body every interval until it is
// stopped, the way a client on a bad line (or an attacker) keeps a request arriving for as long
// as the server lets it. A client the server lets go stays gone.

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback_peer.h"

namespace sorbel::testing_peers {

// A sign-in whose 4000-byte body has sent its first byte: what anyone may send a console or an
// editor, no account needed.
inline const std::string kSlowSignInStart =
    "POST /api/session HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 4000\r\n\r\n{";

class SlowBodyClients {
 public:
  // Opens `clients` connections to the loopback `port`, each sending `head` (which ends with
  // the blank line and the first body byte), then trickles a byte on each every `every`.
  SlowBodyClients(int port, int clients, const std::string& head, std::chrono::milliseconds every) {
    for (int i = 0; i < clients; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a = loopback_address(port);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0) ::close(fd);
        continue;
      }
      (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
      fds_.push_back(fd);
    }
    thread_ = std::thread([this, every] {
      std::unique_lock lock(mu_);
      while (!cv_.wait_for(lock, every, [this] { return stop_; }))
        for (int fd : fds_) (void)::send(fd, "1", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    });
  }
  SlowBodyClients(const SlowBodyClients&) = delete;
  SlowBodyClients& operator=(const SlowBodyClients&) = delete;
  ~SlowBodyClients() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    for (int fd : fds_) ::close(fd);
  }
  // How many connected.
  std::size_t connected() const { return fds_.size(); }

 private:
  std::vector<int> fds_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace sorbel::testing_peers
