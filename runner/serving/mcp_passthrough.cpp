#include <cstdio>
#include <cstring>
#include <system_error>

#include "engine/base/process/child_environment.h"
#include "engine/base/process/child_process.h"
#include "engine/context/process_env.h"
#include "engine/doc/mcp_usage.h"
#include "runner/commands.h"

namespace sorbel {

int run_mcp_passthrough(const Args& args) {
  auto exe = current_exe_path();
  if (!exe) {
    std::fprintf(stderr, "sorbel mcp: locating this executable: %s\n", exe.error().c_str());
    return 2;
  }
  const char* server_name = "sorbel-mcp";
  // The server reads no arguments of its own (it speaks only over its standard streams), so
  // help is answered here instead of starting a server that would wait for requests.
  if (asks_for_help(args)) return print_usage(mcp_server_usage("sorbel-runner mcp"));
  std::error_code ec;
  std::filesystem::path server;
  if (exe->has_parent_path()) server = exe->parent_path() / server_name;
  if (server.empty() || !std::filesystem::exists(server, ec)) {
    std::fprintf(stderr, "sorbel mcp: %s not found next to %s.\n", server_name, exe->c_str());
    std::fprintf(stderr,
                 "The packaged release ships it beside sorbel-runner; a build from source must "
                 "build the sorbel-mcp program first.\n");
    return 2;
  }
  ChildSpec spec;
  spec.program = server;
  if (args.size() > 2) spec.args.assign(args.begin() + 2, args.end());
  spec.input = ChildInput::Inherit;
  spec.out = ChildOutput::Inherit;
  spec.err = ChildOutput::Inherit;
  // The server speaks over our own streams, perhaps a terminal: in a group of its own it would
  // be stopped when it reads one, and Ctrl-C must reach it as it reaches us.
  spec.own_process_group = false;
  // The server is the engine itself, serving runs that may need the engine's own secrets.
  spec.env_set = engine_secret_environment();
  auto child = run_child(spec);
  if (!child) {
    std::fprintf(stderr, "sorbel mcp: starting %s: %s\n", server.c_str(),
                 std::strerror(child.error().os_error));
    return 2;
  }
  return child->shell_status() & 0xff;
}

}  // namespace sorbel
