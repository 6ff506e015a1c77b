#pragma once
// Deleting what a run leaves on disk once it is over: its database file, DuckDB's write-ahead
// log and spill folder of it, the Parquet part files written beside it, and the return files of
// sub-pipeline steps. Both holders below do their work when released, so the files go however
// the run ends, unwinding included.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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

// Run folders a killed runner left behind. A run folder records its owner when it is made: the
// process id together with what tells that process apart from a later one given the same id
// (the boot, the pid namespace and the process's start time). A later run removes the folders
// whose owner is provably gone and keeps every other one.

// The name of the owner record inside a run folder.
inline constexpr char kRunFolderOwnerFile[] = "owner";

// Makes a private run folder (mkdtemp, mode 0700) in `parent` and writes this process's owner
// record into it (write_run_folder_owner, naming `database_name`, which may be empty). The
// folder's name carries its writer from the first instant, before the record exists:
// "sorbel_run_{kind}{this_host_tag()}-{pid}-{start ticks}_XXXXXX", so that a folder whose
// writer was killed before its record was in place is still told from one in use. Nothing, with
// errno set, when mkdtemp failed.
std::optional<std::filesystem::path> create_run_folder(const std::filesystem::path& parent,
                                                       std::string_view kind,
                                                       const std::string& database_name);

// Writes this process's owner record into `folder` (created by us, mode 0700), naming the run
// database file `database_name` that lives in it. false: it could not be written; the folder
// is then never taken for a stale one.
bool write_run_folder_owner(const std::filesystem::path& folder,
                            const std::string& database_name) noexcept;

// This boot's id (/proc/sys/kernel/random/boot_id), which tells a process of this boot from one
// of an earlier boot given the same id; empty when it cannot be read.
std::string current_boot_id() noexcept;

// The start time of process `pid` in clock ticks since boot (field 22 of /proc/<pid>/stat);
// absent when the process does not exist or its record cannot be read.
std::optional<std::uint64_t> process_start_ticks(int pid) noexcept;

// In `temp_dir`, removes each entry named "sorbel_run_*" that is a real folder (never a link)
// of this user holding an owner record whose process is gone: a process of an earlier boot, or
// of this boot and pid namespace whose id names no process or a process started at another
// time. The run database's companions outside the folder go too (cleanup_run_database). A
// folder without a readable record, of another user or pid namespace, or whose owner still
// runs, stays. A folder without a readable record is judged by its name (create_run_folder's
// form): removed when that names a process of this machine that no longer runs, or runs with
// another start time; kept when the name says nothing of its writer or the writer still runs.
// Returns how many folders were removed; failures are ignored.
std::size_t remove_stale_run_folders(const std::filesystem::path& temp_dir) noexcept;

}  // namespace sorbel
