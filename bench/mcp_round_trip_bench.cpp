// Round trips through a real sorbel-mcp over pipes, one request at a time as an agent sends
// them: ping, tools/list, list_components {}, get_component_schema and the catalog resource,
// with the p50 and p99 of each, and the first catalog use of a fresh server (the parse of the
// built-in catalog). Targets: tools/list within 3x ping; list_components under 10 ms; the first
// catalog use under 150 ms; the catalog resource under 50 ms.
//
//   mcp_round_trip_bench [ROUND_TRIPS]      (default 1000)

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// One server process with its standard input and output on pipes.
class McpServerPipe {
 public:
  McpServerPipe() {
    int in_p[2], out_p[2];
    if (::pipe2(in_p, O_CLOEXEC) != 0 || ::pipe2(out_p, O_CLOEXEC) != 0) std::exit(2);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_p[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out_p[1], 1);
    std::string program = SORBEL_MCP_PROGRAM;
    char* argv[] = {program.data(), nullptr};
    if (::posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv, environ) != 0) {
      std::fprintf(stderr, "bench: cannot start %s\n", program.c_str());
      std::exit(2);
    }
    posix_spawn_file_actions_destroy(&fa);
    ::close(in_p[0]);
    ::close(out_p[1]);
    to_ = in_p[1];
    from_ = out_p[0];
  }
  ~McpServerPipe() {
    ::close(to_);
    ::close(from_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  // Sends one request line and reads its reply line; returns the reply's size in bytes.
  std::size_t round_trip(std::string_view request) {
    std::string line(request);
    line.push_back('\n');
    for (std::string_view rest(line); !rest.empty();) {
      ssize_t n = ::write(to_, rest.data(), rest.size());
      if (n <= 0) std::exit(2);
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    std::size_t size = 0;
    for (;;) {
      if (pending_.empty()) {
        char buf[1 << 16];
        ssize_t n = ::read(from_, buf, sizeof buf);
        if (n <= 0) std::exit(2);
        pending_.assign(buf, static_cast<std::size_t>(n));
      }
      auto nl = pending_.find('\n');
      if (nl == std::string::npos) {
        size += pending_.size();
        pending_.clear();
        continue;
      }
      size += nl;
      pending_.erase(0, nl + 1);
      return size;
    }
  }

 private:
  pid_t pid_ = 0;
  int to_ = -1, from_ = -1;
  std::string pending_;
};

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void measure(McpServerPipe& server, const char* what, std::string_view request, int rounds) {
  std::vector<double> ms;
  std::size_t bytes = server.round_trip(request);  // warm-up
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    server.round_trip(request);
    ms.push_back(ms_since(t0));
  }
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[static_cast<std::size_t>(q * static_cast<double>(ms.size() - 1))]; };
  std::printf("%-22s p50 %8.3f ms  p99 %8.3f ms  (%zu reply bytes)\n", what, at(0.50), at(0.99), bytes);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 1000;
  if (rounds < 1) rounds = 1000;
  {
    McpServerPipe fresh;
    fresh.round_trip(R"({"id":0,"method":"ping"})");
    auto t0 = Clock::now();
    fresh.round_trip(R"({"id":1,"method":"tools/call","params":{"name":"get_component_schema","arguments":{"componentId":"src.csv"}}})");
    std::printf("first catalog use      %8.3f ms\n", ms_since(t0));
  }
  McpServerPipe server;
  measure(server, "ping", R"({"id":1,"method":"ping"})", rounds);
  measure(server, "tools/list", R"({"id":1,"method":"tools/list"})", rounds);
  measure(server, "list_components {}", R"({"id":1,"method":"tools/call","params":{"name":"list_components","arguments":{}}})", rounds);
  measure(server, "get_component_schema",
          R"({"id":1,"method":"tools/call","params":{"name":"get_component_schema","arguments":{"componentId":"src.csv"}}})", rounds);
  measure(server, "catalog resource", R"({"id":1,"method":"resources/read","params":{"uri":"sorbel://catalog"}})", rounds);
  return 0;
}
