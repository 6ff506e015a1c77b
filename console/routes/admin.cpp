/*
 * Turns administrators' JSON requests into changes of console accounts and API keys. The two
 * issuing routes check the role and the name first, then need the credential store in
 * `state.access`, and answer with the new secret. The two removing routes go to the store directly
 * with the label they were sent. Errors from the store calls pass through one shared helper that
 * picks the HTTP status, so the routes differ only in the status they use for a store failure.
 */
#include "console/routes/admin.h"

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "console/identity/account_changes.h"
#include "console/identity/tokens.h"
#include "console/routes/json_body.h"
#include "engine/base/text.h"

namespace sorbel {
namespace {

constexpr std::string_view kAdminRoleText = "role must be viewer, operator or admin";

// The body's `role` (viewer when absent), compared after trimming in any letter case.
std::optional<ConsoleRole> admin_body_role(const Json& body) {
  auto text = body_member_text(body, "role");
  if (!text) return ConsoleRole::Viewer;
  // An empty result means a role was given but not recognised, which the callers answer with 400.
  // An absent role never gets here, so it cannot be mistaken for a wrong one.
  return parse_console_role(*text);
}

// Conflicts and unknown names have fixed statuses; a store failure leaves the switch and takes the
// caller's `store_status`. The issuing routes pass 400 and the removing ones 500, so the same
// failed write is reported differently by route.
ConsoleResponse admin_change_refused(const AccountChangeError& error, std::string_view store_status) {
  switch (error.fault) {
    case AccountChangeFault::LastAdmin: return answer_json_error("409 Conflict", error.message);
    case AccountChangeFault::NotFound: return answer_json_error("404 Not Found", error.message);
    case AccountChangeFault::StoreFailed: break;
  }
  return answer_json_error(std::string(store_status), error.message);
}

ConsoleResponse admin_store_missing(std::string_view status) {
  return answer_json_error(std::string(status), "credential store busy");
}

}  // namespace

ConsoleResponse add_account_route(const ConsoleRequest& request, ConsoleServerState& state) {
  const Json body = write_route_body(request.body);
  const std::string label = body_member_text(body, "label").value_or("");
  auto role = admin_body_role(body);
  if (!role) return answer_json_error("400 Bad Request", kAdminRoleText);
  const std::string trimmed(trim_view(label));
  if (trimmed.empty()) return answer_json_error("400 Bad Request", "an account needs a name");
  // Checked after the role and the name, so a faulty request gets its specific message even when
  // there is no store. The pointer must be tested before it is dereferenced in the next step.
  if (!state.access) return admin_store_missing("400 Bad Request");
  auto token = issue_console_account(*state.access, trimmed, *role);
  if (!token) return admin_change_refused(token.error(), "400 Bad Request");
  Json answer = Json::object();
  answer["label"] = label;
  answer["role"] = console_role_name(*role);
  answer["token"] = *token;
  return answer_json(answer);
}

ConsoleResponse remove_account_route(const ConsoleRequest& request, ConsoleServerState& state) {
  const Json body = write_route_body(request.body);
  const std::string label = body_member_text(body, "label").value_or("");
  if (!state.access) return admin_store_missing("500 Internal Server Error");
  if (auto removed = remove_console_account(*state.access, label); !removed)
    return admin_change_refused(removed.error(), "500 Internal Server Error");
  Json answer = Json::object();
  answer["removed"] = label;
  return answer_json(answer);
}

ConsoleResponse add_api_key_route(const ConsoleRequest& request, ConsoleServerState& state) {
  const Json body = write_route_body(request.body);
  const std::string label = body_member_text(body, "label").value_or("");
  auto role = admin_body_role(body);
  if (!role) return answer_json_error("400 Bad Request", kAdminRoleText);
  const std::string trimmed(trim_view(label));
  if (trimmed.empty())
    return answer_json_error("400 Bad Request", "a key needs a name, so it can be recognised later");
  if (!state.access) return admin_store_missing("400 Bad Request");
  // The current time is passed in together with the requested `expiresDays`, so the issuing
  // function gets both values it needs to work out an expiry.
  auto key = issue_console_api_key(*state.access, trimmed, *role, body_member_integer(body, "expiresDays"),
                                   unix_now());
  if (!key) return admin_change_refused(key.error(), "400 Bad Request");
  Json answer = Json::object();
  answer["label"] = label;
  answer["role"] = console_role_name(*role);
  answer["key"] = *key;
  return answer_json(answer);
}

ConsoleResponse revoke_api_key_route(const ConsoleRequest& request, ConsoleServerState& state) {
  const Json body = write_route_body(request.body);
  const std::string label = body_member_text(body, "label").value_or("");
  if (!state.access) return admin_store_missing("500 Internal Server Error");
  auto revoked = revoke_console_api_keys(*state.access, label);
  // This tests whether the call failed, not how many keys it revoked: a returned count of 0 is
  // still a success and is answered with "count": 0.
  if (!revoked) return admin_change_refused(revoked.error(), "500 Internal Server Error");
  Json answer = Json::object();
  answer["revoked"] = label;
  answer["count"] = *revoked;
  return answer_json(answer);
}

}  // namespace sorbel
