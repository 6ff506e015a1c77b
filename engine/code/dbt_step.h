#pragma once
// The xf.dbt step: prepares a dbt project and its profile, runs dbt as a child process and
// lands its results or the table of one model.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json_value.h"
#include "engine/error.h"
#include "engine/exec/loop_native.h"
#include "engine/plan/dbt_compiler.h"

namespace sorbel {

struct DbtInvocation {
  std::filesystem::path project_dir;  // also dbt's working folder
  std::string database_path;          // the DuckDB file named in the profile
  std::string executable;
  std::vector<std::string> args;      // after the dbt subcommand
};

struct DbtProcessOutput {
  std::string stdout_text;
  int exit_code = 0;
  std::string stderr_text;
};

// This user's private folder for dbt projects and profiles under the system's temporary folder:
// created 0700, and refused when it is a link, not a folder, someone else's, or open to others.
Result<std::filesystem::path> dbt_private_folder();

// Leaves the file alone when it already holds exactly `bytes`; otherwise replaces it through a
// temporary file and a rename.
Result<void> write_file_if_changed(const std::filesystem::path& path, std::string_view bytes);

// The profiles.yml text: `profile` as the top key, the database path as a double-quoted YAML
// string ('"' and '\' escaped), the schema.
std::string dbt_profiles_yml(std::string_view profile, std::string_view database, std::string_view schema);

// Writes the inline project (when there is no project folder) and the profile, and chooses the
// executable and the arguments.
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
