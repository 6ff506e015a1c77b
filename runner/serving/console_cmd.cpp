// `console`: console accounts and API keys of a workspace, from a shell. The arguments are read
// here; the store work and the texts come from console/identity/accounts_command.h.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "console/identity/accounts_command.h"
#include "runner/commands.h"

namespace sorbel {

namespace {

// A command passes through stages. run_console_command drops the two leading arguments,
// parse_console_cmd_args sorts the rest into a ConsoleCommandArgs without asking what the
// subcommand needs, console_cmd_request checks that against the named action and builds a
// ConsoleAccountsRequest, and run_console_accounts carries it out. A stage that fails hands its
// message back in std::expected, and the entry point prints it to stderr and returns 2. The stages
// share no state beyond the values passed on.
constexpr std::string_view kConsoleUsage =
    "sorbel-runner console - console accounts and roles\n"
    "\n"
    "USAGE:\n"
    "    sorbel-runner console add-user <label> --role <viewer|operator|admin> [--workspace <dir>]\n"
    "    sorbel-runner console list [--workspace <dir>]\n"
    "    sorbel-runner console key-add <label> --role <role> [--expires-days <n>]\n"
    "    sorbel-runner console key-list [--workspace <dir>]\n"
    "    sorbel-runner console key-revoke <label> [--workspace <dir>]\n"
    "\n"
    "add-user prints a freshly generated token once. It is stored only as an\n"
    "Argon2 hash, so it cannot be recovered later; generate a new one instead.\n"
    "\n"
    "An API key is the same idea for a machine: it carries its own role, has no\n"
    "browser session, and can be given an expiry. It is shown once and stored only\n"
    "as a hash. key-list shows when each was last used, which is the question worth\n"
    "asking before revoking one. Revoking marks the key rather than deleting it, so\n"
    "one that turns up in a log afterwards can still be named.\n"
    "\n"
    "ROLES:\n"
    "    viewer     read the dashboard, runs and logs\n"
    "    operator   also run pipelines and change schedules\n"
    "    admin      also credentials, connections and the workspace itself\n";

// What was typed, before it is checked against the subcommand. An empty optional means the
// argument was not given, which lets console_cmd_request tell a missing role from a chosen one;
// workspace needs no such state because it falls back to the current directory.
struct ConsoleCommandArgs {
  std::string word;
  std::string workspace = ".";
  std::optional<std::string> label;
  std::optional<ConsoleRole> role;
  std::optional<std::int64_t> expires_days;
};

// Exactly "viewer", "operator" or "admin": the command line takes no other spelling.
std::optional<ConsoleRole> console_cmd_role(std::string_view text) {
  // Comparing with console_role_name ties the accepted words to the role names. A role added to
  // the enum must be added to this list too, or the command line refuses it.
  for (auto role : {ConsoleRole::Viewer, ConsoleRole::Operator, ConsoleRole::Admin})
    if (text == console_role_name(role)) return role;
  return std::nullopt;
}

// An optional "+" or "-", then decimal digits only, within the signed 64-bit range.
std::optional<std::int64_t> console_cmd_signed(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // A bare sign has become empty by now. The digit test also turns away a second sign, spaces and
  // fractions: "+-5" leaves "-5", whose minus is no digit.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  // Read with the sign so that the most negative value parses too.
  const std::string signed_text = (negative ? "-" : "") + std::string(text);
  std::int64_t value = 0;
  // std::from_chars takes a minus but no plus, so "+30" arrives here as "30". With digits assured,
  // the range can still fail: 9223372036854775808 is one too many and gives nullopt, while the
  // same digits after a minus fit.
  auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
  return value;
}

// Walks the arguments once and stops at the first error. args must not be empty, since args[0] is
// taken as the subcommand; run_console_command sees to that. A repeated flag keeps its last value,
// but a second label is refused. From `key-add loader --expires-days 30` come word key-add, label
// loader and expires_days 30.
std::expected<ConsoleCommandArgs, std::string> parse_console_cmd_args(std::span<const std::string> args) {
  ConsoleCommandArgs parsed;
  parsed.word = args[0];
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Taken before a branch moves i on. The next argument counts as the value even if it starts
    // with dashes, so `--role --workspace` fails with --workspace quoted as the role.
    const bool has_value = i + 1 < args.size();
    if (arg == "--role") {
      // With no argument left the message ends in "got nothing", so one error text serves for a
      // missing and a misspelled role.
      const std::string value = has_value ? args[++i] : std::string("nothing");
      auto role = has_value ? console_cmd_role(value) : std::nullopt;
      if (!role) return std::unexpected(fmt::format("--role must be viewer, operator or admin (got {})", value));
      parsed.role = role;
    } else if (arg == "--workspace") {
      if (!has_value) return std::unexpected(std::string("--workspace needs a value"));
      parsed.workspace = args[++i];
    } else if (arg == "--expires-days") {
      if (!has_value) return std::unexpected(std::string("--expires-days needs a value"));
      const std::string& value = args[++i];
      auto days = console_cmd_signed(value);
      if (!days) return std::unexpected(fmt::format("--expires-days wants a number, got {}", value));
      if (*days <= 0) return std::unexpected(std::string("--expires-days must be greater than zero"));
      parsed.expires_days = days;
    } else if (arg.starts_with("--") || parsed.label) {
      return std::unexpected(fmt::format("unknown argument: {}", arg));
    } else {
      // A single dash marks no flag here, so `-x` becomes the label. An empty argument fills the
      // slot as well, and console_cmd_request later treats it as no label.
      parsed.label = arg;
    }
  }
  return parsed;
}

// The subcommand's own checks, in the order the command line promises.
std::expected<ConsoleAccountsRequest, std::string> console_cmd_request(const ConsoleCommandArgs& args) {
  // The word is judged before label and role, so a mistyped subcommand is not reported as a
  // missing label. Flag errors still come first, having been raised while parsing.
  auto action = console_accounts_action_from_word(args.word);
  if (!action) return std::unexpected(action.error());
  ConsoleAccountsRequest request;
  request.action = *action;
  request.workspace = args.workspace;
  request.expires_days = args.expires_days;
  // An empty label names nothing the console could show or sign in as.
  const bool has_label = args.label && !args.label->empty();
  switch (*action) {
    case ConsoleAccountsAction::AddUser:
      if (!has_label) return std::unexpected(std::string("add-user needs a label, e.g. `console add-user ops`"));
      if (!args.role) return std::unexpected(std::string("add-user needs --role viewer|operator|admin"));
      break;
    case ConsoleAccountsAction::KeyAdd:
      if (!has_label) return std::unexpected(std::string("key-add needs a label, e.g. `key-add nightly-loader`"));
      if (!args.role) return std::unexpected(std::string("key-add needs --role viewer|operator|admin"));
      break;
    case ConsoleAccountsAction::KeyRevoke:
      if (!has_label) return std::unexpected(std::string("key-revoke needs a label"));
      break;
    case ConsoleAccountsAction::List:
    case ConsoleAccountsAction::KeyList:
      break;
  }
  if (has_label) request.label = *args.label;
  if (args.role) request.role = *args.role;
  return request;
}

// Writes by length, so the text needs no terminator and a percent sign in it is printed as it
// stands.
void console_cmd_print(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
}

int console_cmd_fail(const std::string& message) {
  console_cmd_print(stderr, fmt::format("sorbel-runner: {}\n", message));
  return 2;
}

}  // namespace

int run_console_command(const Args& args) {
  std::span<const std::string> rest(args);
  // An offset past the end would be undefined, hence the clamp: a single argument gives offset 1
  // and an empty rest, which leads to the usage.
  rest = rest.subspan(std::min<std::size_t>(2, rest.size()));
  // "console add-user --help" asks for the usage as much as "console --help" does.
  if (rest.empty() || rest[0].empty() || asks_for_help(args)) {
    console_cmd_print(stdout, kConsoleUsage);
    return 0;
  }
  auto parsed = parse_console_cmd_args(rest);
  if (!parsed) return console_cmd_fail(parsed.error());
  auto request = console_cmd_request(*parsed);
  if (!request) return console_cmd_fail(request.error());
  auto outcome = run_console_accounts(*request);
  if (!outcome) return console_cmd_fail(outcome.error());
  console_cmd_print(stdout, outcome->text);
  // The exit code is the outcome's own, not a fixed 0.
  return outcome->exit_code;
}

}  // namespace sorbel
