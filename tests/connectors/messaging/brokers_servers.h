#pragma once
// The private brokers of the NATS and RabbitMQ stage tests: one nats-server and one
// rabbitmq-server (with its own epmd), each started once per test program on the first test
// that needs it, on free loopback ports with private folders, and stopped by pid when the
// program ends. A test program killed before its end leaves its servers behind; the next one
// stops them (their folder names the pid of the program that started them).

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback_peer.h"
#include "tests/support/private_server_process.h"
#include "tests/support/test_files.h"

namespace sorbel::brokers_testing {

namespace fs = std::filesystem;
using testing_peers::free_loopback_port;
using testing_peers::loopback_port_accepts;
using testing_peers::ServerProcess;
using testing_support::read_file;

inline constexpr int kNatsMaxPayload = 4096;

// Stops what the servers of dead test programs left: every process of a recorded process group
// whose command line or working folder names that program's folder.
inline void stop_orphaned_broker_servers() {
  for (const fs::path& path : testing_peers::orphaned_peer_folders("sorbel-brokers-")) {
    std::error_code ec;
    const std::string folder = path.string();
    std::istringstream groups(read_file(path / "groups"));
    for (pid_t group; groups >> group;) {
      for (fs::directory_iterator proc("/proc", ec), pend; !ec && proc != pend; proc.increment(ec)) {
        const pid_t pid = static_cast<pid_t>(std::atol(proc->path().filename().c_str()));
        if (pid <= 0 || ::getpgid(pid) != group) continue;
        std::string cmdline = read_file(proc->path() / "cmdline");
        std::error_code cwd_ec;
        const std::string cwd = fs::read_symlink(proc->path() / "cwd", cwd_ec).string();
        if (cmdline.find(folder) != std::string::npos || cwd.starts_with(folder)) ::kill(pid, SIGKILL);
      }
    }
    fs::remove_all(path, ec);
  }
}

// A private folder "sorbel-brokers-<pid>-XXXXXX" (0700) that records the process groups started
// in it.
class BrokerFolder {
 public:
  BrokerFolder() {
    std::string pattern = (fs::temp_directory_path() / ("sorbel-brokers-" + std::to_string(::getpid()) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~BrokerFolder() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  void record_group(pid_t group) {
    std::ofstream(path_ / "groups", std::ios::app) << group << "\n";
  }

 private:
  fs::path path_;
};

inline bool wait_for_port(ServerProcess& server, int port, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (!server.running()) return false;
    if (loopback_port_accepts(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Whether the broker on `port` takes a guest login within a few seconds. Its AMQP port opens
// before its boot has ended: on a loaded machine a login right then can outwait any limit.
inline bool rabbit_takes_login(int port) {
  amqp_connection_state_t state = amqp_new_connection();
  amqp_socket_t* socket = amqp_tcp_socket_new(state);
  timeval limit{3, 0};
  bool ok = false;
  if (amqp_socket_open_noblock(socket, "127.0.0.1", port, &limit) == AMQP_STATUS_OK) {
    amqp_set_rpc_timeout(state, &limit);
    ok = amqp_login(state, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, "guest", "guest").reply_type ==
         AMQP_RESPONSE_NORMAL;
    if (ok) amqp_connection_close(state, AMQP_REPLY_SUCCESS);
  }
  amqp_destroy_connection(state);
  return ok;
}

class NatsServer {
 public:
  // Empty when running; otherwise why not.
  std::string start() {
    stop_orphaned_broker_servers();
    if (folder_.path().empty()) return "no private folder";
    port_ = free_loopback_port();
    std::ofstream(folder_.path() / "nats.conf") << "max_payload: " << kNatsMaxPayload << "\n";
    std::string why = server_.start("nats-server",
                                    {"-a", "127.0.0.1", "-p", std::to_string(port_), "-c",
                                     (folder_.path() / "nats.conf").string()},
                                    folder_.path() / "nats.log", folder_.path());
    if (!why.empty()) return why;
    folder_.record_group(server_.pid());
    if (!wait_for_port(server_, port_, std::chrono::seconds(20)))
      return "nats-server did not listen: " + read_file(folder_.path() / "nats.log");
    return {};
  }
  std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  void stop() { server_.stop(); }

 private:
  BrokerFolder folder_;
  ServerProcess server_;
  int port_ = 0;
};

class RabbitServer {
 public:
  ~RabbitServer() {
    server_.stop();
    epmd_.stop();
  }

  std::string start() {
    stop_orphaned_broker_servers();
    const fs::path& dir = folder_.path();
    if (dir.empty()) return "no private folder";
    port_ = free_loopback_port();
    const int epmd_port = free_loopback_port();
    const int dist_port = free_loopback_port();
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "mnesia");
    fs::create_directories(dir / "log");
    std::ofstream(dir / "enabled_plugins") << "[].\n";
    std::ofstream(dir / "rabbitmq-env.conf") << "\n";
    std::ofstream(dir / "rabbitmq.conf") << "listeners.tcp.default = 127.0.0.1:" << port_ << "\n"
                                         << "loopback_users = none\n";
    // Our own epmd on a private port, so that the Erlang VM does not start a shared one that
    // would outlive the test program.
    std::string why = epmd_.start("epmd", {"-port", std::to_string(epmd_port)}, dir / "epmd.log", dir);
    if (!why.empty()) return why;
    folder_.record_group(epmd_.pid());
    const std::string node = "sorbeltest" + std::to_string(::getpid()) + "@localhost";
    std::vector<std::string> env{
        "HOME=" + (dir / "home").string(),
        "ERL_EPMD_PORT=" + std::to_string(epmd_port),
        "ERL_CRASH_DUMP=" + (dir / "erl_crash.dump").string(),
        "RABBITMQ_NODENAME=" + node,
        "RABBITMQ_NODE_IP_ADDRESS=127.0.0.1",
        "RABBITMQ_NODE_PORT=" + std::to_string(port_),
        "RABBITMQ_DIST_PORT=" + std::to_string(dist_port),
        "RABBITMQ_MNESIA_BASE=" + (dir / "mnesia").string(),
        "RABBITMQ_LOG_BASE=" + (dir / "log").string(),
        "RABBITMQ_ENABLED_PLUGINS_FILE=" + (dir / "enabled_plugins").string(),
        "RABBITMQ_CONF_ENV_FILE=" + (dir / "rabbitmq-env.conf").string(),
        "RABBITMQ_CONFIG_FILE=" + (dir / "rabbitmq.conf").string(),
        "RABBITMQ_ADVANCED_CONFIG_FILE=" + (dir / "advanced.config").string(),
        "RABBITMQ_PID_FILE=" + (dir / "rabbit.pid").string(),
        "/usr/lib/rabbitmq/bin/rabbitmq-server"};
    for (int i = 0; i < 100 && !loopback_port_accepts(epmd_port); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    why = server_.start("env", env, dir / "rabbit.log", dir);
    if (!why.empty()) return why;
    folder_.record_group(server_.pid());
    // The broker boots in about ten seconds on an idle machine; a loaded one may take several
    // times that.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    if (!wait_for_port(server_, port_, std::chrono::seconds(120)))
      return "rabbitmq-server did not listen: " + read_file(dir / "rabbit.log");
    while (!rabbit_takes_login(port_)) {
      if (!server_.running() || std::chrono::steady_clock::now() >= end)
        return "rabbitmq-server took no login: " + read_file(dir / "rabbit.log");
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return {};
  }

  std::string url() const { return "amqp://guest:guest@127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

 private:
  BrokerFolder folder_;
  ServerProcess epmd_;
  ServerProcess server_;
  int port_ = 0;
};

// The shared servers, started on first use. A server that cannot start fails every test that
// needs it with the reason.
struct SharedServer {
  std::string why;
  bool tried = false;
};

inline NatsServer& shared_nats(std::string* why) {
  static std::unique_ptr<NatsServer> server;
  static SharedServer state;
  if (!state.tried) {
    state.tried = true;
    server = std::make_unique<NatsServer>();
    state.why = server->start();
  }
  *why = state.why;
  return *server;
}

inline RabbitServer& shared_rabbit(std::string* why) {
  static std::unique_ptr<RabbitServer> server;
  static SharedServer state;
  if (!state.tried) {
    state.tried = true;
    server = std::make_unique<RabbitServer>();
    state.why = server->start();
  }
  *why = state.why;
  return *server;
}

// A direct AMQP connection of the tests (librabbitmq), to declare and inspect queues.
class RabbitAdmin {
 public:
  explicit RabbitAdmin(int port) {
    state_ = amqp_new_connection();
    amqp_socket_t* socket = amqp_tcp_socket_new(state_);
    timeval limit{10, 0};
    if (amqp_socket_open_noblock(socket, "127.0.0.1", port, &limit) != AMQP_STATUS_OK) return;
    amqp_set_rpc_timeout(state_, &limit);
    if (amqp_login(state_, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, "guest", "guest").reply_type !=
        AMQP_RESPONSE_NORMAL)
      return;
    amqp_channel_open(state_, 1);
    ok_ = amqp_get_rpc_reply(state_).reply_type == AMQP_RESPONSE_NORMAL;
  }
  ~RabbitAdmin() {
    if (ok_) {
      amqp_channel_close(state_, 1, AMQP_REPLY_SUCCESS);
      amqp_connection_close(state_, AMQP_REPLY_SUCCESS);
    }
    amqp_destroy_connection(state_);
  }
  bool ok() const { return ok_; }

  // Deletes and declares `queue` afresh; with `max_length`, publishes beyond it are refused
  // (x-overflow reject-publish), which a confirming publisher sees as a nack.
  bool fresh_queue(const std::string& queue, std::optional<int> max_length = std::nullopt) {
    amqp_queue_delete(state_, 1, amqp_cstring_bytes(queue.c_str()), 0, 0);
    if (amqp_get_rpc_reply(state_).reply_type != AMQP_RESPONSE_NORMAL) return false;
    amqp_table_entry_t entries[2];
    amqp_table_t args{0, entries};
    if (max_length) {
      entries[0].key = amqp_cstring_bytes("x-max-length");
      entries[0].value.kind = AMQP_FIELD_KIND_I32;
      entries[0].value.value.i32 = *max_length;
      entries[1].key = amqp_cstring_bytes("x-overflow");
      entries[1].value.kind = AMQP_FIELD_KIND_UTF8;
      entries[1].value.value.bytes = amqp_cstring_bytes("reject-publish");
      args.num_entries = 2;
    }
    amqp_queue_declare(state_, 1, amqp_cstring_bytes(queue.c_str()), 0, 0, 0, 0, args);
    return amqp_get_rpc_reply(state_).reply_type == AMQP_RESPONSE_NORMAL;
  }

  // Messages ready on the queue (acknowledged ones are gone; unacknowledged ones count once
  // their channel has closed).
  long ready(const std::string& queue) {
    amqp_queue_declare_ok_t* ok = amqp_queue_declare(state_, 1, amqp_cstring_bytes(queue.c_str()), 1, 0, 0, 0,
                                                     amqp_empty_table);
    if (ok == nullptr) return -1;
    return static_cast<long>(ok->message_count);
  }

  bool publish(const std::string& exchange, const std::string& routing_key, const std::string& body) {
    amqp_bytes_t bytes{body.size(), const_cast<char*>(body.data())};
    return amqp_basic_publish(state_, 1, amqp_cstring_bytes(exchange.c_str()), amqp_cstring_bytes(routing_key.c_str()),
                              0, 0, nullptr, bytes) == AMQP_STATUS_OK;
  }

  struct Got {
    std::string body;
    amqp_flags_t flags = 0;
    std::uint8_t delivery_mode = 0;
  };
  // Takes one message off the queue (acknowledged on delivery).
  std::optional<Got> take(const std::string& queue) {
    amqp_rpc_reply_t reply = amqp_basic_get(state_, 1, amqp_cstring_bytes(queue.c_str()), 1);
    if (reply.reply_type != AMQP_RESPONSE_NORMAL || reply.reply.id != AMQP_BASIC_GET_OK_METHOD) return std::nullopt;
    amqp_message_t message{};
    if (amqp_read_message(state_, 1, &message, 0).reply_type != AMQP_RESPONSE_NORMAL) return std::nullopt;
    Got got{std::string(static_cast<char*>(message.body.bytes), message.body.len), message.properties._flags,
            message.properties.delivery_mode};
    amqp_destroy_message(&message);
    return got;
  }

 private:
  amqp_connection_state_t state_ = nullptr;
  bool ok_ = false;
};

}  // namespace sorbel::brokers_testing
