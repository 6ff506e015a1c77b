/*
 * Keeps branches of a database as separate files, using plain file operations. Actions that take a
 * branch name check it before building a path from it, then look at the files on disk, and only
 * then copy, move or remove. Creating and promoting carry over the database file alone, so both
 * refuse while a write-ahead log sits beside a file they would take or replace. Filesystem calls
 * report through an error_code instead of throwing, and failures reach the caller as text in
 * std::expected; the text and JSON functions only format a result already obtained.
 */
#include "engine/governance/branch_actions.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "engine/base/unix_clock.h"
#include "engine/base/utf8.h"
#include "engine/governance/live_checks.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

// Follows links, so a link to a regular file counts. The error code is dropped, and a path that
// cannot be examined reads as false.
bool branch_is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Whether anything, a dangling link included, is at the path.
bool branch_path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// An unreadable size becomes 0 instead of an error, so a copy that succeeded is still reported as
// created.
std::uint64_t branch_file_size(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : static_cast<std::uint64_t>(n);
}

std::string saved_live_name(const fs::path& db, std::uint64_t ms) {
  // stem() cuts only the last extension: sales.v2.duckdb saved at 1700000000000 becomes
  // sales.v2.bak-1700000000000.duckdb.
  std::string stem = db.stem().string();
  if (stem.empty() || !is_valid_utf8(stem)) stem = "database";
  return fmt::format("{}.bak-{}.duckdb", stem, ms);
}

}  // namespace

std::expected<CreatedBranch, std::string> create_data_branch(const fs::path& db,
                                                             const std::string& name) {
  if (!is_valid_branch_name(name))
    return std::unexpected(
        fmt::format("invalid branch name: {} (use letters, digits, - and _)", name));
  if (!branch_is_file(db))
    return std::unexpected(fmt::format("database file does not exist: {}", db.string()));
  // Changes not yet checkpointed exist only in the log, which the copy below does not take along,
  // so a branch made now would lack them.
  if (branch_path_exists(wal_path(db)))
    return std::unexpected(fmt::format(
        "{} has an active write-ahead log; close the database (let it checkpoint) before branching",
        db.string()));
  const fs::path target = branch_db_path(db, name);
  if (branch_path_exists(target)) return std::unexpected(fmt::format("branch already exists: {}", name));
  std::error_code ec;
  // A folder that already exists is no error here, so the first branch and later ones take the
  // same path.
  fs::create_directories(branches_dir(db), ec);
  if (ec) return std::unexpected(fmt::format("create branches dir: {}", ec.message()));
  if (auto copied = copy_file_whole(db, target, false); !copied)
    return std::unexpected(copied.error());
  return CreatedBranch{name, target, branch_file_size(target)};
}

std::string created_branch_text(const CreatedBranch& created) {
  return fmt::format("created branch {} at {} ({} bytes)\n", created.name, created.file.string(),
                     created.bytes);
}

