/*
 * Holds started sign-ins by state until a callback takes them, dropping aged ones under the same
 * lock before each insertion or removal.
 */
#include "console/identity/oidc_login_table.h"

#include <algorithm>
#include <utility>

namespace sorbel {

namespace {

// The caller must hold the lock. At exactly 300 seconds a login is dropped.
void prune_aged_oidc_logins(OidcLoginTable& table, std::chrono::steady_clock::time_point now) {
  std::erase_if(table.logins,
                [&](const auto& entry) { return now - entry.second.created >= kOidcLoginLifetime; });
}

}  // namespace

void remember_oidc_login(OidcLoginTable& table, PendingLogin login,
                         std::chrono::steady_clock::time_point now) {
  std::lock_guard<std::mutex> hold(table.lock);
  prune_aged_oidc_logins(table, now);
  // emplace would keep an existing entry, and removing it first also spares another login from
  // being evicted for a mere replacement.
  table.logins.erase(login.state);
  while (table.logins.size() >= kMaxPendingOidcLogins) {
    auto oldest = std::min_element(table.logins.begin(), table.logins.end(),
                                   [](const auto& a, const auto& b) {
                                     return a.second.created < b.second.created;
                                   });
    table.logins.erase(oldest);
  }
  // Copied, so the stored login keeps its own state when moved.
  std::string key = login.state;
  table.logins.emplace(std::move(key), std::move(login));
}

std::optional<PendingLogin> take_oidc_login(OidcLoginTable& table, const std::string& state,
                                            std::chrono::steady_clock::time_point now) {
  std::lock_guard<std::mutex> hold(table.lock);
  prune_aged_oidc_logins(table, now);
  auto it = table.logins.find(state);
  if (it == table.logins.end()) return std::nullopt;
  // Moved out first, since erasing destroys the entry.
  PendingLogin login = std::move(it->second);
  table.logins.erase(it);
  return login;
}

}  // namespace sorbel
