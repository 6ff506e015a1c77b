// `listen`: keeps an HTTP listener up and appends every request, as one JSON line, to an
// append-only spool that src.spool reads (run_spool_listener). The command parses its flags,
// prints the banner and the closing count, and maps errors to exit code 2.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/base/process/stop_signals.h"
#include "engine/base/text.h"
#include "engine/orchestration/listen/listen_spool.h"
#include "runner/commands.h"

namespace sorbel {

namespace {

// parse_listen_args gives run_listen_command one of three answers: an error, an empty optional for
// help, or options to listen with. Options go to listen_until_stopped, which works with
// run_spool_listener through three hooks: one announces the address, one reports whether the
// Ctrl-C flag is set, and one prints notices. Banner, notices, errors and the closing count go to
// stderr, while the usage goes to stdout.
constexpr const char* kListenUsage = R"(sorbel-runner listen --port N --spool FILE [flags]

Keep an HTTP listener up and append what arrives to an append-only NDJSON
spool. Read the spool with src.spool, which resumes from where the last
SUCCESSFUL run stopped.

This exists because src.webhook collects inside a pipeline run: between runs
its port is closed and arriving requests are refused. Spooling decouples
arrival from processing, so a slow batch, a failed batch or a restart costs
nothing that already arrived.

  --port N           port to bind (required)
  --spool FILE       the NDJSON file to append to (required)
  --path-filter P    only spool requests whose path starts with P
  --bind ADDR        default 127.0.0.1; loopback unless you say otherwise
  --max-messages N   stop after N records

A record is {received_at, method, path, headers, json|body}. A JSON body is
embedded under `json` so the pipeline can address its fields; anything else is
kept verbatim under `body`.
)";

// nullopt: print the usage.
std::expected<std::optional<ListenOptions>, std::string> parse_listen_args(
    std::span<const std::string> args) {
  // Help has a pass of its own, so it wins over errors elsewhere on the line: `--bogus -h` prints
  // the usage. It also wins in a value's place, as in `--spool -h`.
  for (const auto& a : args)
    if (a == "-h" || a == "--help") return std::optional<ListenOptions>();
  ListenOptions o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Names are checked before a value is asked for, so an unknown flag at the end is reported as
    // unknown. The chain below ends in a plain else for --max-messages; a flag added here needs
    // its own branch, or its value would be read as that count.
    if (a != "--port" && a != "--spool" && a != "--path-filter" && a != "--bind" &&
        a != "--max-messages")
      return std::unexpected("unknown flag " + a);
    auto v = next_flag_value(args, i);
    if (!v) return std::unexpected(v.error());
    if (a == "--port") {
      auto n = parse_unsigned_decimal(*v, 65535);
      if (!n) return std::unexpected("--port wants a number, got " + *v);
      o.port = static_cast<std::uint16_t>(*n);
    } else if (a == "--spool") {
      o.spool = *v;
    } else if (a == "--path-filter") {
      o.path_filter = *v;
    } else if (a == "--bind") {
      o.bind = *v;
    } else {
      auto n = parse_unsigned_decimal(*v);
      if (!n) return std::unexpected("--max-messages wants a number, got " + *v);
      o.max_messages = *n;
    }
  }
  // 0 doubles as the mark for no port given, so an explicit `--port 0` cannot pass either.
  if (o.port == 0) return std::unexpected(std::string("--port is required"));
  if (o.spool.empty()) return std::unexpected(std::string("--spool is required (the file src.spool will read)"));
  return std::optional<ListenOptions>(std::move(o));
}

std::expected<void, std::string> listen_until_stopped(const ListenOptions& o) {
  // Shared ownership lets the Ctrl-C handler keep the flag alive should it hold it beyond this
  // call.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  ListenHooks hooks;
  // Ctrl-C gets its handler when this hook runs, not before. Failing to install it does not end
  // the command; listening goes on. The lambda refers to o and stop in this frame, so it must not
  // be called after the function has returned.
  hooks.listening = [&](const std::string& address) {
    if (!install_ctrl_c_stop_flag(stop))
      std::fprintf(stderr, "listen: no Ctrl-C handler; Ctrl-C will stop the process immediately\n");
    std::fprintf(stderr, "sorbel-runner listen: http://%s -> %s\n", address.c_str(), o.spool.c_str());
    // Compared as text, so another loopback spelling such as localhost gets no such note.
    if (o.bind == "127.0.0.1")
      std::fprintf(stderr, "  Loopback only. Put a tunnel or a reverse proxy in front to take public traffic.\n");
    std::fprintf(stderr, "  Read it with src.spool pointed at that file. Ctrl-C to stop.\n");
    std::fflush(stderr);
  };
  hooks.stop_requested = [&] { return stop->load(); };
  hooks.notice = [](std::string_view line) {
    // A string_view need not end in a null character, which %s relies on, hence the copy.
    std::fprintf(stderr, "listen: %s\n", std::string(line).c_str());
  };
  auto spooled = run_spool_listener(o, hooks);
  if (!spooled) return std::unexpected(spooled.error());
  std::fprintf(stderr, "listen: %llu record(s) spooled to %s\n", static_cast<unsigned long long>(*spooled),
               o.spool.c_str());
  return {};
}

}  // namespace

int run_listen_command(const Args& args) {
  std::span<const std::string> rest(args);
  rest = rest.subspan(std::min<std::size_t>(rest.size(), 2));
  auto parsed = parse_listen_args(rest);
  // Parsing worked, yet the optional inside is empty. Past this block a successful parse holds
  // options, which makes the double dereference below valid.
  if (parsed && !*parsed) {
    std::printf("%s\n", kListenUsage);
    return 0;
  }
  auto done = parsed ? listen_until_stopped(**parsed) : std::unexpected(parsed.error());
  if (!done) {
    std::fprintf(stderr, "sorbel-runner listen: %s\n", done.error().c_str());
    return 2;
  }
  return 0;
}

}  // namespace sorbel