std::expected<std::vector<ListedBranch>, std::string> list_data_branches(const fs::path& db) {
  std::vector<ListedBranch> branches;
  const fs::path dir = branches_dir(db);
  std::error_code ec;
  // The folder appears with the first branch, so its absence means an empty list and not a
  // failure.
  if (fs::exists(dir, ec)) {
    fs::directory_iterator it(dir, ec);
    if (ec) return std::unexpected(fmt::format("read branches dir: {}", ec.message()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path& p = it->path();
      // DuckDB names a log by adding .wal to the database file's name, so a log lying beside a
      // branch has another extension and is passed over.
      if (p.extension() != ".duckdb") continue;
      std::string stem = p.stem().string();
      // branch_list_json puts the name into JSON unchanged, and JSON text has to be valid UTF-8.
      if (!is_valid_utf8(stem)) continue;
      std::error_code size_ec;
      auto bytes = it->file_size(size_ec);
      branches.push_back({std::move(stem), size_ec ? 0 : static_cast<std::uint64_t>(bytes)});
    }
  }
  // Directory order is unspecified; sorting makes the answer repeatable. The size matters only
  // between equal names.
  std::sort(branches.begin(), branches.end(), [](const ListedBranch& a, const ListedBranch& b) {
    return std::tie(a.name, a.bytes) < std::tie(b.name, b.bytes);
  });
  return branches;
}

std::string branch_list_json(const std::vector<ListedBranch>& branches) {
  Json list = Json::array();
  for (const ListedBranch& b : branches) list.push_back(Json{{"name", b.name}, {"bytes", b.bytes}});
  return json_to_pretty(list) + "\n";
}

std::string branch_list_text(const fs::path& db, const std::vector<ListedBranch>& branches) {
  if (branches.empty()) return fmt::format("no branches for {}\n", db.string());
  std::string out = fmt::format("branches of {}:\n", db.string());
  for (const ListedBranch& b : branches) out += fmt::format("  {}  ({} bytes)\n", b.name, b.bytes);
  return out;
}

std::expected<void, std::string> delete_data_branch(const fs::path& db, const std::string& name) {
  if (!is_valid_branch_name(name)) return std::unexpected(fmt::format("invalid branch name: {}", name));
  const fs::path target = branch_db_path(db, name);
  if (!branch_path_exists(target)) return std::unexpected(fmt::format("branch does not exist: {}", name));
  std::error_code ec;
  fs::remove(target, ec);
  if (ec) return std::unexpected(fmt::format("remove branch: {}", ec.message()));
  // Removed only after the database file, so a failed removal above leaves the file and its log
  // together.
  fs::remove(wal_path(target), ec);  // a leftover log without its file is of no use
  return {};
}

std::string deleted_branch_text(const std::string& name) {
  return fmt::format("deleted branch {}\n", name);
}

std::expected<PromotedBranch, std::string> promote_data_branch(const fs::path& db,
                                                               const std::string& name) {
  const std::uint64_t ms = unix_time_ms();
  if (!is_valid_branch_name(name)) return std::unexpected(fmt::format("invalid branch name: {}", name));
  const fs::path branch = branch_db_path(db, name);
  if (!branch_path_exists(branch)) return std::unexpected(fmt::format("branch does not exist: {}", name));
  if (branch_path_exists(wal_path(db)))
    return std::unexpected(
        fmt::format("{} has an active write-ahead log; close it before promoting", db.string()));
  // Either log blocks the move. The live file's log would end up beside a database it does not
  // belong to, and the branch's log would stay behind with changes the promoted file then lacks.
  if (branch_path_exists(wal_path(branch)))
    return std::unexpected(fmt::format("branch {} has an active write-ahead log; close it first", name));
  PromotedBranch promoted{name, db, std::nullopt};
  // Without a live file there is nothing to move aside: saved stays empty and the branch simply
  // takes the free place.
  if (branch_is_file(db)) {
    fs::path parent = db.parent_path();
    // A bare name such as sales.duckdb has an empty parent path, so "." stands for the current
    // folder. The saved file stays in the live file's own folder.
    fs::path target = (parent.empty() ? fs::path(".") : parent) / saved_live_name(db, ms);
    if (auto moved = move_file(db, target); !moved) return std::unexpected(moved.error());
    // Set only once the move has worked, because the undo step below and promoted_branch_text take
    // it as the sign that a saved file exists.
    promoted.saved = target;
  }
  if (auto moved = move_file(branch, db); !moved) {
    if (promoted.saved) (void)move_file(*promoted.saved, db);
    return std::unexpected(fmt::format("promote failed (original restored): {}", moved.error()));
  }
  return promoted;
}

std::string promoted_branch_text(const PromotedBranch& promoted) {
  if (promoted.saved)
    return fmt::format("promoted branch {} -> {} (previous saved as {})\n", promoted.name,
                       promoted.db.string(), promoted.saved->string());
  return fmt::format("promoted branch {} -> {}\n", promoted.name, promoted.db.string());
}

std::expected<BranchDiff, std::string> compare_data_branch(
    const fs::path& db, const std::string& name, const std::optional<fs::path>& duckdb) {
  auto ctx = open_live_check_handle(duckdb);
  if (!ctx) return std::unexpected(ctx.error());
  if (!is_valid_branch_name(name)) return std::unexpected(fmt::format("invalid branch name: {}", name));
  const fs::path branch = branch_db_path(db, name);
  if (!branch_path_exists(branch)) return std::unexpected(fmt::format("branch does not exist: {}", name));
  // A branch can exist without its live file. promote_data_branch accepts that, but a comparison
  // needs both files to count.
  if (!branch_is_file(db))
    return std::unexpected(fmt::format("database file does not exist: {}", db.string()));
  auto live_counts = table_row_counts(*ctx, db);
  if (!live_counts) return std::unexpected(live_counts.error());
  auto branch_counts = table_row_counts(*ctx, branch);
  if (!branch_counts) return std::unexpected(branch_counts.error());
  return diff_table_counts(db.string(), name, *live_counts, *branch_counts);
}

}  // namespace sorbel
