// `branch create|list|diff|promote|delete`: data branches of one DuckDB database file.

#include <algorithm>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "engine/governance/branch_actions.h"
#include "runner/commands.h"

namespace sorbel {

namespace {

namespace fs = std::filesystem;

// Carries out one action on the data branches of a database file and prints its result.
// parse_branch_args sorts the arguments, run_branch_action checks them and calls the matching
// engine function, and run_branch_command alone writes the outcome. Because the result travels as
// either an output text or an error text, each action is finished before anything is printed.
constexpr std::string_view kBranchUsage =
    "sorbel-runner branch - data branches over a DuckDB database file\n"
    "\n"
    "USAGE:\n"
    "    sorbel-runner branch <command> [name] --db <database.duckdb> [options]\n"
    "\n"
    "COMMANDS:\n"
    "    create <name>     Copy the database to a new branch.\n"
    "    list              List branches of the database.\n"
    "    diff <name>       Compare the branch against the live database (tables\n"
    "                      added/removed and per-table row-count changes). Needs a\n"
    "                      DuckDB binary.\n"
    "    promote <name>    Replace the live database with the branch. The previous\n"
    "                      live file is saved alongside as <stem>.bak-<ms>.duckdb and\n"
    "                      the branch is consumed.\n"
    "    delete <name>     Remove a branch.\n"
    "\n"
    "OPTIONS:\n"
    "    --db <path>       The DuckDB database file (required). Branches live under\n"
    "                      its <dir>/.sorbel/branches/ folder.\n"
    "    --duckdb <path>   DuckDB CLI for `diff` (else SORBEL_DUCKDB_BIN / PATH).\n"
    "    --json            Emit machine-readable JSON (list / diff).\n"
    "\n"
    "Branch names may contain letters, digits, '-' and '_' only.\n"
    "\n"
    "Exit code: 0 ok, 1 diff/promote could not complete, 2 usage/IO error.\n";

// Command, name and database stay optional here because parsing does not judge what is missing;
// run_branch_action does, since the need for a name depends on the command.
struct BranchArgs {
  std::optional<std::string> command;
  std::optional<std::string> name;
  std::optional<std::string> db;
  std::optional<std::string> duckdb;
  bool json = false;
  bool help = false;
};

using BranchOutcome = std::expected<std::string, std::string>;  // standard output, or the error

// Arguments are taken from left to right and the first problem ends the parse, so `--bogus --help`
// is an error while `--help --bogus` shows the usage.
std::expected<BranchArgs, std::string> parse_branch_args(std::span<const std::string> args) {
  BranchArgs parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--db" || arg == "--duckdb") {
      if (i + 1 >= args.size()) return std::unexpected(fmt::format("{} needs a value", arg));
      (arg == "--db" ? parsed.db : parsed.duckdb) = args[++i];
    } else if (arg == "--json") {
      parsed.json = true;
    } else if (arg == "-h" || arg == "--help") {
      parsed.help = true;
      // Returns at once, leaving the other fields possibly unset; the caller must look at help
      // before it asks for a command or a database.
      return parsed;
    } else if (!arg.starts_with("-") && !parsed.command) {
      // Bare words fill the command first and the name second, wherever the flags stand. In `diff
      // dev extra` the third word finds both taken and is refused as an unknown argument.
      parsed.command = arg;
    } else if (!arg.starts_with("-") && !parsed.name) {
      parsed.name = arg;
    } else {
      return std::unexpected(fmt::format("unknown argument: {}", arg));
    }
  }
  return parsed;
}

// The checks run in a fixed order: help, command, database, known command, name. So `create` on
// its own is told about the missing --db first, not about the missing name.
BranchOutcome run_branch_action(std::span<const std::string> rest) {
  auto parsed = parse_branch_args(rest);
  if (!parsed) return std::unexpected(parsed.error());
  if (parsed->help) return std::string(kBranchUsage);
  if (!parsed->command)
    return std::unexpected(std::string("a command is required (create/list/diff/promote/delete)"));
  if (!parsed->db) return std::unexpected(std::string("--db <database.duckdb> is required"));
  const fs::path db(*parsed->db);
  const std::string& command = *parsed->command;
  // Handled ahead of the name check because listing concerns the whole database and needs no
  // branch name.
  if (command == "list") {
    auto listed = list_data_branches(db);
    if (!listed) return std::unexpected(listed.error());
    return parsed->json ? branch_list_json(*listed) : branch_list_text(db, *listed);
  }
  // The last block of this function is diff and tests for no command, so without this check a
  // misspelt command would run as a diff.
  if (command != "create" && command != "delete" && command != "promote" && command != "diff")
    return std::unexpected(fmt::format("unknown branch command: {}", command));
  if (!parsed->name) return std::unexpected(command + " needs a branch name");
  const std::string& name = *parsed->name;
  if (command == "create") {
    auto created = create_data_branch(db, name);
    if (!created) return std::unexpected(created.error());
    return created_branch_text(*created);
  }
  if (command == "promote") {
    auto promoted = promote_data_branch(db, name);
    if (!promoted) return std::unexpected(promoted.error());
    return promoted_branch_text(*promoted);
  }
  if (command == "delete") {
    if (auto deleted = delete_data_branch(db, name); !deleted) return std::unexpected(deleted.error());
    return deleted_branch_text(name);
  }
  // Reached by diff only. The path stays empty without --duckdb, which lets compare_data_branch
  // tell an absent choice from a given one.
  std::optional<fs::path> duckdb;
  if (parsed->duckdb) duckdb = *parsed->duckdb;
  auto diff = compare_data_branch(db, name, duckdb);
  if (!diff) return std::unexpected(diff.error());
  return parsed->json ? branch_diff_json(*diff) : branch_diff_text(*diff);
}

}  // namespace

int run_branch_command(const Args& args) {
  std::span<const std::string> rest(args);
  rest = rest.subspan(std::min<std::size_t>(2, rest.size()));
  auto outcome = run_branch_action(rest);
  if (!outcome) {
    std::fprintf(stderr, "sorbel-runner: %s\n", outcome.error().c_str());
    return 2;
  }
  std::fwrite(outcome->data(), 1, outcome->size(), stdout);
  return 0;
}

}  // namespace sorbel
