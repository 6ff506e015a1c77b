#pragma once
// The peers of the Redis stage tests: a private redis-server (Debian's), started once per test
// program on a free loopback port in a private folder and stopped by pid, inspected with
// redis-cli; and a scripted loopback peer that speaks the Redis protocol, for the replies a
// real server cannot be made to give on cue (a SCAN that returns a key twice, which Redis does
// only while it resizes its table between two steps; a server that never answers).
//
// A test program killed before its end leaves its server behind; the next one stops it (the
// folder's name carries the pid of the program that started it, and the folder the server's).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/process/child_process.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/private_server_process.h"
#include "tests/support/test_files.h"

namespace sorbel::store_testing {

namespace fs = std::filesystem;
using testing_peers::free_loopback_port;
using testing_peers::loopback_port_accepts;
using testing_peers::ServerProcess;
using testing_support::read_file;

// The ACL user the sign-in tests use, allowed only the keys "ok:*", so that a write to any other
// key is refused (NOPERM) by a real server; the default user needs no password.
inline constexpr const char* kRedisTestUser = "limited";
inline constexpr const char* kRedisTestPassword = "limited-s3cret-pw";

// Stops the servers of dead test programs: the pid recorded in each such folder, when that
// process still runs with the folder on its command line.
inline void stop_orphaned_redis_servers() {
  for (const fs::path& folder : testing_peers::orphaned_peer_folders("sorbel-store-")) {
    const pid_t server = static_cast<pid_t>(std::atol(read_file(folder / "server.pid").c_str()));
    if (server > 0) {
      std::string cmdline = read_file(fs::path("/proc") / std::to_string(server) / "cmdline");
      if (cmdline.find(folder.string()) != std::string::npos) ::kill(server, SIGKILL);
    }
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
}

class RedisServer {
 public:
  ~RedisServer() {
    server_.stop();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // Empty when running; otherwise why not.
  std::string start() {
    stop_orphaned_redis_servers();
    std::string pattern =
        (fs::temp_directory_path() / ("sorbel-store-" + std::to_string(::getpid()) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) return "no private folder";
    dir_ = pattern;
    port_ = free_loopback_port();
    // The configuration file keeps the test user's password off the server's command line.
    std::ofstream(dir_ / "redis.conf") << "user " << kRedisTestUser << " on >" << kRedisTestPassword
                                       << " ~ok:* &* +@all\n";
    std::string why = server_.start("redis-server",
                                    {(dir_ / "redis.conf").string(), "--port", std::to_string(port_), "--bind",
                                     "127.0.0.1", "--save", "", "--appendonly", "no", "--dir", dir_.string()},
                                    dir_ / "redis.log", dir_);
    if (!why.empty()) return why;
    std::ofstream(dir_ / "server.pid") << server_.pid();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      if (!server_.running()) return "redis-server ended: " + read_file(dir_ / "redis.log");
      if (loopback_port_accepts(port_)) return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "redis-server did not listen: " + read_file(dir_ / "redis.log");
  }

  int port() const { return port_; }
  std::string url(int database = 0) const {
    return "redis://127.0.0.1:" + std::to_string(port_) + "/" + std::to_string(database);
  }

  // redis-cli's output for one command on `database` in its raw form (one reply element a
  // line, nil as an empty line), or "<redis-cli failed: ...>".
  std::string cli(const std::vector<std::string>& command, int database = 0, std::string_view input = {}) const {
    ChildSpec spec;
    spec.program = "redis-cli";
    spec.args = {"-h", "127.0.0.1", "-p", std::to_string(port_), "-n", std::to_string(database)};
    spec.args.insert(spec.args.end(), command.begin(), command.end());
    if (!input.empty()) {
      spec.input = ChildInput::Text;
      spec.input_text = input;
    }
    spec.out = ChildOutput::Capture;
    spec.err = ChildOutput::Capture;
    ChildWatch watch;
    watch.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto result = run_child(spec, watch);
    if (!result || !result->succeeded()) return "<redis-cli failed: " + (result ? result->err : std::string()) + ">";
    std::string out = result->out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // Empties every database.
  void flush() const { cli({"FLUSHALL"}); }

 private:
  fs::path dir_;
  ServerProcess server_;
  int port_ = 0;
};

// The program's server, started on first use; a server that cannot start fails every test that
// needs it with the reason.
inline RedisServer* shared_redis(std::string* why) {
  static std::unique_ptr<RedisServer> server;
  static std::string reason;
  static bool tried = false;
  if (!tried) {
    tried = true;
    server = std::make_unique<RedisServer>();
    reason = server->start();
  }
  *why = reason;
  return reason.empty() ? server.get() : nullptr;
}

// One RESP reply as the wire carries it.
inline std::string resp_bulk(std::string_view s) {
  return "$" + std::to_string(s.size()) + "\r\n" + std::string(s) + "\r\n";
}
inline std::string resp_array(const std::vector<std::string>& encoded) {
  std::string out = "*" + std::to_string(encoded.size()) + "\r\n";
  for (const auto& e : encoded) out += e;
  return out;
}
inline std::string resp_scan_reply(std::string_view cursor, const std::vector<std::string>& keys) {
  std::vector<std::string> names;
  for (const auto& k : keys) names.push_back(resp_bulk(k));
  return resp_array({resp_bulk(cursor), resp_array(names)});
}

// A loopback peer that reads Redis commands (arrays of bulk strings) and answers each with the
// raw reply its script gives; an empty reply leaves the command unanswered (a silent server).
class ScriptedRedisPeer {
 public:
  using Script = std::function<std::string(const std::vector<std::string>& command)>;

  explicit ScriptedRedisPeer(Script script) : script_(std::move(script)) {
    const testing_peers::LoopbackListener listener = testing_peers::open_loopback_listener(8);
    listen_fd_ = listener.fd;
    port_ = listener.port;
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedRedisPeer() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
  }
  ScriptedRedisPeer(const ScriptedRedisPeer&) = delete;
  ScriptedRedisPeer& operator=(const ScriptedRedisPeer&) = delete;

  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::vector<std::string>> commands() const {
    std::lock_guard lock(mu_);
    return commands_;
  }

 private:
  // Waits for a byte on `fd` in short slices so that the destructor can end the peer.
  bool fill(int fd, std::string& buf, std::size_t want) {
    char chunk[8192];
    while (buf.size() < want) {
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, 50);
      if (stopping_) return false;
      if (ready <= 0) continue;
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
  }
  bool line(int fd, std::string& buf, std::string& out) {
    std::size_t at;
    while ((at = buf.find("\r\n")) == std::string::npos)
      if (!fill(fd, buf, buf.size() + 1)) return false;
    out = buf.substr(0, at);
    buf.erase(0, at + 2);
    return true;
  }
  bool read_command(int fd, std::string& buf, std::vector<std::string>& command) {
    std::string head;
    if (!line(fd, buf, head) || head.empty() || head[0] != '*') return false;
    const long n = std::atol(head.c_str() + 1);
    for (long i = 0; i < n; ++i) {
      std::string size;
      if (!line(fd, buf, size) || size.empty() || size[0] != '$') return false;
      const std::size_t len = static_cast<std::size_t>(std::atol(size.c_str() + 1));
      if (!fill(fd, buf, len + 2)) return false;
      command.push_back(buf.substr(0, len));
      buf.erase(0, len + 2);
    }
    return true;
  }
  void serve() {
    while (!stopping_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      std::string buf;
      for (;;) {
        std::vector<std::string> command;
        if (!read_command(fd, buf, command)) break;
        std::string reply;
        {
          std::lock_guard lock(mu_);
          commands_.push_back(command);
          reply = script_(command);
        }
        if (!reply.empty()) ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
      ::close(fd);
    }
  }

  Script script_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::vector<std::string>> commands_;
};

}  // namespace sorbel::store_testing
