#pragma once
// A loopback OpenLineage receiver for tests: a Python HTTP server (/usr/bin/python3) that keeps
// every request it gets. Its routes:
//   /ok        200
//   /bad       400
//   /slow      waits 30 seconds before answering 200
//   /trickle   200 with a 100-byte body sent one byte every 0.3 seconds
//   /to?u=URL  307 to URL
// Each request is logged as one line "<n> <path> <content-type>" in requests.log, and its body
// is kept byte for byte in body-<n>. The server is killed when the object goes.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace sorbel::lineage_receiver_support {

inline constexpr const char* kLineageReceiverScript = R"PY(
import http.server, os, socketserver, sys, threading, time, urllib.parse

folder = sys.argv[1]
count = [0]
lock = threading.Lock()

class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n) if n else b""
        with lock:
            count[0] += 1
            k = count[0]
            with open(os.path.join(folder, "body-%d" % k), "wb") as f: f.write(body)
            with open(os.path.join(folder, "requests.log"), "a") as f:
                f.write("%d %s %s\n" % (k, self.path, self.headers.get("Content-Type")))
        route = self.path.split("?", 1)[0]
        if route == "/to":
            target = urllib.parse.parse_qs(self.path.split("?", 1)[1])["u"][0]
            self.send_response(307)
            self.send_header("Location", target)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if route == "/slow": time.sleep(30)
        if route == "/trickle":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            for _ in range(100):
                self.wfile.write(b"x")
                self.wfile.flush()
                time.sleep(0.3)
            return
        status = 400 if route == "/bad" else 200
        self.send_response(status)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"no" if status == 400 else b"ok")
    do_GET = do_POST

class S(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

srv = S(("127.0.0.1", 0), H)
tmp = os.path.join(folder, "port.tmp")
with open(tmp, "w") as f: f.write(str(srv.server_address[1]))
os.rename(tmp, os.path.join(folder, "port"))
srv.serve_forever()
)PY";

inline std::string receiver_file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class LineageReceiver {
 public:
  // Starts the server in `folder` (which must exist) and waits up to 10 seconds for its port.
  explicit LineageReceiver(std::filesystem::path folder) : folder_(std::move(folder)) {
    const std::filesystem::path script = folder_ / "receiver.py";
    {
      std::ofstream out(script, std::ios::binary);
      out << kLineageReceiverScript;
    }
    std::string program = "/usr/bin/python3", script_text = script.string(), dir = folder_.string();
    char* argv[] = {program.data(), script_text.data(), dir.data(), nullptr};
    const std::string log = (folder_ / "receiver.out").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (::posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pid_ > 0 && std::chrono::steady_clock::now() < until) {
      const std::string text = receiver_file_text(folder_ / "port");
      if (!text.empty()) {
        port_ = std::stoi(text);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  LineageReceiver(const LineageReceiver&) = delete;
  LineageReceiver& operator=(const LineageReceiver&) = delete;
  ~LineageReceiver() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  bool ready() const { return port_ > 0; }
  std::string url(const std::string& route) const {
    return "http://127.0.0.1:" + std::to_string(port_) + route;
  }
  // The logged request lines, in arrival order.
  std::vector<std::string> requests() const {
    std::vector<std::string> lines;
    std::stringstream in(receiver_file_text(folder_ / "requests.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The body of the n-th request (from 1), as received.
  std::string body(int n) const {
    return receiver_file_text(folder_ / ("body-" + std::to_string(n)));
  }

 private:
  std::filesystem::path folder_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace sorbel::lineage_receiver_support
