#pragma once
// Loopback peers for alert deliveries, run with /usr/bin/python3 in the test's own folder and
// stopped by pid when the test ends: an HTTP receiver that records every request whole, and a
// fake SMTP server (Debian's python3-aiosmtpd) that records logins and received messages.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "tests/support/loopback_peer.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace sorbel::alert_testing {

namespace fs = std::filesystem;
using testing_peers::free_loopback_port;
using testing_peers::loopback_port_accepts;

inline std::string peer_file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_peer_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Starts argv with its output in `out`; returns the pid, or -1.
inline pid_t spawn_peer(const std::vector<std::string>& argv, const fs::path& out) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Runs a program to its end with its output in `out`; its exit status, or -1.
inline int run_peer_program(const std::vector<std::string>& argv, const fs::path& out) {
  pid_t pid = spawn_peer(argv, out);
  if (pid <= 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Records each request as one JSON line (method, path, headers in the order and spelling
// received, body as text); answers 500 on /fail and 200 "ok" elsewhere.
inline constexpr const char* kAlertReceiverScript = R"PY(
import http.server, json, socketserver, sys

log_path = sys.argv[1]
port = int(sys.argv[2])

class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n) if n else b""
        rec = {"method": self.command, "path": self.path,
               "headers": [[k, v] for k, v in self.headers.items()],
               "body": body.decode("utf-8", "replace")}
        with open(log_path, "a") as f: f.write(json.dumps(rec) + "\n")
        status = 500 if self.path.split("?")[0] == "/fail" else 200
        self.send_response(status)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")
    do_GET = do_PUT = do_POST

class S(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

S(("127.0.0.1", port), H).serve_forever()
)PY";

// A fake SMTP server. Arguments: log, port, then "starttls CERT KEY" (STARTTLS offered and
// required before anything else) or "plain" (no STARTTLS; AUTH offered in the clear, so a
// client that logs in without TLS shows up in the log). The only login it accepts is "alerts"
// with the password "s3cret pass". Log lines: {"kind": "auth", "tls", "mechanism", "ok"} and
// {"kind": "message", "tls", "mail_from", "rcpt_tos", "content"}.
inline constexpr const char* kFakeSmtpScript = R"PY(
import asyncio, json, ssl, sys
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

log_path, port, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3]
ctx = None
if mode == "starttls":
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[4], sys.argv[5])

def record(entry):
    with open(log_path, "a") as f: f.write(json.dumps(entry) + "\n")

class Handler:
    async def handle_DATA(self, server, session, envelope):
        record({"kind": "message", "tls": session.ssl is not None,
                "mail_from": envelope.mail_from, "rcpt_tos": envelope.rcpt_tos,
                "content": envelope.content.decode("utf-8", "replace")})
        return "250 OK"

def authenticator(server, session, envelope, mechanism, auth_data):
    ok = (isinstance(auth_data, LoginPassword) and auth_data.login == b"alerts"
          and auth_data.password == b"s3cret pass")
    record({"kind": "auth", "tls": session.ssl is not None, "mechanism": mechanism, "ok": ok})
    return AuthResult(success=ok)

def factory():
    return SMTP(Handler(), hostname="sorbel-test", tls_context=ctx,
                require_starttls=ctx is not None, auth_require_tls=False,
                authenticator=authenticator)

loop = asyncio.new_event_loop()
asyncio.set_event_loop(loop)
loop.run_until_complete(loop.create_server(factory, "127.0.0.1", port))
loop.run_forever()
)PY";

// A peer script started with /usr/bin/python3 on a fresh loopback port, stopped by its pid
// (SIGTERM, then SIGKILL) when the object goes.
struct AlertPeer {
  pid_t pid = -1;
  int port = 0;
  fs::path log;

  AlertPeer() = default;
  AlertPeer(const AlertPeer&) = delete;
  AlertPeer& operator=(const AlertPeer&) = delete;
  ~AlertPeer() { stop(); }

  bool start(const fs::path& dir, const std::string& name, const char* script,
             const std::vector<std::string>& extra_args = {}) {
    fs::path file = dir / (name + ".py");
    write_peer_file(file, script);
    log = dir / (name + ".log");
    port = free_loopback_port();
    std::vector<std::string> argv = {"/usr/bin/python3", file.string(), log.string(),
                                     std::to_string(port)};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    pid = spawn_peer(argv, dir / (name + ".out"));
    if (pid <= 0) return false;
    return testing_peers::wait_for_peer_port(pid, port);
  }
  void stop() { testing_peers::stop_peer(pid); }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
  // The recorded lines, oldest first.
  std::vector<nlohmann::json> records() const {
    std::vector<nlohmann::json> out;
    std::istringstream lines(peer_file_text(log));
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
  }
};

// A self-signed certificate for 127.0.0.1 made by `openssl req` in `dir` (cert.pem, key.pem).
inline bool make_loopback_certificate(const fs::path& dir) {
  return run_peer_program({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                      "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                      (dir / "key.pem").string(), "-out", (dir / "cert.pem").string(), "-days",
                      "2", "-subj", "/CN=127.0.0.1", "-addext",
                      "subjectAltName=IP:127.0.0.1"},
                          dir / "openssl.out") == 0;
}

}  // namespace sorbel::alert_testing
