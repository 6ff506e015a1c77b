#pragma once
// What the `branch` command does to the data branches of one DuckDB database file
// (data_branches.h): make one, list them, delete one, promote one into the live file's place
// and compare one with the live file; each with the text (and, for lists and comparisons,
// JSON) form of its answer. Error texts speak to the person who named the file and branch.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/governance/data_branches.h"

namespace sorbel {

struct CreatedBranch {
  std::string name;
  std::filesystem::path file;
  std::uint64_t bytes = 0;  // the copy's size; 0 when it cannot be read back
};

// Copies the live file to a new branch. Refusals, in this order: "invalid branch name: {name}
// (use letters, digits, - and _)", "database file does not exist: {db}", "{db} has an active
// write-ahead log; close the database (let it checkpoint) before branching", "branch already
// exists: {name}"; then "create branches dir: {reason}" and copy_file_whole's errors. A branch
// made meanwhile under the same name is never replaced.
std::expected<CreatedBranch, std::string> create_data_branch(const std::filesystem::path& db,
                                                             const std::string& name);
// "created branch {name} at {file} ({bytes} bytes)" and a line break.
std::string created_branch_text(const CreatedBranch& created);

struct ListedBranch {
  std::string name;
  std::uint64_t bytes = 0;
  bool operator==(const ListedBranch&) const = default;
};

// The branches: the files of branches_dir ending exactly in ".duckdb" whose stem is UTF-8, in
// byte order of the name. No folder: none. Error: "read branches dir: {reason}" when the
// folder cannot be opened; an entry that cannot be read ends the listing there.
std::expected<std::vector<ListedBranch>, std::string> list_data_branches(
    const std::filesystem::path& db);
// [{"name", "bytes"}...] indented by two spaces, and a line break.
std::string branch_list_json(const std::vector<ListedBranch>& branches);
// "no branches for {db}", or "branches of {db}:" and "  {name}  ({bytes} bytes)" per branch;
// every line ends in a line break.
std::string branch_list_text(const std::filesystem::path& db,
                             const std::vector<ListedBranch>& branches);

// Removes a branch and any write-ahead log left beside it. Refusals: "invalid branch name:
// {name}", "branch does not exist: {name}"; error "remove branch: {reason}".
std::expected<void, std::string> delete_data_branch(const std::filesystem::path& db,
                                                    const std::string& name);
// "deleted branch {name}" and a line break.
std::string deleted_branch_text(const std::string& name);

struct PromotedBranch {
  std::string name;
  std::filesystem::path db;
  std::optional<std::filesystem::path> saved;  // where the previous live file went, if any
};

// Moves the branch into the live file's place; a live file there first moves aside to
// "{stem}.bak-{milliseconds since 1970}.duckdb" in its folder ("database" for a stem that is
// empty or not UTF-8). Refusals, in this order: "invalid branch name: {name}", "branch does not
// exist: {name}", "{db} has an active write-ahead log; close it before promoting", "branch
// {name} has an active write-ahead log; close it first". Errors: move_file's when the live
// file cannot be moved aside; "promote failed (original restored): {reason}" when the branch
// cannot be moved into place, after the saved file has been moved back.
std::expected<PromotedBranch, std::string> promote_data_branch(const std::filesystem::path& db,
                                                               const std::string& name);
// "promoted branch {name} -> {db}" and, when a live file was saved, " (previous saved as
// {saved})"; then a line break.
std::string promoted_branch_text(const PromotedBranch& promoted);

// The branch against the live file by their tables' row counts, on the DuckDB program of the
// `--duckdb` flag (open_live_check_handle: found first, its error first). Refusals, in this
// order: "invalid branch name: {name}", "branch does not exist: {name}", "database file does
// not exist: {db}"; then table_row_counts' errors, the live file's first.
std::expected<BranchDiff, std::string> compare_data_branch(
    const std::filesystem::path& db, const std::string& name,
    const std::optional<std::filesystem::path>& duckdb);

}  // namespace sorbel
