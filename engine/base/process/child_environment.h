#pragma once
// The environment every child process gets: this process's own, without the engine's secrets,
// plus what the caller hands the child by name. run_child (engine/base/process/child_process.h) builds
// each child's environment here, so no child of the engine can see a secret it was not given.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sorbel {

// The variables through which the engine itself holds secrets: the pass phrase of bundle
// secrets, the console's sign-in token, the stand-in name of context secrets, and the LanceDB
// key meant for the LanceDB helper alone. A code step, a plug-in or DuckDB that saw them could
// write them into its output.
std::span<const std::string_view> engine_secret_variables();

// Whether `name` is one of engine_secret_variables (exact, case-sensitive, as the environment is).
bool is_engine_secret_variable(std::string_view name);

// The name part of a "NAME=value" entry (the whole entry when it has no "=").
std::string_view environment_entry_name(std::string_view entry);

// A child's environment as "NAME=value" entries: unless `clear`, this process's environment
// without the engine's secrets; then every entry of `set`, each replacing an entry of the same
// name (a later entry of `set` wins over an earlier one). Entries of `set` pass as given, secret
// names included: that is how a caller hands one child the one secret it needs. Reads the
// environment as it is now; thread-safe as long as nothing changes it concurrently.
std::vector<std::string> child_environment(std::span<const std::string> set, bool clear = false);

// Gives every later child started from exactly `program` (the path as the caller passes it to
// run_child) HOME=`home`, while this process and its other children keep their own: a
// self-contained build's DuckDB finds the extensions packed for it under <home>/.duckdb. An
// empty `program` removes the setting. Thread-safe.
void set_program_home(const std::filesystem::path& program, const std::filesystem::path& home);

// "HOME=<home>" when set_program_home named `program`, else nothing. A child spec's own HOME
// entry, placed after it, still wins.
std::optional<std::string> program_home_entry(const std::filesystem::path& program);

// This process's values of the engine's secrets, as "NAME=value" entries (those that are set), for
// the rare child that is the engine itself again (the runner running a pipeline, the MCP server)
// and so needs them in the same variables.
std::vector<std::string> engine_secret_environment();

}  // namespace sorbel
