#include "console/views/admin.h"

#include <nlohmann/json.hpp>

namespace sorbel {
namespace {

const char* admin_key_state(const ApiKeyInfo& key, std::int64_t now) {
  if (key.revoked) return "revoked";
  if (key.expires_at && now >= *key.expires_at) return "expired";
  return "live";
}

Json admin_optional_time(const std::optional<std::int64_t>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

ConsoleResponse admin_users_view(const ConsoleRequest&, ConsoleServerState& state) {
  auto roles = list_account_roles(*state.access);
  if (!roles) return answer_json_error("500 Internal Server Error", roles.error());
  Json users = Json::array();
  for (const auto& [label, role] : *roles) {
    Json user = Json::object();
    user["label"] = label;
    user["role"] = console_role_name(role);
    users.push_back(std::move(user));
  }
  Json body = Json::object();
  body["users"] = std::move(users);
  return answer_json(body);
}

ConsoleResponse admin_keys_view(const ConsoleRequest&, ConsoleServerState& state) {
  ConsoleAccess& access = *state.access;
  std::expected<std::vector<ApiKeyInfo>, std::string> listed;
  {
    std::lock_guard lock(access.store_mu);
    ConsoleStore* store = current_store(access);
    if (!store) return answer_json_error("500 Internal Server Error", "credential store busy");
    listed = list_api_keys(*store);
  }
  if (!listed) return answer_json_error("500 Internal Server Error", listed.error());
  const std::int64_t now = access.now();
  Json keys = Json::array();
  for (const ApiKeyInfo& key : *listed) {
    Json row = Json::object();
    row["label"] = key.label;
    row["role"] = console_role_name(key.role);
    row["state"] = admin_key_state(key, now);
    row["createdAt"] = key.created_at;
    row["expiresAt"] = admin_optional_time(key.expires_at);
    row["lastUsedAt"] = admin_optional_time(key.last_used_at);
    keys.push_back(std::move(row));
  }
  Json body = Json::object();
  body["keys"] = std::move(keys);
  return answer_json(body);
}

}  // namespace sorbel
