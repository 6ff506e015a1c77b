#pragma once
// The state one management console server shares between its request handlers, its background
// runs and its scheduler: built once by `serve`, alive until the process ends. Every part that
// changes while the server runs has a guard of its own.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "console/identity/access.h"
#include "console/identity/oidc_config.h"
#include "console/identity/oidc_discovery.h"
#include "console/identity/oidc_login_table.h"
#include "console/server/answer_budget.h"
#include "console/server/body_budget.h"
#include "console/server/delayed_answers.h"
#include "engine/base/json/value.h"
#include "engine/exec/engine_context.h"
#include "engine/orchestration/resource_pools.h"

namespace sorbel {

// A run that POST /api/run/async started.
struct AsyncRun {
  std::string pipeline_id;  // the pipeline file's stem
  std::string accepted_at;  // RFC 3339, UTC
  EngineContext run;        // shares the cancel flag with the running run
  std::optional<JsonValue> outcome;  // absent while the run is in progress
};

// A run a console launch has under way, whoever asked for it (the run routes, a schedule, a
// plan, a subscription): what the page shows of it, and the flag that stops it.
struct LiveRun {
  std::string pipeline_id;  // the run name
  std::string trigger;
  std::string started_at;   // RFC 3339, UTC: when the launch took it on
  bool running = false;     // false while it is prepared or waits for a pool slot
  std::shared_ptr<std::atomic<bool>> cancel;
};

// What the pipeline list said lately, so that a page that holds one of these answers is sent
// only the rows that changed since: each answer's tag with the tag of each of its rows.
struct PipelineListSnapshot {
  std::string tag;
  std::map<std::string, std::string> row_tags;  // pipeline file -> tag of its row
};
inline constexpr std::size_t kPipelineListSnapshots = 16;

// Finished entries kept in `async_runs`; older finished ones are dropped first.
inline constexpr std::size_t kMaxFinishedAsyncRuns = 200;

struct ConsoleServerState {
  std::filesystem::path workspace;       // absolute, canonical
  std::filesystem::path duckdb_program;
  std::unique_ptr<ConsoleAccess> access;
  std::string bind_host;                 // the --host text; the origin check compares with it
  bool open = false;                     // AccessMode::Open at start
  std::chrono::nanoseconds tick_interval = std::chrono::seconds(15);
  std::atomic<std::int64_t> last_tick_ms{0};  // Unix ms of the scheduler's last tick
  std::unique_ptr<PoolTable> pools;
  Locked<std::set<std::string>> running_pipelines;
  Locked<std::map<std::string, AsyncRun>> async_runs;
  // Every launch from the moment it holds its run lock until it returns, by run id.
  Locked<std::map<std::string, LiveRun>> live_runs;
  // The last answers of GET /api/pipelines, newest last.
  Locked<std::vector<PipelineListSnapshot>> pipeline_snapshots;
  // OpenID Connect sign-in: the configuration read at start (none: no OIDC login), the
  // provider's discovered endpoints, and the logins started and not yet finished.
  std::optional<OidcConfig> oidc;
  OidcEndpointCache oidc_endpoints;
  OidcLoginTable oidc_logins;
  // What the bodies of the requests in progress may hold together, and their answers.
  RequestBodyBudget body_budget;
  RequestBodyBudget answer_budget{kAnswerBudgetBytes};
  // Refusals written later, without a thread (a flood of wrong tokens slowed down).
  DelayedAnswers delayed_answers;
};

}  // namespace sorbel
