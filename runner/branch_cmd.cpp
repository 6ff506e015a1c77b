// `branch create|list|diff|promote|delete`: data branches of one DuckDB database file.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/base/json_text.h"
#include "engine/base/utf8.h"
#include "engine/context/process_env.h"
#include "engine/exec/engine_context.h"
#include "engine/governance/data_branches.h"
#include "runner/commands.h"

namespace sorbel {

namespace {

namespace fs = std::filesystem;

// Manages copies of a DuckDB database file as named branches. Each action returns either the text
// to print or an error, and run_branch_command alone writes it out, to stdout or stderr. No index
// of branches is kept here: the files in the branches directory are the state that one command
// leaves for the next. A branch starts as a copy, can be compared by row counts, and ends by being
// deleted or moved to the live path.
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

struct BranchArgs {
  std::optional<std::string> command;
  std::optional<std::string> name;
  std::optional<std::string> db;
  std::optional<std::string> duckdb;
  bool json = false;
  bool help = false;
};

using BranchOutcome = std::expected<std::string, std::string>;  // standard output, or the error

// Flags and positionals may come in any order: the first bare word is the command, the second the
// name, and a third is refused. Options are not matched to commands here, so --json with create
// parses and has no effect.
std::expected<BranchArgs, std::string> parse_branch_args(std::span<const std::string> args) {
  BranchArgs parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--db" || arg == "--duckdb") {
      // The value is the next argument whatever it looks like, and ++i steps over it so that it is
      // not parsed again as a positional.
      if (i + 1 >= args.size()) return std::unexpected(fmt::format("{} needs a value", arg));
      (arg == "--db" ? parsed.db : parsed.duckdb) = args[++i];
    } else if (arg == "--json") {
      parsed.json = true;
    } else if (arg == "-h" || arg == "--help") {
      parsed.help = true;
      return parsed;
    } else if (!arg.starts_with("-") && !parsed.command) {
      parsed.command = arg;
    } else if (!arg.starts_with("-") && !parsed.name) {
      parsed.name = arg;
    } else {
      return std::unexpected(fmt::format("unknown argument: {}", arg));
    }
  }
  return parsed;
}

bool branch_is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Asks about the path itself and does not follow a link, so a dangling symlink counts as present.
// Create then refuses that name, and delete can still remove it.
bool branch_path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Used for display only, which is why a size that cannot be read becomes 0 and not an error.
std::uint64_t branch_file_size(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : static_cast<std::uint64_t>(n);
}

BranchOutcome branch_create(const fs::path& db, const std::optional<std::string>& name) {
  if (!name) return std::unexpected(std::string("create needs a branch name"));
  if (!is_valid_branch_name(*name))
    return std::unexpected(
        fmt::format("invalid branch name: {} (use letters, digits, - and _)", *name));
  if (!branch_is_file(db))
    return std::unexpected(fmt::format("database file does not exist: {}", db.string()));
  // DuckDB keeps committed changes in the log until a checkpoint writes them into the database
  // file. Only that file is copied, so a branch made now could lack them.
  if (branch_path_exists(wal_path(db)))
    return std::unexpected(fmt::format(
        "{} has an active write-ahead log; close the database (let it checkpoint) before branching",
        db.string()));
  const fs::path target = branch_db_path(db, *name);
  if (branch_path_exists(target)) return std::unexpected(fmt::format("branch already exists: {}", *name));
  std::error_code ec;
  fs::create_directories(branches_dir(db), ec);
  if (ec) return std::unexpected(fmt::format("create branches dir: {}", ec.message()));
  if (auto copied = copy_file_whole(db, target, false); !copied)
    return std::unexpected(copied.error());
  return fmt::format("created branch {} at {} ({} bytes)\n", *name, target.string(),
                     branch_file_size(target));
}

