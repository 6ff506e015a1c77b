/*
 * Runs the sorbel-mcp program found beside this executable, hands it the words after `mcp`, and
 * returns its exit status, or 2 when it cannot be found or started.
 */
#include <cstdio>
#include <system_error>

#include "engine/context/process_env.h"
#include "runner/child_process.h"
#include "runner/commands.h"

namespace sorbel {

int run_mcp_passthrough(const Args& args) {
  auto exe = current_exe_path();
  if (!exe) {
    std::fprintf(stderr, "sorbel mcp: locating this executable: %s\n", exe.error().c_str());
    return 2;
  }
  const char* server_name = "sorbel-mcp";
  std::error_code ec;
  std::filesystem::path server;
  // Without a parent folder server stays empty, which the next test reports as not found.
  if (exe->has_parent_path()) server = exe->parent_path() / server_name;
  if (server.empty() || !std::filesystem::exists(server, ec)) {
    std::fprintf(stderr, "sorbel mcp: %s not found next to %s.\n", server_name, exe->c_str());
    std::fprintf(stderr,
                 "The packaged release ships it beside sorbel-runner; a build from source must "
                 "build the sorbel-mcp program first.\n");
    return 2;
  }
  Args rest;
  // Skips the program name and `mcp`: `sorbel-runner mcp --x 1` hands on `--x 1`.
  if (args.size() > 2) rest.assign(args.begin() + 2, args.end());
  auto code = run_inherited(server, rest);
  if (!code) {
    std::fprintf(stderr, "sorbel mcp: starting %s: %s\n", server.c_str(), code.error().c_str());
    return 2;
  }
  return *code & 0xff;
}

}  // namespace sorbel
