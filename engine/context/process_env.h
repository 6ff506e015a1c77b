#pragma once
// Process-level set-up shared by every command that runs pipelines or starts DuckDB: finding
// the DuckDB program and publishing the workspace and log folder to the engine and to child
// processes through the environment.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace sorbel {

// The DuckDB program: the `--duckdb` path when given (it must exist, and never falls back);
// else SORBEL_DUCKDB_BIN when it names an existing path; else `duckdb` beside the running
// program; else the bare name "duckdb", left to the PATH search when it is started.
// Error: "--duckdb path does not exist: {}".
std::expected<std::filesystem::path, std::string> resolve_duckdb_bin(
    const std::optional<std::filesystem::path>& explicit_path);

// The same rules with the environment value and the runner's folder given, so that they can
// be checked without changing the process. `env_value` is SORBEL_DUCKDB_BIN (absent when unset),
// `exe_dir` the folder of the running program (absent when it cannot be determined).
std::expected<std::filesystem::path, std::string> resolve_duckdb_bin_from(
    const std::optional<std::filesystem::path>& explicit_path,
    const std::optional<std::string>& env_value,
    const std::optional<std::filesystem::path>& exe_dir);

// The path of the running program file (/proc/self/exe), or the system's error text.
std::expected<std::filesystem::path, std::string> current_exe_path();

// Sets one variable for the whole process (nothing when it already holds that value); children
// started afterwards inherit it. A refusal by the system gives "cannot set NAME: reason", never
// the value (it may be a secret). Servers use this form: one refusal fails one call or run.
std::expected<void, std::string> try_set_env_var(std::string_view name, std::string_view value);
// The same for one-shot programs: a refusal stops the program with that message.
void set_env_var(std::string_view name, std::string_view value);
// SORBEL_WORKSPACE and SORBEL_LOG_DIR for one run, the first refusal as try_set_env_var gives it.
std::expected<void, std::string> try_set_run_folders_env(std::string_view workspace,
                                                         std::string_view log_dir);
// SORBEL_WORKSPACE := workspace, exactly as written.
void set_workspace_env(std::string_view workspace);
// SORBEL_LOG_DIR := log folder, exactly as written.
void set_log_dir_env(std::string_view log_dir);
// Removes one variable from the whole process (nothing when it is not set).
void unset_env_var(std::string_view name);

// The value of an environment variable, absent when unset.
std::optional<std::string> get_env_var(const char* name);

}  // namespace sorbel
