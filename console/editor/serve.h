#pragma once
// Start-up of the `web` command below its flag parsing: the workspace and DuckDB program settled
// and published to the environment, the workspace's records repaired, the access mode decided
// and the editor's shared state built, then the listener bound, the start-up lines printed and
// every connection served on a thread of its own (a capped number at once).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "console/editor/state.h"

namespace sorbel {

struct WebOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 8090;
  std::filesystem::path workspace = ".";
  std::optional<std::filesystem::path> duckdb;
  std::optional<std::filesystem::path> dist;  // required
  std::optional<std::string> token;
};

struct PreparedWebEditor {
  std::shared_ptr<WebEditorState> state;
  std::string listen_address;  // "{host}:{port}", the host as given
  bool open = false;
};

// Everything `web` does before it listens, in order: --dist required ("web mode needs --dist
// <frontend dist dir>"), the canonical workspace (as given when that fails), the DuckDB
// program, the canonical --dist folder ("--dist {folder}: {reason}"), SORBEL_DUCKDB_BIN /
// SORBEL_WORKSPACE / SORBEL_LOG_DIR, the memory limit, the start-up reconciliation of run
// records, the credential (--token, else SORBEL_CONSOLE_TOKEN; blank refused), the access mode
// and the resource pools. Errors are the texts the command prints after "sorbel-runner: ".
std::expected<PreparedWebEditor, std::string> prepare_web_editor(const WebOptions& options);

// The line about schedules the editor prints at start (it runs none): a warning when the
// store cannot be read or holds enabled schedules, else a note; with its line feed.
std::string web_schedule_notice(const std::filesystem::path& workspace);

struct WebEditorHooks {
  // Polled between connections; true ends serving (tests). Unset: serve until the process ends.
  std::function<bool()> stop_requested;
};

// Binds the listen address, prints the start-up lines and the schedule notice on standard
// error and serves until stopped. Errors: "bind {address}: {reason}", printed nothing before
// it; "accept error: {reason}" when accepting fails for good.
std::expected<void, std::string> start_web_editor_server(const PreparedWebEditor& prepared,
                                                         WebEditorHooks hooks = {});

}  // namespace sorbel
