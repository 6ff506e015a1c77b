/*
 * Prepares the web editor's shared state, then binds the listener and serves connections until
 * told to stop. Preparation settles the paths first, since the access mode, the resource pools and
 * the state are all built from the settled workspace and DuckDB program. Starting takes that
 * prepared result, prints its banner only once the bind has succeeded, and hands the same state to
 * every connection. A failure in preparation or binding ends start-up with a text, while a failure
 * in accepting is logged and retried.
 */
#include "console/editor/serve.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "console/editor/connection.h"
#include "console/editor/limits.h"
#include "console/identity/access.h"
#include "console/server/serve.h"
#include "engine/context/http/server.h"
#include "engine/context/process_env.h"
#include "engine/orchestration/resource_pools.h"
#include "engine/orchestration/schedules/schedule_store.h"

namespace sorbel {

std::expected<PreparedWebEditor, std::string> prepare_web_editor(const WebOptions& options) {
  if (!options.dist) return std::unexpected(std::string("web mode needs --dist <frontend dist dir>"));
  const std::filesystem::path workspace = server_canonical_workspace(options.workspace);

  auto duckdb = resolve_duckdb_bin(options.duckdb);
  if (!duckdb) return std::unexpected(duckdb.error());

  std::error_code ec;
  // Resolving the path fails if the folder does not exist, so a mistyped --dist is reported at
  // start. The static file code also relies on this resolved form when it tests whether a
  // requested file lies inside the folder.
  auto dist = std::filesystem::canonical(*options.dist, ec);
  if (ec) return std::unexpected(fmt::format("--dist {}: {}", options.dist->string(), ec.message()));
  // A file given as the front end would answer every path with 404; say so at start instead.
  if (!std::filesystem::is_directory(dist, ec))
    return std::unexpected(fmt::format("--dist {}: {}", options.dist->string(),
                                       std::make_error_code(std::errc::not_a_directory).message()));

  auto access = prepare_server_workspace(workspace, *duckdb, options.host, options.token, SetupPage::Absent);
  if (!access) return std::unexpected(access.error());

  auto state = std::make_shared<WebEditorState>();
  state->workspace = workspace;
  state->duckdb_program = *duckdb;
  state->dist = dist;
  state->listen_host = options.host;
  // The flag has to be read before the next line moves the access object into the state, since
  // *access holds a null pointer afterwards.
  const bool open = (*access)->open;
  state->access = std::move(*access);
  state->pools = std::make_unique<PoolTable>(build_pool_table(load_resource_pools(workspace)));

  PreparedWebEditor prepared;
  prepared.state = std::move(state);
  prepared.open = open;
  prepared.listen_address = fmt::format("{}:{}", options.host, options.port);
  return prepared;
}

// An unreadable store gives a warning and not an error, because the editor can serve without it.
// With three schedules of which two are enabled, the text speaks of 2; with none enabled, only the
// plain note is returned.
std::string web_schedule_notice(const std::filesystem::path& workspace) {
  auto schedules = load_schedules(workspace);
  if (!schedules)
    return fmt::format(
        "sorbel-runner: WARNING: the schedule store could not be read ({}). Whatever is in it will not run here "
        "either; the editor does not run schedules.\n",
        schedules.error());
  std::size_t enabled = 0;
  for (const auto& schedule : *schedules)
    if (schedule.enabled) ++enabled;
  if (enabled > 0)
    return fmt::format(
        "sorbel-runner: WARNING: {} enabled schedule(s) in this workspace will NOT run. The editor does not run the "
        "scheduler. Restart with `sorbel-runner serve` to run them on a cron.\n",
        enabled);
  return "sorbel-runner: note: the editor does not run schedules; `sorbel-runner serve` does\n";
}

std::expected<void, std::string> start_web_editor_server(const PreparedWebEditor& prepared, WebEditorHooks hooks) {
  const std::string& address = prepared.listen_address;
  auto listener = tcp_listener_bind(address);
  if (!listener) {
    std::string reason = listener.error();
    // Only this exact reason is reworded; any other goes into the bind error unchanged.
    if (reason == "could not resolve to any addresses") reason = "could not resolve to any address";
    return std::unexpected(fmt::format("bind {}: {}", address, reason));
  }
  const WebEditorState& state = *prepared.state;
  std::string banner = fmt::format("sorbel-runner: web editor on http://{}\n", address);
  banner += fmt::format("sorbel-runner: workspace {}\n", state.workspace.string());
  banner += fmt::format("sorbel-runner: serving {}\n", state.dist.string());
  banner += prepared.open ? "sorbel-runner: no token set; reachable only from this machine\n"
                          : "sorbel-runner: sign-in required\n";
  banner += web_schedule_notice(state.workspace);
  // The lines are collected into one string and written with a single call, then flushed, so that
  // the banner comes out together before the first connection is served.
  std::fputs(banner.c_str(), stderr);
  std::fflush(stderr);

  HttpServeOptions options = web_editor_serve_options();
  // The default makes the callback callable in every case; the loop below calls it directly after
  // a failed accept, and calling an empty std::function would throw.
  options.stop_requested = hooks.stop_requested ? hooks.stop_requested : [] { return false; };
  // The handler captures this pointer by value, so the state lives at least as long as the handler
  // does and does not depend on the caller's prepared object.
  std::shared_ptr<WebEditorState> shared = prepared.state;
  for (;;) {
    // A normal return means serving was asked to stop and ends the function. An error goes round
    // the loop again with the same listener, so the address stays bound in between.
    auto served = serve_with_threads(*listener, options, [shared](HttpConnection& connection) {
      serve_web_connection(connection, *shared);
    });
    if (served) return {};
    // A failed accept (out of descriptors, say) is reported and serving goes on; the pause
    // keeps a lasting failure from filling the log in a tight loop.
    std::string reason = served.error();
    // The prefix is eight characters long: "accept: Too many open files" is logged as "accept
    // error: Too many open files", without saying accept twice.
    if (reason.starts_with("accept: ")) reason.erase(0, 8);
    std::fprintf(stderr, "sorbel-runner: accept error: %s\n", reason.c_str());
    std::fflush(stderr);
    // Asked before the pause, so that a stop request is honoured even while accepting keeps
    // failing, without waiting or starting another round.
    if (options.stop_requested()) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

}  // namespace sorbel
