#pragma once
// Start-up of the `serve` command below its flag parsing: the workspace and DuckDB program
// settled and published to the environment, the workspace's records repaired, the access mode
// decided and the shared state built, in that order, before anything listens.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "console/identity/access.h"
#include "console/server/state.h"

namespace sorbel {

inline constexpr std::uint64_t kDefaultTickIntervalSeconds = 15;

struct ServeOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 8080;
  std::filesystem::path workspace = ".";
  std::optional<std::filesystem::path> duckdb;
  std::optional<std::string> token;
  std::optional<std::uint64_t> tick_interval;  // --tick-interval as given
};

// The scheduler's tick in seconds: the flag when given and not 0 (the variable is then not
// read), else SORBEL_TICK_INTERVAL when it is an unsigned whole number other than 0, else 15.
std::uint64_t resolve_tick_interval_seconds(std::optional<std::uint64_t> flag,
                                            const std::optional<std::string>& env_value);

// Sets SORBEL_MEMORY_LIMIT to "{n}MB" from the "memory_limit_mb" of .sorbel/settings.json (a
// whole number above 0) unless the variable already holds a value. Prints nothing, never fails.
void apply_settings_memory_limit(const std::filesystem::path& workspace);

// What both servers (`serve`, `web`) do with their workspace before anything else: publish
// SORBEL_DUCKDB_BIN, SORBEL_WORKSPACE and SORBEL_LOG_DIR, apply the memory limit, repair the run
// records (`reconcile_workspace_on_start`), check the credential (--token, else
// SORBEL_CONSOLE_TOKEN; blank refused) and decide the access mode.
std::expected<std::unique_ptr<ConsoleAccess>, std::string> prepare_server_workspace(
    const std::filesystem::path& workspace, const std::filesystem::path& duckdb, std::string_view host,
    const std::optional<std::string>& token_flag, SetupPage setup_page);

// The workspace folder as a canonical path; as given when it cannot be made one.
std::filesystem::path server_canonical_workspace(const std::filesystem::path& given);

struct PreparedConsoleServer {
  std::shared_ptr<ConsoleServerState> state;
  std::string listen_address;  // "{host}:{port}", the host as given
  bool open = false;
};

// Everything `serve` does before it listens: canonical workspace (as given when that fails),
// the DuckDB program, SORBEL_DUCKDB_BIN / SORBEL_WORKSPACE / SORBEL_LOG_DIR, the memory limit,
// the start-up reconciliation of run records, the credential (--token, else
// SORBEL_CONSOLE_TOKEN; blank refused), the access mode, the resource pools, the OIDC
// configuration check, the state (last tick = now) and the panel schedule import. Errors are
// the texts the command prints after "sorbel-runner: ".
std::expected<PreparedConsoleServer, std::string> prepare_console_server(const ServeOptions& options);

// How long a stopping server waits for its runs to end once it has cancelled them.
inline constexpr std::chrono::seconds kConsoleStopGrace{30};

// Serves `prepared` (start_console_server) until SIGINT or SIGTERM, then stops gracefully:
// takes no new connection, finishes the requests in progress, cancels every background run and
// waits up to kConsoleStopGrace for each to record "cancelled", then returns. Prints
// "sorbel-runner: stopping: cancelling runs in progress" on the signal. A second signal ends
// the process at once.
std::expected<void, std::string> serve_console_until_stopped(const PreparedConsoleServer& prepared);

}  // namespace sorbel
