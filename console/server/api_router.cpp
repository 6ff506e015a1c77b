/*
 * Maps an admitted request to its handler through one constant table and returns the handler's
 * answer. Handlers come in two shapes, with and without the caller's identity, and the dispatch
 * loop calls whichever the matching entry holds. Answers to GET then pass through the tagging
 * step, which can replace a body the client already has with a short notice. The table is never
 * written, so connection threads share it without a lock; what changes lives in the server state.
 */
#include "console/server/api_router.h"

#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "console/identity/tokens.h"
#include "console/page/index.h"
#include "console/routes/admin.h"
#include "console/routes/runs.h"
#include "console/routes/saved_state.h"
#include "console/routes/schedules_and_plans.h"
#include "console/routes/workspace.h"
#include "console/views/admin.h"
#include "console/views/audit.h"
#include "console/views/metrics.h"
#include "console/views/orchestration.h"
#include "console/views/pipelines.h"
#include "console/views/runs.h"
#include "engine/base/sha256.h"
#include "engine/base/text.h"
#include "engine/records/forms/identity_forms.h"

namespace sorbel {

namespace {

using ConsoleViewFn = ConsoleResponse (*)(const ConsoleRequest&, ConsoleServerState&);
using ConsoleIdentityViewFn = ConsoleResponse (*)(const ConsoleRequest&, ConsoleServerState&,
                                                  const ConsoleIdentity&);

// One route of the authorised API: a handler with or without the caller's identity.
struct ConsoleApiRoute {
  // Both views point at string literals in the table below, so they stay valid for the life of the
  // program.
  std::string_view method;
  std::string_view path;
  // Each constructor sets one of the two pointers and leaves the other null. The dispatcher tests
  // this one and otherwise calls the other unchecked, so an entry must never have both null.
  ConsoleViewFn view = nullptr;
  ConsoleIdentityViewFn identity_view = nullptr;

