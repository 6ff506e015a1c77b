#pragma once
// What the retention command needs of the files under a workspace's "cache", "logs" and "runs"
// folders: listing them with their sizes, their ages in whole days, the cutoff time of a day
// count, and the guard that keeps deletions inside those folders. Nothing here deletes.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sorbel {

struct FileEntry {
  std::filesystem::path path;  // the listed folder joined with the names below it
  std::uint64_t bytes = 0;
};

// Appends every regular file under `folder`, at any depth, in directory-listing order.
// Symbolic links are never followed nor listed (to files or folders alike): a link inside a
// pruned folder must not let a deletion or a size reach what it points at. A folder that
// cannot be read adds nothing; an entry that cannot be examined is skipped.
void collect_files_recursive(const std::filesystem::path& folder, std::vector<FileEntry>& out);

// Appends every regular file at any depth below `folder` whose name is a partial file's
// (read_partial_file_name), links neither listed nor followed, as collect_files_recursive.
void collect_partial_files(const std::filesystem::path& folder, std::vector<FileEntry>& out);

// Appends every folder at any depth below `folder` whose name is a partial file's (a partial
// folder, PartialFile::create_set), with the bytes of the regular files in it; nothing inside
// one is listed, links are neither listed nor followed.
void collect_partial_folders(const std::filesystem::path& folder, std::vector<FileEntry>& out);

// Whether the file's name is a partial file's (read_partial_file_name).
bool is_partial_file(const std::filesystem::path& path);

// Whole days (elapsed seconds / 86400, rounded down) from the file's last modification to
// `now`, read without following a link; nothing when it cannot be read or lies after `now`.
std::optional<std::uint64_t> file_age_days(const std::filesystem::path& path,
                                           std::chrono::system_clock::time_point now);

// `now` minus `days` whole days as RFC 3339 UTC text ("+00:00", 0/3/6/9 fraction digits).
// A count whose cutoff falls before 0001-01-01T00:00:00Z cannot be written as such a time and
// is refused: "{days} days reach back past the earliest date (0001-01-01)".
std::expected<std::string, std::string> retention_cutoff(std::uint64_t days,
                                                         std::chrono::system_clock::time_point now);

// True when `path` lies strictly inside <workspace>/cache, <workspace>/logs or <workspace>/runs,
// or is a partial file (is_partial_file) or a file named by a lake writer that is gone
// (owned_file_writer, writer_is_gone) anywhere below the workspace, <workspace>/.sorbel
// included (compared by whole path components after lexical normalisation, no ".." step).
bool is_prunable_path(const std::filesystem::path& workspace, const std::filesystem::path& path);

// Removes the regular file `path` (which must pass is_prunable_path) by walking from the
// workspace folder down with O_NOFOLLOW, so that a folder swapped for a link after the listing
// cannot redirect the deletion. Error: the system's reason.
// (A partial folder is removed as the next write of its target removes it,
// remove_dead_partial_folders: a placing its gone writer left half done is put back first, and a
// folder whose placing cannot be put back stays, which fails the removal.)
std::expected<void, std::string> remove_prunable_file(const std::filesystem::path& workspace,
                                                      const std::filesystem::path& path);

// "{count} {name}" for each tally whose count is not zero, in order.
std::vector<std::string> nonzero_tally_phrases(
    const std::vector<std::pair<std::string, std::uint64_t>>& tallies);

}  // namespace sorbel
