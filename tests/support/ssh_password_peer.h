#pragma once
// An SSH server that accepts password sign-in, for the password path of the SFTP client: an
// unprivileged sshd cannot check passwords, so this small libssh server stands in for the
// sign-in and hands the "sftp" subsystem to OpenSSH's own sftp-server program, so every SFTP
// request is still answered by the real server. Public keys are always refused; every sign-in
// attempt is recorded ("password {user}" / "publickey {user}"). One session at a time, on a
// thread of the test; stopped when the object goes.

#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/context/http_test_support.h"

namespace sorbel::testing_support {

class SshPasswordPeer {
 public:
  static constexpr const char* kSftpServer = "/usr/lib/openssh/sftp-server";

  // Empty on success, else why the peer could not be had (the caller skips).
  std::string start(const fs::path& dir, std::string user, std::string password) {
    user_ = std::move(user);
    password_ = std::move(password);
    if (!fs::exists(kSftpServer)) return "openssh-sftp-server is not installed";
    const fs::path key = dir / "peer_host_key";
    if (run_program({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key.string()}) != 0) return "ssh-keygen failed";
    bind_ = ssh_bind_new();
    port_ = free_port();
    const unsigned int port = static_cast<unsigned int>(port_);
    ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_BINDADDR, "127.0.0.1");
    ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_BINDPORT, &port);
    ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_HOSTKEY, key.c_str());
    if (ssh_bind_listen(bind_) != SSH_OK) return std::string("listen: ") + ssh_get_error(bind_);
    thread_ = std::thread([this] { serve(); });
    return "";
  }
  ~SshPasswordPeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (bind_ != nullptr) ssh_bind_free(bind_);
  }
  int port() const { return port_; }
  // From now on a session that asks for SFTP is answered with silence: a server that stops
  // responding right after the handshake.
  void stall_sftp() { stall_ = true; }
  std::vector<std::string> attempts() {
    std::lock_guard lock(mu_);
    return attempts_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{ssh_bind_get_fd(bind_), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssh_session session = ssh_new();
      if (ssh_bind_accept(bind_, session) == SSH_OK) handle(session);
      ssh_disconnect(session);
      ssh_free(session);
    }
  }

  void record(std::string text) {
    std::lock_guard lock(mu_);
    attempts_.push_back(std::move(text));
  }

  void handle(ssh_session session) {
    if (ssh_handle_key_exchange(session) != SSH_OK) return;
    ssh_set_auth_methods(session, SSH_AUTH_METHOD_PASSWORD | SSH_AUTH_METHOD_PUBLICKEY);
    ssh_channel channel = nullptr;
    bool sftp = false;
    while (!sftp && !stop_) {
      ssh_message message = ssh_message_get(session);
      if (message == nullptr) return;
      const int type = ssh_message_type(message);
      const int subtype = ssh_message_subtype(message);
      if (type == SSH_REQUEST_AUTH && subtype == SSH_AUTH_METHOD_PASSWORD) {
        const std::string user = ssh_message_auth_user(message);
        record("password " + user);
// The message interface is the simplest way for a peer to see the password; libssh marks it
// deprecated in favour of server callbacks.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        const std::string given = ssh_message_auth_password(message);
#pragma GCC diagnostic pop
        if (user == user_ && password_ == given) {
          ssh_message_auth_reply_success(message, 0);
        } else {
          ssh_message_auth_set_methods(message, SSH_AUTH_METHOD_PASSWORD | SSH_AUTH_METHOD_PUBLICKEY);
          ssh_message_reply_default(message);
        }
      } else if (type == SSH_REQUEST_AUTH && subtype == SSH_AUTH_METHOD_PUBLICKEY) {
        record(std::string("publickey ") + ssh_message_auth_user(message));
        ssh_message_auth_set_methods(message, SSH_AUTH_METHOD_PASSWORD | SSH_AUTH_METHOD_PUBLICKEY);
        ssh_message_reply_default(message);
      } else if (type == SSH_REQUEST_CHANNEL_OPEN && subtype == SSH_CHANNEL_SESSION && channel == nullptr) {
        channel = ssh_message_channel_request_open_reply_accept(message);
      } else if (type == SSH_REQUEST_CHANNEL && subtype == SSH_CHANNEL_REQUEST_SUBSYSTEM &&
                 std::string(ssh_message_channel_request_subsystem(message)) == "sftp") {
        ssh_message_channel_request_reply_success(message);
        sftp = true;
      } else {
        ssh_message_reply_default(message);
      }
      ssh_message_free(message);
    }
    if (sftp && channel != nullptr && stall_) {
      while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } else if (sftp && channel != nullptr) {
      relay(channel);
    }
    if (channel != nullptr) ssh_channel_free(channel);
  }

  // Copies the channel to sftp-server's standard input and its standard output back.
  void relay(ssh_channel channel) {
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    char* argv[] = {const_cast<char*>(kSftpServer), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, kSftpServer, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    if (rc != 0) {
      ::close(to_child[1]);
      ::close(from_child[0]);
      return;
    }
    char buffer[65536];
    bool child_open = true;
    while (!stop_ && child_open && ssh_channel_is_open(channel) && !ssh_channel_is_eof(channel)) {
      const int got = ssh_channel_read_timeout(channel, buffer, sizeof buffer, 0, 20);
      if (got == SSH_ERROR) break;
      if (got > 0 && ::write(to_child[1], buffer, static_cast<std::size_t>(got)) != got) break;
      pollfd p{from_child[0], POLLIN, 0};
      while (::poll(&p, 1, 0) > 0) {
        const ssize_t n = ::read(from_child[0], buffer, sizeof buffer);
        if (n <= 0) {
          child_open = false;
          break;
        }
        if (ssh_channel_write(channel, buffer, static_cast<std::uint32_t>(n)) == SSH_ERROR) {
          child_open = false;
          break;
        }
      }
    }
    ::close(to_child[1]);
    ::close(from_child[0]);
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    ssh_channel_send_eof(channel);
    ssh_channel_close(channel);
  }

  std::string user_, password_;
  ssh_bind bind_ = nullptr;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> stall_{false};
  std::mutex mu_;
  std::vector<std::string> attempts_;
  std::thread thread_;
};

}  // namespace sorbel::testing_support