BranchOutcome branch_list(const fs::path& db, bool json) {
  std::vector<std::pair<std::string, std::uint64_t>> branches;
  const fs::path dir = branches_dir(db);
  std::error_code ec;
  if (fs::exists(dir, ec)) {
    fs::directory_iterator it(dir, ec);
    if (ec) return std::unexpected(fmt::format("read branches dir: {}", ec.message()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path& p = it->path();
      // exp1.duckdb passes and is listed as exp1, while a log such as exp1.duckdb.wal has the
      // extension .wal and is skipped.
      if (p.extension() != ".duckdb") continue;
      std::string stem = p.stem().string();
      // The JSON library cannot serialise text that is not UTF-8 by default, so such names are
      // left out, from the text output too.
      if (!is_valid_utf8(stem)) continue;
      std::error_code size_ec;
      auto bytes = it->file_size(size_ec);
      branches.emplace_back(std::move(stem), size_ec ? 0 : static_cast<std::uint64_t>(bytes));
    }
  }
  // The directory gives no set order; pairs compare by name first, so the output is sorted by
  // name.
  std::sort(branches.begin(), branches.end());
  if (json) {
    Json list = Json::array();
    for (const auto& [name, bytes] : branches) list.push_back(Json{{"name", name}, {"bytes", bytes}});
    return json_to_pretty(list) + "\n";
  }
  if (branches.empty()) return fmt::format("no branches for {}\n", db.string());
  std::string out = fmt::format("branches of {}:\n", db.string());
  for (const auto& [name, bytes] : branches) out += fmt::format("  {}  ({} bytes)\n", name, bytes);
  return out;
}

// Unlike promote, this does not refuse a branch that has a log, because the data is being dropped
// together with its log.
BranchOutcome branch_delete(const fs::path& db, const std::optional<std::string>& name) {
  if (!name) return std::unexpected(std::string("delete needs a branch name"));
  if (!is_valid_branch_name(*name))
    return std::unexpected(fmt::format("invalid branch name: {}", *name));
  const fs::path target = branch_db_path(db, *name);
  if (!branch_path_exists(target)) return std::unexpected(fmt::format("branch does not exist: {}", *name));
  std::error_code ec;
  fs::remove(target, ec);
  if (ec) return std::unexpected(fmt::format("remove branch: {}", ec.message()));
  fs::remove(wal_path(target), ec);  // a leftover log without its file is of no use
  return fmt::format("deleted branch {}\n", *name);
}

// For sales.duckdb and 1700000000000 the result is sales.bak-1700000000000.duckdb. The suffix is
// .duckdb whatever the live file used, and a stem that is empty or not UTF-8 becomes database.
std::string saved_live_name(const fs::path& db, std::uint64_t ms) {
  std::string stem = db.stem().string();
  if (stem.empty() || !is_valid_utf8(stem)) stem = "database";
  return fmt::format("{}.bak-{}.duckdb", stem, ms);
}

// Swaps by two moves: the live file goes aside under its saved name, then the branch takes its
// place. The name and log checks come before the first move, so a refusal there leaves both files
// where they were. The branch is moved, not copied, so it is no longer listed afterwards.
BranchOutcome branch_promote(const fs::path& db, const std::optional<std::string>& name) {
  if (!name) return std::unexpected(std::string("promote needs a branch name"));
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms_signed = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // A clock set before 1970 gives a negative count, which the unsigned cast alone would turn into
  // a huge number; it becomes 0 instead.
  const std::uint64_t ms = ms_signed < 0 ? 0 : static_cast<std::uint64_t>(ms_signed);
  if (!is_valid_branch_name(*name))
    return std::unexpected(fmt::format("invalid branch name: {}", *name));
  const fs::path branch = branch_db_path(db, *name);
  if (!branch_path_exists(branch)) return std::unexpected(fmt::format("branch does not exist: {}", *name));
  // A log left beside the live path would sit next to a different database after the swap, and its
  // changes would be missing from the saved file.
  if (branch_path_exists(wal_path(db)))
    return std::unexpected(fmt::format(
        "{} has an active write-ahead log; close it before promoting", db.string()));
  // Only the branch's database file is moved, so changes still in its log would not reach the live
  // path.
  if (branch_path_exists(wal_path(branch)))
    return std::unexpected(
        fmt::format("branch {} has an active write-ahead log; close it first", *name));
  // Empty when there is no live file to keep. Promote then just puts the branch at the database
  // path, has nothing to move back on failure, and names no saved file in its message.
  std::optional<fs::path> saved;
  if (branch_is_file(db)) {
    fs::path parent = db.parent_path();
    fs::path target = (parent.empty() ? fs::path(".") : parent) / saved_live_name(db, ms);
    if (auto moved = move_file(db, target); !moved) return std::unexpected(moved.error());
    saved = target;
  }
  if (auto moved = move_file(branch, db); !moved) {
    if (saved) (void)move_file(*saved, db);
    return std::unexpected(fmt::format("promote failed (original restored): {}", moved.error()));
  }
  if (saved)
    return fmt::format("promoted branch {} -> {} (previous saved as {})\n", *name, db.string(),
                       saved->string());
  return fmt::format("promoted branch {} -> {}\n", *name, db.string());
}

BranchOutcome branch_diff(const fs::path& db, const BranchArgs& args) {
  if (!args.name) return std::unexpected(std::string("diff needs a branch name"));
  auto program = resolve_duckdb_bin(args.duckdb ? std::optional<fs::path>(*args.duckdb)
                                                : std::nullopt);
  if (!program) return std::unexpected(program.error());
  // Set before the run handle is built, so code that reads SORBEL_DUCKDB_BIN from here on finds
  // the resolved path and not the value the process started with.
  set_env_var("SORBEL_DUCKDB_BIN", program->string());
  EngineContext ctx = new_run_handle(*program);
  const std::string& name = *args.name;
  if (!is_valid_branch_name(name))
    return std::unexpected(fmt::format("invalid branch name: {}", name));
  const fs::path branch = branch_db_path(db, name);
  if (!branch_path_exists(branch)) return std::unexpected(fmt::format("branch does not exist: {}", name));
  if (!branch_is_file(db))
    return std::unexpected(fmt::format("database file does not exist: {}", db.string()));
  // Live first, then branch. A failure on either side ends the command, so a comparison is never
  // printed from one side alone.
  auto live_counts = table_row_counts(ctx, db);
  if (!live_counts) return std::unexpected(live_counts.error());
  auto branch_counts = table_row_counts(ctx, branch);
  if (!branch_counts) return std::unexpected(branch_counts.error());
  BranchDiff diff = diff_table_counts(db.string(), name, *live_counts, *branch_counts);
  return args.json ? branch_diff_json(diff) : branch_diff_text(diff);
}

// Help is answered first, so it works without a command or --db. Both are then required before the
// command word is compared, so an unknown command without --db is reported as a missing --db.
BranchOutcome run_branch_action(std::span<const std::string> rest) {
  auto parsed = parse_branch_args(rest);
  if (!parsed) return std::unexpected(parsed.error());
  if (parsed->help) return std::string(kBranchUsage);
  if (!parsed->command)
    return std::unexpected(std::string("a command is required (create/list/diff/promote/delete)"));
  if (!parsed->db) return std::unexpected(std::string("--db <database.duckdb> is required"));
  const fs::path db(*parsed->db);
  const std::string& command = *parsed->command;
  if (command == "create") return branch_create(db, parsed->name);
  if (command == "list") return branch_list(db, parsed->json);
  if (command == "delete") return branch_delete(db, parsed->name);
  if (command == "promote") return branch_promote(db, parsed->name);
  if (command == "diff") return branch_diff(db, *parsed);
  return std::unexpected(fmt::format("unknown branch command: {}", command));
}

}  // namespace

int run_branch_command(const Args& args) {
  std::span<const std::string> rest(args);
  // With nothing after the first two arguments, the result is the missing-command error and not
  // the usage text.
  rest = rest.subspan(std::min<std::size_t>(2, rest.size()));
  auto outcome = run_branch_action(rest);
  if (!outcome) {
    std::fprintf(stderr, "sorbel-runner: %s\n", outcome.error().c_str());
    return 2;
  }
  // Writes by length and not through a format, so a % or a zero byte in the text comes out
  // unchanged.
  std::fwrite(outcome->data(), 1, outcome->size(), stdout);
  return 0;
}

}  // namespace sorbel