  // The handler's signature picks the constructor, so table lines look alike for both shapes and a
  // handler of another signature does not compile.
  constexpr ConsoleApiRoute(std::string_view m, std::string_view p, ConsoleViewFn v)
      : method(m), path(p), view(v) {}
  constexpr ConsoleApiRoute(std::string_view m, std::string_view p, ConsoleIdentityViewFn v)
      : method(m), path(p), identity_view(v) {}
};

ConsoleResponse console_api_sign_out(const ConsoleRequest& request, ConsoleServerState& state) {
  return sign_out_console_session(request, state);
}

// Adapts console_whoami, which takes no request, to the signature the table holds.
ConsoleResponse console_api_whoami(const ConsoleRequest&, ConsoleServerState& state,
                                   const ConsoleIdentity& identity) {
  return console_whoami(state, identity);
}

// Compared top to bottom; sign-out and whoami first, then GET, POST and DELETE in the order the
// console's API documents. Every comparison is exact, so the order never changes which route
// answers.
constexpr ConsoleApiRoute kConsoleApiRoutes[] = {
    {"DELETE", "/api/session", console_api_sign_out},
    {"GET", "/api/whoami", console_api_whoami},

    {"GET", "/", console_page_view},
    {"GET", "/index.html", console_page_view},
    {"GET", "/metrics", metrics_view},
    {"GET", "/api/summary", summary_view},
    {"GET", "/api/pipelines", pipelines_view},
    {"GET", "/api/pipeline", pipeline_document_view},
    {"GET", "/api/runs", runs_view},
    {"GET", "/api/backfills", backfills_view},
    {"GET", "/api/log", log_view},
    {"GET", "/api/catalog", catalog_view_route},
    {"GET", "/api/batches", batches_view},
    {"GET", "/api/batch", batch_view},
    {"GET", "/api/watermarks", watermarks_view},
    {"GET", "/api/audit", audit_view},
    {"GET", "/api/schedules", schedules_view},
    {"GET", "/api/plans", plans_view},
    {"GET", "/api/admin/users", admin_users_view},
    {"GET", "/api/admin/keys", admin_keys_view},
    {"GET", "/api/params", pipeline_params_view},
    {"GET", "/api/run/status", run_status_view},

    // The routes that change the workspace or the credential store.
    {"POST", "/api/backfills", backfill_action_route},
    {"POST", "/api/batch/redrive", redrive_batch_route},
    {"POST", "/api/watermarks", set_watermark_route},
    {"POST", "/api/catalog", rebuild_catalog_route},
    {"POST", "/api/schedules", schedule_write_route},
    {"POST", "/api/plans", plan_write_route},
    {"POST", "/api/plans/run", plan_run_route},
    {"POST", "/api/admin/users", add_account_route},
    {"POST", "/api/admin/keys", add_api_key_route},
    {"POST", "/api/admin/keys/revoke", revoke_api_key_route},
    {"POST", "/api/deploy", deploy_pipeline_route},
    {"POST", "/api/run", run_pipeline_route},
    {"POST", "/api/run/async", start_async_run_route},

    {"DELETE", "/api/watermarks", clear_watermark_route},
    {"DELETE", "/api/plans", plan_remove_route},
    {"DELETE", "/api/admin/users", remove_account_route},
    {"DELETE", "/api/run", cancel_async_run_route},
};

}  // namespace

// With no access store in the state there is no session to close, and the answer is still ok.
ConsoleResponse sign_out_console_session(const ConsoleRequest& request, ConsoleServerState& state) {
  // The answer is the same whether or not a session was found, so a caller learns nothing
  // about other sessions from it.
  if (state.access) close_browser_session(*state.access, presented_credentials(request));
  Json ok = Json::object();
  ok["ok"] = true;
  return answer_json(ok);
}

// The label and role describe the caller, while "open" is a property of the whole server.
ConsoleResponse console_whoami(const ConsoleServerState& state, const ConsoleIdentity& identity) {
  Json body = Json::object();
  body["label"] = identity.label;
  body["role"] = console_role_name(identity.role);
  body["open"] = state.open;
  return answer_json(body);
}

ConsoleResponse handle_console_api(const ConsoleRequest& request, ConsoleServerState& state,
                                   const ConsoleIdentity& identity) {
  for (const ConsoleApiRoute& route : kConsoleApiRoutes) {
    // Both parts must match, so a known path with another method, such as PUT /api/plans, passes
    // every entry and ends in the 404 below. HEAD finds the GET entries because the connection
    // code has already rewritten its method.
    if (route.method != request.method || route.path != request.path) continue;
    ConsoleResponse response = route.view ? route.view(request, state) : route.identity_view(request, state, identity);
    // The handler has done its full work by now: an unchanged answer saves bytes on the wire, not
    // the cost of building the view.
    if (request.method == "GET") tag_console_answer(request, response);
    return response;
  }
  return answer_json_error("404 Not Found", "not found");
}

// The method is not checked here, so a caller has to keep this to GET answers.
void tag_console_answer(const ConsoleRequest& request, ConsoleResponse& response) {
  // Both compares are exact; errors, pages and other content types leave without a tag.
  if (response.status != "200 OK" || response.content_type != "application/json") return;
  // A view that tags its own answers (the pipeline list, which sends what changed) keeps them.
  for (const std::string& line : response.headers)
    if (line.starts_with("X-Console-Tag:")) return;
  // Taken before the body can be replaced, so the tag names the full content even on an unchanged
  // answer, and the client can send the same one next time. It is the first 32 hex digits, 128
  // bits of the hash.
  const std::string tag = sha256_hex(response.body).substr(0, 32);
  response.headers.push_back("X-Console-Tag: " + tag);
  // The status stays 200 OK, so a client has to look for "unchanged" in the body. If the data
  // differs from what "known" was made of, the tags differ and the whole body goes out.
  if (auto known = request.query.find("known"); known != request.query.end() && known->second == tag)
    response.body = R"({"unchanged":true})";
}

}  // namespace sorbel
