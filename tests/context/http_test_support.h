#pragma once
// Loopback peers for the HTTP and S3 tests: child processes (Python scripts, the moto S3
// server, openssl) started per test and stopped at the end, and a guard for environment
// variables.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback_peer.h"

extern char** environ;

#include "tests/support/test_files.h"

namespace sorbel::testing_support {

namespace fs = std::filesystem;

// Sets and unsets variables for one scope, putting the old values back afterwards.
class EnvGuard {
 public:
  EnvGuard() = default;
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard() {
    for (auto& [name, old] : saved_) {
      if (old) ::setenv(name.c_str(), old->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }
  // Every variable the agent reads, cleared, so the machine's own settings never leak in.
  void clear_http_env() {
    for (const char* n : {"SORBEL_HTTPS_PROXY", "SORBEL_PROXY", "HTTPS_PROXY", "https_proxy",
                          "ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY",
                          "no_proxy", "SORBEL_HTTP_READ_TIMEOUT", "SORBEL_HTTP_CONNECT_TIMEOUT",
                          "SORBEL_CA_CERT", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
      unset(n);
    }
  }

 private:
  void remember(const std::string& name) {
    if (saved_.count(name)) return;
    const char* v = std::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

inline fs::path make_temp_dir(const std::string& tag) {
  std::string pattern = (fs::temp_directory_path() / ("sorbel-" + tag + "-XXXXXX")).string();
  char* made = ::mkdtemp(pattern.data());
  return made ? fs::path(made) : fs::path();
}

// A port that was free a moment ago.
inline int free_port() { return testing_peers::free_loopback_port(); }

inline bool port_accepts(int port) { return testing_peers::loopback_port_accepts(port); }

// Runs a program to its end; returns its exit status (or -1).
inline int run_program(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A background process, stopped (SIGTERM, then SIGKILL) when the object goes.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { stop(); }

  bool start(const std::vector<std::string>& argv, const fs::path& log) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int rc = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) pid_ = -1;
    return pid_ > 0;
  }

  // Waits until something accepts connections on `port`.
  bool wait_for_port(int port, std::chrono::seconds limit = std::chrono::seconds(30)) {
    return testing_peers::wait_for_peer_port(pid_, port, limit);
  }

  void stop() { testing_peers::stop_peer(pid_); }

 private:
  pid_t pid_ = -1;
};

inline bool python_has(const std::string& module) {
  return run_program({"python3", "-c", "import " + module}) == 0;
}

// A small HTTP(S) server whose answers are chosen by the request path; every request is
// appended to a log file as one JSON line (method, path, headers, body length). It stands in
// for peers that cannot be made to misbehave on demand.
//   /echo                     200, the request as JSON
//   /status/N?h=Name:Value&b=Text   status N with that header and body
//   /redirect/N               302 to /redirect/N-1; /redirect/0 answers 200 "arrived"
//   /see-other                303 to /echo
//   /to?u=URL&s=N             redirect (status N, default 302) to URL
//   /slow?secs=N              waits N seconds, then 200
//   /bucket/key... (S3 fake): bucket "noetag" answers PUT with 200 and no ETag; bucket
//   "completeerror" answers POST with 200 and an <Error> body; bucket "moved" answers 301 with
//   x-amz-bucket-region; bucket "endpoint" answers 301 with an <Endpoint> body.
inline constexpr const char* kScriptedServer = R"PY(
import http.server, json, socketserver, ssl, sys, time, urllib.parse

log_path = sys.argv[1]
port = int(sys.argv[2])
tls = sys.argv[3:5] if len(sys.argv) >= 5 else None

class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def answer(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers: self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD": self.wfile.write(body)
    def handle_any(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n) if n else b""
        u = urllib.parse.urlsplit(self.path)
        q = urllib.parse.parse_qs(u.query)
        rec = {"method": self.command, "path": self.path, "headers": [[k.lower(), v] for k, v in self.headers.items()], "body_len": len(body)}
        with open(log_path, "a") as f: f.write(json.dumps(rec) + "\n")
        p = u.path
        parts = p.split("/")
        if p == "/echo":
            return self.answer(200, json.dumps(rec).encode(), [("Content-Type", "application/json")])
        if p.startswith("/status/"):
            hs = [tuple(h.split(":", 1)) for h in q.get("h", [])]
            return self.answer(int(parts[2]), q.get("b", [""])[0].encode(), hs)
        if p.startswith("/redirect/"):
            left = int(parts[2])
            if left == 0: return self.answer(200, b"arrived")
            return self.answer(302, b"", [("Location", "/redirect/%d" % (left - 1))])
        if p == "/see-other":
            return self.answer(303, b"", [("Location", "/echo")])
        if p == "/to":
            return self.answer(int(q.get("s", ["302"])[0]), b"", [("Location", q["u"][0])])
        if p == "/endless-error":
            # A failing answer whose body never ends: chunks until the client hangs up.
            self.send_response(502)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            piece = b"x" * 65536
            try:
                while True:
                    self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
            except OSError:
                return
        if p == "/slow":
            time.sleep(float(q["secs"][0]))
            return self.answer(200, b"late")
        bucket = parts[1] if len(parts) > 1 else ""
        if bucket == "noetag" and self.command == "PUT":
            return self.answer(200)
        if bucket == "completeerror" and self.command == "POST":
            return self.answer(200, b"<?xml version=\"1.0\"?>\n<Error><Code>InternalError</Code><Message>We encountered an internal error. Please try again.</Message></Error>")
        if bucket == "moved":
            return self.answer(301, b"<Error><Code>PermanentRedirect</Code><Message>The bucket you are attempting to access must be addressed using the specified endpoint.</Message></Error>", [("x-amz-bucket-region", "eu-west-1")])
        if bucket == "endpoint":
            return self.answer(301, b"<Error><Code>PermanentRedirect</Code><Endpoint>endpoint.s3.eu-west-1.amazonaws.com</Endpoint></Error>")
        return self.answer(404, b"no such route")
    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = handle_any

class S(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

srv = S(("127.0.0.1", port), H)
if tls:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(tls[0], tls[1])
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
srv.serve_forever()
)PY";

// A forward and CONNECT proxy that writes one line per request to its log ("CONNECT host:port"
// or "GET http://..."), so a test can tell that a request went through it.
inline constexpr const char* kProxyScript = R"PY(
import socket, socketserver, sys, threading

log_path = sys.argv[1]
port = int(sys.argv[2])

def pipe(a, b):
    try:
        while True:
            d = a.recv(65536)
            if not d: break
            b.sendall(d)
    except OSError: pass
    finally:
        try: b.shutdown(socket.SHUT_WR)
        except OSError: pass

class H(socketserver.BaseRequestHandler):
    def handle(self):
        c = self.request
        data = b""
        while b"\r\n\r\n" not in data:
            d = c.recv(65536)
            if not d: return
            data += d
        head, rest = data.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        method, target, version = lines[0].split(" ")
        with open(log_path, "a") as f: f.write("%s %s\n" % (method, target))
        if method == "CONNECT":
            host, p = target.rsplit(":", 1)
            up = socket.create_connection((host, int(p)))
            c.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            if rest: up.sendall(rest)
        else:
            hostport = target.split("://", 1)[1].split("/", 1)[0]
            path = "/" + target.split("://", 1)[1].split("/", 1)[1] if "/" in target.split("://", 1)[1] else "/"
            host, p = (hostport.rsplit(":", 1) + ["80"])[:2]
            up = socket.create_connection((host, int(p)))
            hs = [l for l in lines[1:] if not l.lower().startswith(("connection:", "proxy-connection:"))]
            req = "%s %s %s\r\n" % (method, path, version) + "\r\n".join(hs + ["Connection: close"]) + "\r\n\r\n"
            up.sendall(req.encode("latin-1") + rest)
        t = threading.Thread(target=pipe, args=(c, up), daemon=True)
        t.start()
        pipe(up, c)
        up.close()

class S(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True

S(("127.0.0.1", port), H).serve_forever()
)PY";

// A Python helper (script text written to `dir`) listening on a fresh loopback port.
struct PythonPeer {
  ChildProcess process;
  int port = 0;
  fs::path log;

  bool start(const fs::path& dir, const std::string& name, const char* script,
             const std::vector<std::string>& extra_args = {}) {
    fs::path file = dir / (name + ".py");
    write_file(file, script);
    log = dir / (name + ".log");
    port = free_port();
    std::vector<std::string> argv = {"python3", file.string(), log.string(),
                                     std::to_string(port)};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    if (!process.start(argv, dir / (name + ".out"))) return false;
    return process.wait_for_port(port);
  }
  std::string requests() const { return read_file(log); }
};

}  // namespace sorbel::testing_support
