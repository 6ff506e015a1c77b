#pragma once
// Deleting what a run leaves on disk once it is over: its database file, DuckDB's write-ahead
// log and spill folder of it, the Parquet part files written beside it, and the return files of
// sub-pipeline steps. Both holders below do their work when released, so the files go however
// the run ends, unwinding included.

#include <filesystem>
#include <vector>

namespace sorbel {

// Deletes, ignoring every failure (a missing file included): the database file; the folder
// <trimmed SORBEL_TEMP_DIR>/<database file name> with its contents when that variable is set
// and not blank; "<database>.wal"; and every "<database file name>.*.parquet" beside it.
void cleanup_run_database(const std::filesystem::path& database) noexcept;

// Holds a run's database file path and cleans up after it (cleanup_run_database) when
// released. Move-only; a moved-from guard does nothing.
class RunDatabaseGuard {
 public:
  explicit RunDatabaseGuard(std::filesystem::path database) : database_(std::move(database)) {}
  RunDatabaseGuard(RunDatabaseGuard&& other) noexcept : database_(std::move(other.database_)) {
    other.database_.clear();
  }
  RunDatabaseGuard& operator=(RunDatabaseGuard&&) = delete;
  RunDatabaseGuard(const RunDatabaseGuard&) = delete;
  RunDatabaseGuard& operator=(const RunDatabaseGuard&) = delete;
  ~RunDatabaseGuard();

  const std::filesystem::path& database() const { return database_; }

 private:
  std::filesystem::path database_;
};

// Deletes each path in order; a failure (also a file that is already gone) is ignored.
void remove_all_files(const std::vector<std::filesystem::path>& paths) noexcept;

// The return files of a run's sub-pipeline steps, deleted with remove_all_files when released.
class ReturnFilesGuard {
 public:
  ReturnFilesGuard() = default;
  ReturnFilesGuard(const ReturnFilesGuard&) = delete;
  ReturnFilesGuard& operator=(const ReturnFilesGuard&) = delete;
  ~ReturnFilesGuard() { remove_all_files(paths_); }

  void add(std::filesystem::path path) { paths_.push_back(std::move(path)); }
  const std::vector<std::filesystem::path>& paths() const { return paths_; }

 private:
  std::vector<std::filesystem::path> paths_;
};

}  // namespace sorbel
