/*
 * Sorts each request into public, answered at once or admitted with an identity. Screening settles
 * the set-up mode, the origin, the public routes and the credentials from the head; the second
 * half then compares the caller's role with the route table and writes the audit entry. Both
 * halves look the action up in the same table, so the audited name and the required role come from
 * one row. authorize_console_request chains the two for a request that is already complete.
 */
#include "console/server/gate.h"

#include <fmt/format.h>

#include <array>
#include <memory>
#include <nlohmann/json.hpp>

#include "console/page/sign_in.h"
#include "console/server/request_origin.h"
#include "engine/base/json/text.h"

namespace sorbel {
namespace {

// The views point at string literals, so the table can be constexpr and owns no memory.
struct GateRouteRow {
  std::string_view method;
  std::string_view path;
  ConsoleAction action;
};

constexpr ConsoleRole kGateViewer = ConsoleRole::Viewer;
constexpr ConsoleRole kGateOperator = ConsoleRole::Operator;
constexpr ConsoleRole kGateAdmin = ConsoleRole::Admin;

// Matched exactly, method and path together. A new route needs a row here and a larger array size:
// too many rows do not compile, while too few leave empty ones at the end. A route without a row
// still resolves, but as "unknown" and for admins only.
constexpr std::array<GateRouteRow, 39> kGateRouteTable = {{
    {"GET", "/", {"console.open", kGateViewer}},
    {"GET", "/index.html", {"console.open", kGateViewer}},
    {"GET", "/api/summary", {"summary.read", kGateViewer}},
    {"GET", "/api/pipelines", {"pipelines.list", kGateViewer}},
    {"GET", "/api/pipeline", {"pipeline.read", kGateViewer}},
    {"GET", "/api/runs", {"runs.read", kGateViewer}},
    {"GET", "/api/log", {"log.read", kGateViewer}},
    {"GET", "/api/schedules", {"schedules.read", kGateViewer}},
    {"GET", "/api/catalog", {"catalog.read", kGateViewer}},
    {"GET", "/api/batches", {"batches.read", kGateViewer}},
    {"GET", "/api/batch", {"batch.read", kGateViewer}},
    {"GET", "/api/params", {"params.read", kGateViewer}},
    {"GET", "/api/whoami", {"session.whoami", kGateViewer}},
    {"GET", "/api/audit", {"audit.read", kGateAdmin}},
    {"GET", "/api/run/status", {"run.status", kGateViewer}},
    {"GET", "/api/plans", {"plans.read", kGateViewer}},
    {"GET", "/api/admin/users", {"admin.users.read", kGateAdmin}},
    {"GET", "/api/admin/keys", {"admin.keys.read", kGateAdmin}},
    {"GET", "/api/watermarks", {"watermarks.read", kGateViewer}},
    {"GET", "/api/backfills", {"backfills.read", kGateViewer}},
    {"GET", "/metrics", {"metrics.read", kGateViewer}},
    {"DELETE", "/api/session", {"session.sign_out", kGateViewer}},
    {"DELETE", "/api/run", {"pipeline.cancel", kGateOperator}},
    {"DELETE", "/api/plans", {"plan.remove", kGateOperator}},
    {"DELETE", "/api/admin/users", {"admin.users.remove", kGateAdmin}},
    {"DELETE", "/api/watermarks", {"watermark.clear", kGateOperator}},
    {"POST", "/api/run", {"pipeline.run", kGateOperator}},
    {"POST", "/api/run/async", {"pipeline.run", kGateOperator}},
    {"POST", "/api/schedules", {"schedule.write", kGateOperator}},
    {"POST", "/api/catalog", {"catalog.rebuild", kGateOperator}},
    {"POST", "/api/batch/redrive", {"batch.redrive", kGateOperator}},
    {"POST", "/api/deploy", {"pipeline.deploy", kGateAdmin}},
    {"POST", "/api/plans", {"plan.write", kGateOperator}},
    {"POST", "/api/plans/run", {"plan.run", kGateOperator}},
    {"POST", "/api/admin/users", {"admin.users.add", kGateAdmin}},
    {"POST", "/api/admin/keys", {"admin.keys.add", kGateAdmin}},
    {"POST", "/api/admin/keys/revoke", {"admin.keys.revoke", kGateAdmin}},
    {"POST", "/api/watermarks", {"watermark.write", kGateOperator}},
    {"POST", "/api/backfills", {"backfill.write", kGateOperator}},
}};

// The audit target a request names without its body: the query's "file", else its "id",
// else the path.
std::optional<std::string> gate_target_from_query(const ConsoleRequest& request) {
  if (auto it = request.query.find("file"); it != request.query.end()) return it->second;
  if (auto it = request.query.find("id"); it != request.query.end()) return it->second;
  return std::nullopt;
}

// The query wins over the body, also for writes. The body is parsed only for methods other than
// GET and only when the caller allows it; text that is not a JSON object falls back to the path.
std::string gate_audit_target(const ConsoleRequest& request, bool may_read_body) {
  if (auto from_query = gate_target_from_query(request)) return *from_query;
  if (may_read_body && request.method != "GET") {
    auto parsed = parse_json_text(request.body);
    if (parsed && parsed->is_object()) {
      const Json& body = *parsed;
      // The member is chosen by presence, not by type: {"file": 7, "id": "x"} picks "file", finds
      // no string there and yields the path, not "x".
      const char* deciding = body.contains("file") ? "file" : body.contains("id") ? "id" : nullptr;
      if (deciding && body[deciding].is_string()) return body[deciding].get<std::string>();
    }
  }
  return request.path;
}

void gate_audit(const ConsoleServerState& state, const ConsoleIdentity* identity,
                std::string_view action, std::string_view target, AuditOutcome outcome) {
  // The actor is a copy with its own lifetime, so the entry does not depend on the caller's
  // reference. It stays null for a request whose sender is not known.
  std::shared_ptr<const ConsoleIdentity> actor;
  if (identity) actor = std::make_shared<const ConsoleIdentity>(*identity);
  append_audit_entry(state.workspace, actor, action, target, outcome);
}

// Narrower than is_public_route: until the console is claimed, /readyz, sign-in and the OIDC pairs
// get the 503 like everything else.
bool gate_setup_route(std::string_view method, std::string_view path) {
  return (method == "GET" && (path == "/setup" || path == "/healthz")) ||
         (method == "POST" && path == "/api/setup/claim");
}

}  // namespace

// Keep this in step with handle_public_route, whose last branch treats whatever is left as a
// sign-in. A pair added here needs a branch of its own there.
bool is_public_route(std::string_view method, std::string_view path) {
  if (method == "POST") return path == "/api/session" || path == "/api/setup/claim";
  if (method == "GET")
    return path == "/healthz" || path == "/readyz" || path == "/setup" ||
           path == "/auth/oidc/login" || path == "/auth/oidc/callback";
  return false;
}

ConsoleAction console_action_of(std::string_view method, std::string_view path) {
  for (const GateRouteRow& row : kGateRouteTable)
    if (row.method == method && row.path == path) return row.action;
  // The strictest role is the fallback, so a pair forgotten in the table is closed to viewers and
  // operators instead of open to them.
  return ConsoleAction{"unknown", ConsoleRole::Admin};
}

GateOutcome screen_console_request_head(const ConsoleRequest& request, ConsoleServerState& state) {
  ConsoleAccess& access = *state.access;
  // The mode is settled first, so no credentials are checked while the console is still unclaimed.
  if (current_access_mode(access) == AccessMode::Unclaimed) {
    if (gate_setup_route(request.method, request.path)) {
      // The claim is a state-changing request like any other: only the setup page's own.
      if (auto refused = request_origin_refusal(request, state.bind_host)) return GateRespond{std::move(*refused)};
      return GatePublic{};
    }
    return GateRespond{answer_json_error(
        "503 Service Unavailable", "this server has not been set up yet. Open /setup to claim it")};
  }
  // Stands before the public test so that the public routes, sign-in among them, pass the origin
  // check too.
  if (auto refused = request_origin_refusal(request, state.bind_host)) return GateRespond{std::move(*refused)};
  if (is_public_route(request.method, request.path)) return GatePublic{};
  // Browsers ask for it on their own; the console has none, and the asking is no one's act.
  if ((request.method == "GET" || request.method == "HEAD") && request.path == "/favicon.ico")
    return GateRespond{answer_json_error("404 Not Found", "not found")};

  const ConsoleAction action = console_action_of(request.method, request.path);
  // Decides both the kind of session accepted and the form of a refusal. Only GET counts, so a
  // HEAD request for "/" is handled as an API call.
  const bool page = request.method == "GET" && (request.path == "/" || request.path == "/index.html");
  // The page holds nothing of the workspace and is loaded by navigation, where it cannot send
  // its session's secret; "?signin" asks for the sign-in page whoever asks.
  if (page && request.query.contains("signin"))
    return GateRespond{make_response("200 OK", "text/html; charset=utf-8", std::string(sign_in_page()))};
  CredentialVerdict verdict = check_request_credentials(access, request, page ? SessionUse::PageOnly : SessionUse::Api);
  // An answer here means the credential check has settled the request itself, as it does for a
  // throttled caller. It goes out unchanged, before the identity is looked at.
  if (verdict.answer) {
    gate_audit(state, nullptr, action.name, gate_target_from_query(request).value_or(request.path),
               AuditOutcome::Unauthenticated);
    return GateRespond{std::move(*verdict.answer)};
  }
  std::optional<ConsoleIdentity>& identity = verdict.identity;
  if (!identity) {
    // The body of an unauthenticated request is never read, so its target comes from the
    // query or the path.
    gate_audit(state, nullptr, action.name, gate_target_from_query(request).value_or(request.path),
               AuditOutcome::Unauthenticated);
    // A browser that navigates here gets the sign-in form under the 401 status; an API caller gets
    // the same status with a JSON error.
    if (page)
      return GateRespond{
          make_response("401 Unauthorized", "text/html; charset=utf-8", std::string(sign_in_page()))};
    return GateRespond{answer_json_error("401 Unauthorized", "sign in to use the console")};
  }
  // Nothing is audited on this path yet, because the role is still undecided;
  // authorize_authenticated_request records the result.
  return GateAuthorised{std::move(*identity)};
}

// Expects the identity that the head screening returned and does not check credentials again. The
// body must have been read by now, since the audit target may come from it.
GateOutcome authorize_authenticated_request(const ConsoleRequest& request, ConsoleServerState& state,
                                            const ConsoleIdentity& identity) {
  const ConsoleAction action = console_action_of(request.method, request.path);
  // Relies on ConsoleRole listing its values from least to most powerful. An operator passes for
  // POST /api/run, which needs operator, but is refused POST /api/deploy, which needs admin.
  if (identity.role < action.minimum_role) {
    gate_audit(state, &identity, action.name, gate_audit_target(request, true), AuditOutcome::Denied);
    // A required role other than admin is reported as operator. That is accurate as long as viewer
    // ranks lowest, since a viewer minimum then refuses nobody.
    return GateRespond{answer_json_error(
        "403 Forbidden",
        fmt::format("this needs the {} role; you have {}",
                    action.minimum_role == ConsoleRole::Admin ? "admin" : "operator",
                    console_role_name(identity.role)))};
  }
  // Admitted GETs leave no entry, while refused ones do. The entry is written before the handler
  // runs, so Allowed records the permission and not the success of the action.
  if (request.method != "GET")
    gate_audit(state, &identity, action.name, gate_audit_target(request, true), AuditOutcome::Allowed);
  return GateAuthorised{identity};
}

GateOutcome authorize_console_request(const ConsoleRequest& request, ConsoleServerState& state) {
  GateOutcome head = screen_console_request_head(request, state);
  // The pointer refers into head, which outlives the call below. Public and answered outcomes skip
  // this and are returned as they are.
  if (auto* admitted = std::get_if<GateAuthorised>(&head))
    return authorize_authenticated_request(request, state, admitted->identity);
  return head;
}

}  // namespace sorbel
