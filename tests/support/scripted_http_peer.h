#pragma once
// A loopback HTTP/1.1 server for the tests of connectors whose service has no server packaged
// here (REST and GraphQL APIs, OAuth token endpoints, search engines, vector stores, SaaS
// APIs). It keeps every request exactly as it arrived (request line, headers in the order
// sent, body) and answers each through a script the test gives, so a test can compare the
// requests a connector sends as exact text and feed it scripted pages, errors and slow answers.
//
// Written on plain sockets rather than an HTTP library so that header order and the raw body
// are what the client sent. It reads Content-Length and chunked bodies, keeps connections
// alive as HTTP/1.1 clients expect, and serves each connection on a thread of its own.

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/loopback_peer.h"

namespace sorbel::testing_peers {

struct ScriptedRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // target before '?'
  std::string query;   // after '?', without it; empty when none
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent, in order
  std::string body;                                          // de-chunked when sent chunked

  // The first header of that name in any letter case, or absent.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() != name.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < k.size() && same; ++i)
        same = std::tolower(static_cast<unsigned char>(k[i])) == std::tolower(static_cast<unsigned char>(name[i]));
      if (same) return v;
    }
    return std::nullopt;
  }
};

struct ScriptedReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers
  // Waits this long before answering (a slow service).
  std::chrono::milliseconds delay{0};
  // Closes the connection without answering (a transport failure).
  bool drop = false;
};

class ScriptedHttpPeer {
 public:
  using Script = std::function<ScriptedReply(const ScriptedRequest&)>;

  explicit ScriptedHttpPeer(Script script) : script_(std::move(script)) {
    const LoopbackListener listener = open_loopback_listener(64);
    listen_fd_ = listener.fd;
    port_ = listener.port;
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~ScriptedHttpPeer() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_fd_);
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mu_);
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
  }

  ScriptedHttpPeer(const ScriptedHttpPeer&) = delete;
  ScriptedHttpPeer& operator=(const ScriptedHttpPeer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:{port}"
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Every request answered or dropped so far, in arrival order.
  std::vector<ScriptedRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::size_t request_count() const {
    std::lock_guard lock(mu_);
    return requests_.size();
  }
  void clear() {
    std::lock_guard lock(mu_);
    requests_.clear();
  }
  // What happened on each connection, a line per event (accepted, request read, answer sent or
  // not, closed and why), for a failing assertion to print.
  std::string log() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const std::string& line : log_) out += line + "\n";
    return out;
  }
  // Replaces the script for the requests that arrive from now on.
  void set_script(Script script) {
    std::lock_guard lock(mu_);
    script_ = std::move(script);
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      std::lock_guard lock(mu_);
      open_fds_.push_back(fd);
      const std::size_t connection = ++connections_;
      log_locked(connection, "accepted");
      workers_.emplace_back([this, fd, connection] { serve(fd, connection); });
    }
  }

  // Reads until `buf` holds at least `want` bytes; false when the peer closed or the 30 s wait
  // for a byte ran out.
  static bool fill(int fd, std::string& buf, std::size_t want) {
    char chunk[16384];
    while (buf.size() < want) {
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, 30000);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
  }

  static bool read_until(int fd, std::string& buf, std::string_view marker, std::size_t& at) {
    while ((at = buf.find(marker)) == std::string::npos)
      if (!fill(fd, buf, buf.size() + 1)) return false;
    return true;
  }

  static bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
  }

  // One request off `buf` (reading more as needed); false at the connection's end.
  static bool read_request(int fd, std::string& buf, ScriptedRequest& req) {
    std::size_t head_end = 0;
    if (!read_until(fd, buf, "\r\n\r\n", head_end)) return false;
    std::string head = buf.substr(0, head_end);
    buf.erase(0, head_end + 4);
    std::size_t line_end = head.find("\r\n");
    std::string line = head.substr(0, line_end);
    std::size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) return false;
    req.method = line.substr(0, sp1);
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    req.query = q == std::string::npos ? std::string() : req.target.substr(q + 1);
    std::size_t at = line_end == std::string::npos ? head.size() : line_end + 2;
    while (at < head.size()) {
      std::size_t end = head.find("\r\n", at);
      if (end == std::string::npos) end = head.size();
      std::string h = head.substr(at, end - at);
      std::size_t colon = h.find(':');
      if (colon != std::string::npos) {
        std::string value = h.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        req.headers.emplace_back(h.substr(0, colon), value);
      }
      at = end + 2;
    }
    if (auto te = req.header("Transfer-Encoding"); te && iequals(*te, "chunked")) {
      for (;;) {
        std::size_t size_end = 0;
        if (!read_until(fd, buf, "\r\n", size_end)) return false;
        std::size_t size = std::strtoul(buf.substr(0, size_end).c_str(), nullptr, 16);
        buf.erase(0, size_end + 2);
        if (!fill(fd, buf, size + 2)) return false;
        req.body.append(buf, 0, size);
        buf.erase(0, size + 2);
        if (size == 0) break;
      }
    } else if (auto cl = req.header("Content-Length")) {
      std::size_t n = std::strtoul(cl->c_str(), nullptr, 10);
      if (!fill(fd, buf, n)) return false;
      req.body = buf.substr(0, n);
      buf.erase(0, n);
    }
    return true;
  }

  // 0 once every byte is sent, else the errno that ended the sending.
  static int send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return n < 0 ? errno : EPIPE;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
  }

  static const char* reason(int status) {
    switch (status) {
      case 200: return "OK";
      case 201: return "Created";
      case 204: return "No Content";
      case 400: return "Bad Request";
      case 401: return "Unauthorized";
      case 403: return "Forbidden";
      case 404: return "Not Found";
      case 429: return "Too Many Requests";
      case 500: return "Internal Server Error";
      case 503: return "Service Unavailable";
      default: return "Status";
    }
  }

  // One line of the connection log; the caller holds mu_.
  void log_locked(std::size_t connection, const std::string& what) {
    log_.push_back("connection " + std::to_string(connection) + ": " + what);
  }

  void serve(int fd, std::size_t connection) {
    std::string buf;
    std::string ended = "the client closed it or sent nothing for 30 s";
    for (;;) {
      ScriptedRequest req;
      if (!read_request(fd, buf, req)) break;
      Script script;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(req);
        log_locked(connection, "read " + req.method + " " + req.target);
        script = script_;
      }
      ScriptedReply reply = script(req);
      if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
      if (reply.drop) {
        ended = "dropped by the script";
        break;
      }
      std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
      if (!reply.content_type.empty()) out += "Content-Type: " + reply.content_type + "\r\n";
      for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
      out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
      out += reply.body;
      if (const int err = send_all(fd, out); err != 0) {
        ended = std::string("the answer could not be sent: ") + std::strerror(err);
        break;
      }
      {
        std::lock_guard lock(mu_);
        log_locked(connection, "answered " + std::to_string(reply.status));
      }
      if (auto c = req.header("Connection"); c && iequals(*c, "close")) {
        ended = "the client asked to close it";
        break;
      }
    }
    // Struck off and closed under the lock: once closed, the number may be given to another
    // descriptor of this process, which the destructor must never shut down.
    std::lock_guard lock(mu_);
    log_locked(connection, "closed: " + ended);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    ::close(fd);
  }

  Script script_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<ScriptedRequest> requests_;
  std::vector<std::string> log_;
  std::size_t connections_ = 0;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;
};

}  // namespace sorbel::testing_peers
