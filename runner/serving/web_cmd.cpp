// `web`: the pipeline editor as a web application. Parses the flags, lets the console library
// prepare the workspace and the editor's state, and serves until the process is ended from
// outside.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <span>
#include <string>

#include "console/editor/serve.h"
#include "engine/base/text.h"
#include "runner/commands.h"

namespace sorbel {

namespace {

constexpr const char* kWebUsage =
    "sorbel-runner web - serve the Sorbel editor as a web app (spike)\n"
    "\n"
    "USAGE:\n"
    "    sorbel-runner web --dist <dir> [--host <ip>] [--port <n>] [--workspace <dir>] [--token <secret>]\n"
    "\n"
    "Same accounts and roles as `sorbel-runner serve`: open on 127.0.0.1\n"
    "with no accounts. On any other --host without a credential it starts\n"
    "UNCLAIMED and, having no setup page, lets no one in: claim the workspace\n"
    "through `sorbel-runner serve`, or supply --token, SORBEL_CONSOLE_TOKEN or\n"
    "`sorbel-runner console add-user` first.\n";

struct WebArgs {
  bool help = false;
  WebOptions options;
};

// Flags are compared exactly, in order; a value is the next argument whatever it looks like,
// and a flag given twice keeps its last value. Help ends parsing at once, so a bad flag before
// it is reported and one after it is not looked at.
std::expected<WebArgs, std::string> parse_web_args(std::span<const std::string> args) {
  WebArgs parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    if (flag == "-h" || flag == "--help") {
      parsed.help = true;
      return parsed;
    }
    if (flag != "--host" && flag != "--port" && flag != "--workspace" && flag != "--duckdb" && flag != "--dist" &&
        flag != "--token")
      return std::unexpected("unknown web argument: " + flag);
    if (i + 1 >= args.size()) return std::unexpected(flag + " needs a value");
    const std::string& value = args[++i];
    if (flag == "--host") {
      parsed.options.host = value;
    } else if (flag == "--port") {
      auto port = parse_unsigned_decimal(value, 65535);
      if (!port) return std::unexpected(std::string("--port must be a number"));
      parsed.options.port = static_cast<std::uint16_t>(*port);
    } else if (flag == "--workspace") {
      parsed.options.workspace = value;
    } else if (flag == "--duckdb") {
      parsed.options.duckdb = value;
    } else if (flag == "--dist") {
      parsed.options.dist = value;
    } else {
      parsed.options.token = value;
    }
  }
  return parsed;
}

int web_failed(const std::string& text) {
  std::fprintf(stderr, "sorbel-runner: %s\n", text.c_str());
  return 2;
}

}  // namespace

int run_web_command(const Args& args) {
  std::span<const std::string> rest(args);
  rest = rest.subspan(std::min<std::size_t>(rest.size(), 2));
  auto parsed = parse_web_args(rest);
  if (!parsed) return web_failed(parsed.error());
  if (parsed->help) {
    std::fputs(kWebUsage, stdout);
    return 0;
  }
  auto prepared = prepare_web_editor(parsed->options);
  if (!prepared) return web_failed(prepared.error());
  auto served = start_web_editor_server(*prepared);
  if (!served) return web_failed(served.error());
  return 0;
}

}  // namespace sorbel
