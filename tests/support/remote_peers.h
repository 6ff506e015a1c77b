#pragma once
// Private loopback peers for the metadata probes: an HTTP server that answers HEAD requests
// from a file the test rewrites between requests, and an sshd with its own configuration, host
// key and authorized key in a temp folder. Each is started with an absolute program path on a
// free loopback port and stopped by its pid when the object goes.

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "tests/context/http_test_support.h"

namespace sorbel::testing_support {

// Answers HEAD /path from <dir>/answers.json ({"/path": {"status": N, "headers": {...}}}; 404
// for a path it does not list) and appends "{path} {X-Token header}" to <dir>/requests.log.
class HeadServer {
 public:
  bool start(const fs::path& dir) {
    dir_ = dir;
    write_file(dir_ / "head_server.py", R"(import http.server, json, os, sys
root = sys.argv[2]
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    def log_message(self, *args):
        pass
    def do_HEAD(self):
        with open(os.path.join(root, "requests.log"), "a") as log:
            log.write("%s %s\n" % (self.path, self.headers.get("X-Token", "")))
        try:
            with open(os.path.join(root, "answers.json")) as f:
                answers = json.load(f)
        except Exception:
            answers = {}
        answer = answers.get(self.path, {"status": 404, "headers": {}})
        self.send_response(answer.get("status", 200))
        for name, value in answer.get("headers", {}).items():
            self.send_header(name, value)
        self.end_headers()
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
)");
    answer_all("{}");
    port_ = free_port();
    return process_.start({"python3", (dir_ / "head_server.py").string(), std::to_string(port_), dir_.string()},
                          dir_ / "head_server.log") &&
           process_.wait_for_port(port_);
  }
  // Replaces the whole answer table (JSON text).
  void answer_all(const std::string& json) {
    write_file(dir_ / "answers.tmp", json);
    fs::rename(dir_ / "answers.tmp", dir_ / "answers.json");
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string requests() const { return read_file(dir_ / "requests.log"); }
  std::string log() const { return read_file(dir_ / "head_server.log"); }

 private:
  fs::path dir_;
  int port_ = 0;
  ChildProcess process_;
};

inline std::string current_user_name() {
  const passwd* pw = ::getpwuid(::getuid());
  return pw != nullptr ? pw->pw_name : "";
}

// An sshd that serves SFTP (internal-sftp) to the current user with one generated key.
class PrivateSshd {
 public:
  static constexpr const char* kSshd = "/usr/sbin/sshd";
  static constexpr const char* kKeygen = "/usr/bin/ssh-keygen";

  // Empty on success, else why the server could not be had (the caller skips).
  std::string start(const fs::path& dir) {
    dir_ = dir;
    if (!fs::exists(kSshd) || !fs::exists(kKeygen)) return "openssh-server is not installed";
    // sshd refuses to start as root without its privilege separation folder, which the
    // package's service unit would otherwise create.
    std::error_code ec;
    fs::create_directories(dir_, ec);
    if (::getuid() == 0 && !fs::exists("/run/sshd")) fs::create_directories("/run/sshd", ec);
    if (run_program({kKeygen, "-q", "-t", "ed25519", "-N", "", "-f", (dir_ / "host_key").string()}) != 0 ||
        run_program({kKeygen, "-q", "-t", "ed25519", "-N", "", "-f", (dir_ / "client_key").string()}) != 0)
      return "ssh-keygen failed";
    fs::copy_file(dir_ / "client_key.pub", dir_ / "authorized_keys", fs::copy_options::overwrite_existing, ec);
    port_ = free_port();
    write_file(dir_ / "sshd_config",
               "Port " + std::to_string(port_) + "\nListenAddress 127.0.0.1\nHostKey " +
                   (dir_ / "host_key").string() + "\nAuthorizedKeysFile " + (dir_ / "authorized_keys").string() +
                   "\nPidFile " + (dir_ / "sshd.pid").string() +
                   "\nStrictModes no\nUsePAM no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                   "PermitRootLogin prohibit-password\nSubsystem sftp internal-sftp\nLogLevel ERROR\n");
    if (!process_.start({kSshd, "-D", "-e", "-f", (dir_ / "sshd_config").string()}, dir_ / "sshd.log") ||
        !process_.wait_for_port(port_))
      return "sshd did not start: " + read_file(dir_ / "sshd.log");
    return "";
  }
  int port() const { return port_; }
  std::string private_key() const { return read_file(dir_ / "client_key"); }
  // The host key's fingerprint as ssh-keygen prints it ("SHA256:...").
  std::string host_fingerprint() const {
    const fs::path out = dir_ / "fingerprint.txt";
    std::string cmd_out;
    std::vector<std::string> argv{kKeygen, "-l", "-E", "sha256", "-f", (dir_ / "host_key.pub").string()};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    if (::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) ::waitpid(pid, nullptr, 0);
    posix_spawn_file_actions_destroy(&actions);
    const std::string line = read_file(out);
    const auto start = line.find("SHA256:");
    if (start == std::string::npos) return "";
    return line.substr(start, line.find(' ', start) - start);
  }
  void stop() { process_.stop(); }

 private:
  fs::path dir_;
  int port_ = 0;
  ChildProcess process_;
};

}  // namespace sorbel::testing_support
