// `serve`: the web management console. Parses the flags, lets the console library prepare the
// workspace and the shared state, and serves until SIGINT or SIGTERM stops it gracefully.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "console/server/connections.h"
#include "console/server/scheduler_host.h"
#include "console/server/serve.h"
#include "engine/base/text.h"
#include "runner/commands.h"

namespace sorbel {

namespace {

// run_serve_command turns the flags into ServeOptions, has prepare_console_server build the server
// from them, starts the scheduler on the prepared state and then stays in
// serve_console_until_stopped until serving ends. Preparation must come first, since the scheduler
// and the serving call both work from its result. The first step to fail ends the command through
// serve_failed with exit code 2; a help request or a normal stop gives 0.
constexpr const char* kServeUsage =
    "sorbel-runner serve - web management console\n"
    "\n"
    "USAGE:\n"
    "    sorbel-runner serve [--host <ip>] [--port <n>] [--workspace <dir>] [--duckdb <path>] "
    "[--tick-interval <secs>]\n"
    "                        [--token <secret>]\n"
    "\n"
    "OPTIONS:\n"
    "    --host <ip>            Bind address (default 127.0.0.1; use 0.0.0.0 for remote access)\n"
    "    --port <n>             Port (default 8080)\n"
    "    --workspace <dir>      Workspace root holding pipelines, runs/, logs/ (default: current dir)\n"
    "    --duckdb <path>        DuckDB CLI (default: SORBEL_DUCKDB_BIN, sibling bin/duckdb, or PATH)\n"
    "    --tick-interval <secs> Scheduler poll cadence in seconds (default 15; also SORBEL_TICK_INTERVAL)\n"
    "    --token <secret>       Shared sign-in token; prefer SORBEL_CONSOLE_TOKEN, as a flag's value\n"
    "                           shows in the process list\n"
    "\n"
    "On 127.0.0.1 with no accounts the console is open, because reaching it\n"
    "means already being on the machine. On any other --host with no credential\n"
    "it starts UNCLAIMED: for 15 minutes anyone holding the setup code it prints\n"
    "can claim it at /setup and become its administrator. Supply --token,\n"
    "SORBEL_CONSOLE_TOKEN, or `sorbel-runner console add-user <name> --role ...`\n"
    "to skip that.\n"
    "Put it behind a reverse proxy if you need TLS.\n"
    "SIGTERM or Ctrl-C stops it: the runs it started are cancelled and recorded\n"
    "as cancelled before it exits (a second signal ends it at once).\n";

// When help is set, options holds just what was read before it, so run_serve_command tests help
// before using them.
struct ServeArgs {
  bool help = false;
  ServeOptions options;
};

// Flags are compared exactly, in order; a value is the next argument whatever it looks like,
// and a flag given twice keeps its last value. Help ends parsing at once.
std::expected<ServeArgs, std::string> parse_serve_args(std::span<const std::string> args) {
  ServeArgs parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    // Recognised in a flag's position only: `--port 9000 -h` prints the usage, `--host -h` takes
    // -h as the host, and an error further left is reported before help is reached.
    if (flag == "-h" || flag == "--help") {
      parsed.help = true;
      return parsed;
    }
    // This list and the chain below must grow together. The chain's last else is taken to be
    // --tick-interval, so a flag added here alone would have its value read as seconds.
    if (flag != "--host" && flag != "--port" && flag != "--workspace" && flag != "--duckdb" &&
        flag != "--token" && flag != "--tick-interval")
      return std::unexpected("unknown serve argument: " + flag);
    // Without this check a flag at the end of the line would make the next read run past the span.
    if (i + 1 >= args.size()) return std::unexpected(flag + " needs a value");
    const std::string& value = args[++i];
    if (flag == "--host") {
      parsed.options.host = value;
    } else if (flag == "--port") {
      // 65535 is the largest std::uint16_t, so a number up to it survives the cast below, whereas
      // 70000 would wrap to 4464.
      auto port = parse_unsigned_decimal(value, 65535);
      if (!port) return std::unexpected(std::string("--port must be a number"));
      parsed.options.port = static_cast<std::uint16_t>(*port);
    } else if (flag == "--workspace") {
      parsed.options.workspace = value;
    } else if (flag == "--duckdb") {
      parsed.options.duckdb = value;
    } else if (flag == "--token") {
      parsed.options.token = value;
    } else {
      auto secs = parse_unsigned_decimal(value);
      if (!secs) return std::unexpected(std::string("--tick-interval must be a number (seconds)"));
      parsed.options.tick_interval = *secs;
    }
  }
  return parsed;
}

// Returns the exit code after printing, so a caller can report and leave in one statement.
int serve_failed(const std::string& text) {
  std::fprintf(stderr, "sorbel-runner: %s\n", text.c_str());
  return 2;
}

}  // namespace

int run_serve_command(const Args& args) {
  std::span<const std::string> rest(args);
  // The clamp keeps the offset inside the span when fewer than two arguments came in. An empty
  // rest is no error here: it parses to the default options and startup goes on.
  rest = rest.subspan(std::min<std::size_t>(rest.size(), 2));
  auto parsed = parse_serve_args(rest);
  if (!parsed) return serve_failed(parsed.error());
  // Answered before the preparation step, so asking for help prepares no workspace and starts no
  // scheduler.
  if (parsed->help) {
    std::fputs(kServeUsage, stdout);
    return 0;
  }
  auto prepared = prepare_console_server(parsed->options);
  if (!prepared) return serve_failed(prepared.error());
  // The loop sleeps one tick before its first round, so a server that cannot bind its address
  // ends before any schedule fires.
  if (!start_console_scheduler(prepared->state))
    return serve_failed("the scheduler could not be started: the system refused a new thread");
  // Control stays in this call while the console serves. prepared lives in this frame and so
  // outlasts it, and an error that ends serving is reported like one from startup.
  auto served = serve_console_until_stopped(*prepared);
  if (!served) return serve_failed(served.error());
  return 0;
}

}  // namespace sorbel
