#pragma once
// The xf.dbt step: prepares a dbt project and its profile, runs dbt as a child process and
// lands its results or the table of one model.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/error.h"
#include "engine/exec/loop/native.h"
#include "engine/plan/compilers/code/dbt_compiler.h"

namespace sorbel {

// The folder made for one dbt invocation (its profiles.yml): removed with its contents when the
// holder is dropped, so that the folder goes however the step ends. Move-only.
class DbtRunFolder {
 public:
  DbtRunFolder() = default;
  explicit DbtRunFolder(std::filesystem::path path) : path_(std::move(path)) {}
  DbtRunFolder(DbtRunFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  DbtRunFolder& operator=(DbtRunFolder&& other) noexcept;
  DbtRunFolder(const DbtRunFolder&) = delete;
  DbtRunFolder& operator=(const DbtRunFolder&) = delete;
  ~DbtRunFolder() { remove(); }

  const std::filesystem::path& path() const { return path_; }

 private:
  void remove() noexcept;
  std::filesystem::path path_;
};

struct DbtInvocation {
  std::filesystem::path project_dir;  // also dbt's working folder
  std::string database_path;          // the DuckDB file named in the profile
  std::string executable;
  std::vector<std::string> args;      // after the dbt subcommand
  DbtRunFolder profiles;              // the --profiles-dir of args, gone with the invocation
};

struct DbtProcessOutput {
  std::string stdout_text;
  int exit_code = 0;
  std::string stderr_text;
};

// This user's private folder for dbt projects and profiles under the system's temporary folder:
// created 0700, and refused when it is a link, not a folder, someone else's, or open to others.
Result<std::filesystem::path> dbt_private_folder();

// A new folder "sorbel_run_dbt_<writer>_<random>" in `private_dir` (0700, create_run_folder),
// holding an owner record, so that the sweep can tell once its process is gone. Error (Query): "xf.dbt: profiles dir: {}".
Result<DbtRunFolder> make_dbt_run_folder(const std::filesystem::path& private_dir);

// Removes from `private_dir` the folders of dbt invocations whose process is gone: those with an
// owner record (remove_stale_run_folders, engine/exec/loop/run_cleanup.h), and the profiles folders
// "sorbel_dbt_<pid>_<node>" of earlier versions whose process id names no process. Never fails.
void sweep_dbt_run_folders(const std::filesystem::path& private_dir) noexcept;

// Leaves the file alone when it already holds exactly `bytes`; otherwise replaces it through a
// temporary file and a rename.
Result<void> write_file_if_changed(const std::filesystem::path& path, std::string_view bytes);

// The profiles.yml text, written by the YAML bridge's writer: `profile` as the top key, the
// database path as a double-quoted YAML string, the schema (plain where that reads back as the
// same text, quoted otherwise, so that no value can add keys of its own). An empty text when the
// bridge cannot be loaded (scaffold_dbt_project fails on that before it writes the profile).
std::string dbt_profiles_yml(std::string_view profile, std::string_view database, std::string_view schema);

// Writes the inline project (when there is no project folder) and the profile, in a folder of
// its own (make_dbt_run_folder) that the invocation holds, after a sweep of the folders of dead
// processes; and chooses the executable and the arguments.
Result<DbtInvocation> scaffold_dbt_project(const DbtStepSpec& spec, const std::string& database);

// Runs dbt in `dir`; `cancel` (may be null) and `timeout_ms` stop it and everything it started.
Result<DbtProcessOutput> run_dbt_command(const std::string& program, const std::vector<std::string>& args,
                                         const std::filesystem::path& dir, const std::atomic<bool>* cancel,
                                         std::optional<std::uint64_t> timeout_ms);

// The executor (run_dbt_transform).
Result<std::string> run_dbt_transform(const NativeCall& call);

// "dbt parse" for a stage ahead of time, so the stage finds the project warm. Never fails.
void dbt_parse_prewarm(const std::atomic<bool>* stop, const std::string& database, const JsonValue& settings);

}  // namespace sorbel
