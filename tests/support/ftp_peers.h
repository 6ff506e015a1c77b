#pragma once
// Private loopback peers of the FTP and SFTP tests:
//  - PrivateVsftpd: a real vsftpd run as the launching user, anonymous logins (with the PASS
//    step) rooted at a test folder, uploads and renames allowed, passive data connections;
//  - SilentPeer: accepts TCP connections and never sends a byte (a server that hangs before its
//    greeting or SSH version line).
// Each listens on a free loopback port and is stopped by its pid or thread when the object goes.

#include <poll.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/context/http_test_support.h"
#include "tests/support/remote_peers.h"

namespace sorbel::testing_support {

class PrivateVsftpd {
 public:
  static constexpr const char* kVsftpd = "/usr/sbin/vsftpd";

  // Empty on success, else why the server could not be had (the caller skips).
  std::string start(const fs::path& dir) {
    dir_ = dir;
    if (!fs::exists(kVsftpd)) return "vsftpd is not installed";
    std::error_code ec;
    fs::create_directories(root(), ec);
    fs::create_directories(dir_ / "empty", ec);
    fs::permissions(root(), fs::perms(0755), ec);
    port_ = free_port();
    const int pasv = free_port();
    const std::string user = current_user_name();
    write_file(dir_ / "vsftpd.conf",
               "listen=YES\nlisten_address=127.0.0.1\nlisten_port=" + std::to_string(port_) +
                   "\nbackground=NO\nrun_as_launching_user=YES\nftp_username=" + user + "\nnopriv_user=" + user +
                   "\nanonymous_enable=YES\nno_anon_password=NO\nanon_root=" + root().string() +
                   "\nlocal_enable=NO\nwrite_enable=YES\nanon_upload_enable=YES\nanon_other_write_enable=YES\n"
                   "anon_umask=022\npasv_enable=YES\npasv_address=127.0.0.1\npasv_min_port=" + std::to_string(pasv) +
                   "\npasv_max_port=" + std::to_string(pasv + 40) +
                   "\nseccomp_sandbox=NO\nxferlog_enable=NO\nconnect_from_port_20=NO\nsecure_chroot_dir=" +
                   (dir_ / "empty").string() + "\nallow_writeable_chroot=YES\nuse_localtime=NO\n" +
                   "vsftpd_log_file=" + (dir_ / "vsftpd.log").string() + "\n");
    if (!process_.start({kVsftpd, (dir_ / "vsftpd.conf").string()}, dir_ / "vsftpd.out") ||
        !process_.wait_for_port(port_))
      return "vsftpd did not start: " + read_file(dir_ / "vsftpd.out");
    return "";
  }
  // The folder anonymous logins see as "/".
  fs::path root() const { return dir_ / "root"; }
  int port() const { return port_; }
  void stop() { process_.stop(); }

 private:
  fs::path dir_;
  int port_ = 0;
  ChildProcess process_;
};

class SilentPeer {
 public:
  SilentPeer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr = testing_peers::loopback_address(0);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 16);
    socklen_t length = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
          const int fd = ::accept(listener_, nullptr, nullptr);
          if (fd >= 0) held_.push_back(fd);
        }
      }
    });
  }
  ~SilentPeer() {
    stop_ = true;
    thread_.join();
    for (int fd : held_) ::close(fd);
    ::close(listener_);
  }
  int port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<int> held_;
  std::thread thread_;
};

}  // namespace sorbel::testing_support
