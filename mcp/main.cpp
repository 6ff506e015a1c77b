// sorbel-mcp: the MCP server an AI agent's host starts as a child and talks to over standard
// input and output. It reads no arguments but --help (or -h), which prints the usage and exits
// 0 without reading its input. Exit codes: 0 when input ends (also after a read
// failure or a line that is not UTF-8), 101 after an internal fault outside any tool call.

#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "engine/base/program_label.h"
#include "engine/code/native_executors.h"
#include "engine/doc/mcp_usage.h"
#include "mcp/stdio_server.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      const std::string usage = sorbel::mcp_server_usage("sorbel-mcp");
      std::fwrite(usage.data(), 1, usage.size(), stdout);
      return 0;
    }
  }
  // An agent that closes its end of our output must not kill the server in the middle of a
  // tool call: writes fail with EPIPE instead, and the loop ignores them.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    // run_pipeline runs native steps in this process, as the runner does.
    sorbel::set_program_label("sorbel-mcp");
    sorbel::register_native_executors();
    sorbel::mcp::serve_stdio();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sorbel-mcp: internal error: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "sorbel-mcp: internal error\n");
  }
  return 101;
}
