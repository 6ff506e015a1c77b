#pragma once
// Data branches of one DuckDB database file: named whole-file copies kept in
// <folder of the file>/.sorbel/branches/<name>.duckdb, compared with the live file by their
// tables' row counts, and promoted into its place by moving files.
//
// The comparison opens both files read only (attached to an in-memory DuckDB session), so
// counting never checkpoints, replays into or otherwise changes a file that a run may be using.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/exec/engine_context.h"

namespace sorbel {

// Not empty, and every character a letter or digit (any script), "-" or "_". A name holds no
// "/", "." or NUL, so it is always one plain file name.
bool is_valid_branch_name(std::string_view name);

// The live file's folder ("." when the path has none) / ".sorbel" / "branches".
std::filesystem::path branches_dir(const std::filesystem::path& db);
// branches_dir / "<name>.duckdb". Callers check the name first.
std::filesystem::path branch_db_path(const std::filesystem::path& db, std::string_view name);
// The database file's full path text followed by ".wal".
std::filesystem::path wal_path(const std::filesystem::path& db);

// Copies `from` into a new, exclusively created file beside `to` and renames it onto `to`, so
// that `to` is never seen half written and nothing planted under a predictable name is opened.
// With `replace` false an existing `to` is left alone and the copy fails with EEXIST.
// Error: "copy {from} -> {to}: {reason}".
std::expected<void, std::string> copy_file_whole(const std::filesystem::path& from,
                                                 const std::filesystem::path& to, bool replace);

// Renames `from` onto `to` (replacing it); when the rename fails (another file system), copies
// through copy_file_whole and removes `from`. Errors: "copy {} -> {}: {}", "remove {}: {}".
std::expected<void, std::string> move_file(const std::filesystem::path& from,
                                           const std::filesystem::path& to);

// (schema name, table name), ordered by schema then table in byte order.
using TableKey = std::pair<std::string, std::string>;
using TableRowCounts = std::map<TableKey, std::uint64_t>;

// The table name alone for schema "main", else "schema.table".
std::string table_label(const TableKey& key);

// Every user table of the database file with its row count: at most two runs of the DuckDB
// program, the file attached read only. Error: the display text of the program's error.
std::expected<TableRowCounts, std::string> table_row_counts(const EngineContext& ctx,
                                                            const std::filesystem::path& db);

struct TableRowChange {
  std::string table;
  std::uint64_t main_rows = 0;
  std::uint64_t branch_rows = 0;
  std::int64_t delta = 0;
};

struct BranchDiff {
  std::string db;
  std::string branch;
  std::vector<std::string> tables_added;
  std::vector<std::string> tables_removed;
  std::vector<TableRowChange> row_changes;
  std::uint64_t unchanged = 0;
};

// Walks the union of both maps in key order.
BranchDiff diff_table_counts(std::string db, std::string branch, const TableRowCounts& live,
                             const TableRowCounts& branch_counts);

// {"ok": true, "db", "branch", "tablesAdded", "tablesRemoved", "rowChanges", "unchanged"},
// indented by two spaces, with a trailing newline.
std::string branch_diff_json(const BranchDiff& diff);
// "diff: branch {} vs {}" and one line per difference, then the summary line.
std::string branch_diff_text(const BranchDiff& diff);

}  // namespace sorbel
