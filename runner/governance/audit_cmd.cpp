// `audit`: who did what through the management console, newest first, from the workspace's
// audit log.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "engine/base/text.h"
#include "engine/records/audit_report.h"
#include "runner/commands.h"
#include "runner/run_args.h"

namespace sorbel {

namespace {

// Reads the command line into a workspace and a filter, runs one query on the audit log and prints
// the page it returns. parse_audit_args does no output of its own: it returns the parsed arguments
// or an error text, and run_audit_command prints that text and picks the exit code. Bad arguments
// and a failed query both end in 2, and an answered query in 0.
constexpr std::string_view kAuditUsage =
    "sorbel-runner audit - who did what through the management console\n"
    "\n"
    "USAGE:\n"
    "    sorbel-runner audit [--workspace <dir>] [--actor <name>]\n"
    "                        [--outcome allowed|denied|unauthenticated]\n"
    "                        [--action <name>] [--limit <n>] [--json]\n"
    "\n"
    "Reads <workspace>/logs/audit.ndjson, newest first. Default limit 50;\n"
    "--limit 0 shows everything the read reaches.\n"
    "\n"
    "--action takes a whole name (schedule.write) or a prefix (schedule).\n"
    "\n"
    "Refusals are in here as well as successes, so\n"
    "    sorbel-runner audit --outcome denied\n"
    "is the one that shows somebody reaching for what they do not have.\n";

constexpr std::uint64_t kDefaultAuditLimit = 50;

struct AuditArgs {
  std::string workspace = ".";
  AuditFilter filter;
  bool json = false;
};


// Expects only what follows the subcommand, so index 0 is already a flag. A repeated flag
// overwrites the earlier value: `--limit 10 --limit 0` leaves the limit at 0.
std::expected<AuditArgs, std::string> parse_audit_args(std::span<const std::string> args) {
  AuditArgs parsed;
  // Set before the loop, so that 50 holds only when no --limit is given; an explicit 0 stays 0 and
  // is not taken for a missing value.
  parsed.filter.limit = kDefaultAuditLimit;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--workspace" || arg == "--actor" || arg == "--action" || arg == "--outcome" ||
        arg == "--limit") {
      auto value = next_flag_value(args, i);
      if (!value) return std::unexpected(value.error());
      if (arg == "--workspace") {
        parsed.workspace = *value;
      } else if (arg == "--actor") {
        parsed.filter.actor = *value;
      } else if (arg == "--action") {
        parsed.filter.action = *value;
      } else if (arg == "--outcome") {
        // Checked while parsing, so an outcome the engine does not know ends the command with its
        // error before the log is queried.
        if (auto known = check_audit_outcome_filter(*value); !known)
          return std::unexpected(known.error());
        parsed.filter.outcome = *value;
      } else {
        auto limit = parse_unsigned_decimal(*value);
        if (!limit) return std::unexpected(std::string("--limit needs a number"));
        parsed.filter.limit = *limit;
      }
    } else if (arg == "--json") {
      parsed.json = true;
    } else {
      return std::unexpected(fmt::format("unknown argument: {}", arg));
    }
  }
  return parsed;
}

void audit_print(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
}

}  // namespace

int run_audit_command(const Args& args) {
  std::span<const std::string> rest(args);
  // A span offset beyond its size is undefined behaviour, so the offset is capped: with one
  // argument it is 1 and the rest is empty.
  rest = rest.subspan(std::min<std::size_t>(2, rest.size()));
  // Help only as the first argument: anywhere else it is an unknown argument.
  if (!rest.empty() && (rest[0] == "-h" || rest[0] == "--help")) {
    audit_print(stdout, kAuditUsage);
    return 0;
  }
  auto parsed = parse_audit_args(rest);
  if (!parsed) {
    audit_print(stderr, fmt::format("sorbel-runner: {}\n", parsed.error()));
    return 2;
  }
  auto answer = run_audit_query(parsed->workspace, parsed->filter);
  if (!answer) {
    audit_print(stderr, fmt::format("sorbel-runner: {}\n", answer.error()));
    return 2;
  }
  // The JSON path returns early with the page alone; the note on standard error accompanies the
  // text form only.
  if (parsed->json) {
    audit_print(stdout, audit_page_json(answer->page));
    return 0;
  }
  audit_print(stdout, audit_answer_text(*answer));
  audit_print(stderr, audit_unreadable_note(*answer));
  return 0;
}

}  // namespace sorbel
