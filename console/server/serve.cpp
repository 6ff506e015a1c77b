/*
 * Takes the `serve` command from its parsed options to a running console and back out again.
 * prepare_console_server settles the workspace, environment, credential and configuration and
 * returns the shared state; serve_console_until_stopped then listens with it and winds down the
 * runs. Failures before listening come back as texts, with no exception needed to report them.
 * Environment variables carry the workspace, log folder, DuckDB program and memory limit, so they
 * are set before the steps that follow.
 */
#include "console/server/serve.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "console/identity/oidc_config.h"
#include "console/routes/runs.h"
#include "console/server/connections.h"
#include "engine/base/process/stop_signals.h"
#include "engine/base/files/file_text.h"
#include "engine/base/text.h"
#include "engine/context/process_env.h"
#include "engine/maintenance/startup_reconciliation.h"
#include "engine/orchestration/resource_pools.h"
#include "engine/orchestration/schedules/panel_schedules.h"

namespace sorbel {

namespace {

// Upper bound for reading settings.json: 1u << 20 is 1,048,576 bytes, or 1 MiB.
constexpr std::size_t kServeSettingsMaxBytes = 1u << 20;

// A system clock set before 1970 gives 0 instead of a negative time.
std::int64_t serve_unix_millis_now() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  return ms < 0 ? 0 : ms;
}

}  // namespace

std::uint64_t resolve_tick_interval_seconds(std::optional<std::uint64_t> flag,
                                            const std::optional<std::string>& env_value) {
  // A flag that is present decides alone, even at 0: flag 0 with the variable at "30" gives 15,
  // and flag 5 gives 5.
  if (flag) return *flag != 0 ? *flag : kDefaultTickIntervalSeconds;
  if (env_value) {
    // Text that does not parse, and "0", fall through to the default.
    if (auto n = parse_unsigned_decimal(*env_value); n && *n != 0) return *n;
  }
  return kDefaultTickIntervalSeconds;
}

void apply_settings_memory_limit(const std::filesystem::path& workspace) {
  // A value already in the environment wins over the settings file, which is then not even read;
  // an empty variable counts as unset.
  if (auto current = get_env_var("SORBEL_MEMORY_LIMIT"); current && !current->empty()) return;
  auto text = read_utf8_text_file(workspace / ".sorbel" / "settings.json", kServeSettingsMaxBytes);
  if (!text) return;
  // With exceptions turned off, malformed JSON comes back as a discarded value, which the next
  // line treats like a missing setting.
  Json settings = Json::parse(*text, nullptr, false);
  if (settings.is_discarded() || !settings.is_object()) return;
  auto it = settings.find("memory_limit_mb");
  // 4096 becomes "4096MB", while -1, 4096.5 and the string "4096" leave the variable alone.
  if (it == settings.end() || !it->is_number_unsigned()) return;
  std::uint64_t mb = it->get<std::uint64_t>();
  if (mb == 0) return;
  set_env_var("SORBEL_MEMORY_LIMIT", fmt::format("{}MB", mb));
}

std::filesystem::path server_canonical_workspace(const std::filesystem::path& given) {
  // The error_code overload keeps a folder that does not exist from throwing here.
  std::error_code ec;
  auto canonical = std::filesystem::canonical(given, ec);
  return ec ? given : canonical;
}

std::expected<std::unique_ptr<ConsoleAccess>, std::string> prepare_server_workspace(
    const std::filesystem::path& workspace, const std::filesystem::path& duckdb, std::string_view host,
    const std::optional<std::string>& token_flag, SetupPage setup_page) {
  set_env_var("SORBEL_DUCKDB_BIN", duckdb.string());
  set_workspace_env(workspace.string());
  set_log_dir_env((workspace / "logs").string());
  apply_settings_memory_limit(workspace);

  // Runs before the credential is checked, so a start that is then refused for its token has
  // already repaired the records.
  reconcile_workspace_on_start(workspace);

  // The variable is consulted only when no flag was given, so a blank --token is not replaced by
  // the variable's value.
  std::optional<std::string> token_env = token_flag ? std::nullopt : get_env_var("SORBEL_CONSOLE_TOKEN");
  auto credential = require_nonempty_credential(token_flag, std::move(token_env));
  if (!credential) return std::unexpected(credential.error());
  return prepare_console_access(workspace, host, std::move(*credential), setup_page);
}

std::expected<PreparedConsoleServer, std::string> prepare_console_server(const ServeOptions& options) {
  const std::uint64_t tick_seconds =
      resolve_tick_interval_seconds(options.tick_interval, get_env_var("SORBEL_TICK_INTERVAL"));
  const std::filesystem::path workspace = server_canonical_workspace(options.workspace);

  auto duckdb = resolve_duckdb_bin(options.duckdb);
  if (!duckdb) return std::unexpected(duckdb.error());
  auto access = prepare_server_workspace(workspace, *duckdb, options.host, options.token, SetupPage::Offered);
  if (!access) return std::unexpected(access.error());

  auto pools = std::make_unique<PoolTable>(build_pool_table(load_resource_pools(workspace)));

  // An oidc.json that is present but wrong stops the start: a console that silently dropped
  // its single sign-on would leave its users locked out without saying why.
  auto oidc = load_oidc_config(workspace);
  if (!oidc) return std::unexpected(oidc.error());

  auto state = std::make_shared<ConsoleServerState>();
  state->workspace = workspace;
  state->duckdb_program = *duckdb;
  // Must be read before the next line moves the access object out.
  state->open = (*access)->open;
  state->access = std::move(*access);
  state->bind_host = options.host;
  state->tick_interval = std::chrono::seconds(tick_seconds);
  // Seeded with the present, since the field's initial 0 would read as a last tick in 1970.
  state->last_tick_ms.store(serve_unix_millis_now());
  state->pools = std::move(pools);
  state->oidc = std::move(*oidc);

  // Placed after the last step that can refuse the start with an error, so a refused start imports
  // nothing.
  import_panel_schedules(workspace);

  PreparedConsoleServer prepared;
  prepared.open = state->open;
  prepared.state = std::move(state);
  prepared.listen_address = fmt::format("{}:{}", options.host, options.port);
  return prepared;
}

std::expected<void, std::string> serve_console_until_stopped(const PreparedConsoleServer& prepared) {
  // Shared, because both the signal handling and the server's stop hook use the flag.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // A failed installation is a warning, not an error: the console still serves, but without a
  // graceful stop.
  if (auto installed = install_stop_signals(stop, "sorbel-runner: stopping: cancelling runs in progress"); !installed)
    fmt::print(stderr, "sorbel-runner: could not install a stop handler ({}); a signal ends the console at once\n",
               installed.error());
  ConsoleServerHooks hooks;
  hooks.stop_requested = [stop] { return stop->load(); };
  auto served = start_console_server(prepared.listen_address, prepared.state->workspace,
                                     prepared.state->duckdb_program, prepared.state, prepared.open, std::move(hooks));
  // When the server ends with an error, the function returns it at once and does not go through
  // the cancelling below.
  if (!served) return served;
  // Running out of the grace period is only reported; the stop still counts as a success.
  if (!cancel_console_runs_and_wait(*prepared.state, kConsoleStopGrace))
    fmt::print(stderr, "sorbel-runner: runs still in progress after {} s; they will read as interrupted\n",
               kConsoleStopGrace.count());
  return {};
}

}  // namespace sorbel
