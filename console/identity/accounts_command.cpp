#include "console/identity/accounts_command.h"

#include <fmt/format.h>

#include "console/identity/accounts.h"
#include "console/identity/tokens.h"
#include "engine/error.h"

namespace sorbel {
namespace {

constexpr std::int64_t kApiKeySecondsPerDay = 86400;

std::string api_key_status(const ApiKeyInfo& key, std::int64_t now) {
  if (key.revoked) return "revoked";
  if (key.expires_at && *key.expires_at <= now) return "expired";
  return "live";
}

std::string api_key_last_use(const ApiKeyInfo& key, std::int64_t now) {
  if (!key.last_used_at) return "never used";
  return fmt::format("last used {}d ago", (now - *key.last_used_at) / kApiKeySecondsPerDay);
}

std::expected<ConsoleAccountsOutcome, std::string> console_add_user(const ConsoleAccountsRequest& r) {
  TRY_ASSIGN(auto token, add_console_account(r.workspace, r.label, r.role));
  std::string text = fmt::format("Added '{}' as {}.\n", r.label, console_role_name(r.role));
  text += fmt::format("\nToken (shown once, not stored):\n  {}\n\n", token);
  text += fmt::format("Use it as a header:  Authorization: Bearer {}\n", token);
  text += fmt::format("Accounts: {}\n", console_db_path(r.workspace).string());
  return ConsoleAccountsOutcome{std::move(text), 0};
}

std::expected<ConsoleAccountsOutcome, std::string> console_list(const ConsoleAccountsRequest& r) {
  TRY_ASSIGN(auto store, open_console_store(r.workspace));
  TRY(migrate_console_users(r.workspace, store));
  TRY_ASSIGN(auto accounts, list_accounts(store));
  return ConsoleAccountsOutcome{console_account_list_text(accounts, console_db_path(r.workspace)), 0};
}

std::expected<ConsoleAccountsOutcome, std::string> console_key_add(const ConsoleAccountsRequest& r) {
  if (r.expires_days && *r.expires_days > kMaxApiKeyExpiryDays)
    return std::unexpected(fmt::format("--expires-days must be at most {}", kMaxApiKeyExpiryDays));
  TRY_ASSIGN(auto store, open_console_store(r.workspace));
  std::optional<std::int64_t> expires_at;
  if (r.expires_days) expires_at = unix_now() + *r.expires_days * kApiKeySecondsPerDay;
  TRY_ASSIGN(auto key, add_api_key(store, r.label, r.role, expires_at));
  std::string text = fmt::format("Added API key '{}' as {}.\n", r.label, console_role_name(r.role));
  text += r.expires_days ? fmt::format("Expires in {} day(s).\n", *r.expires_days)
                         : std::string("No expiry. Revoke it when the machine is retired.\n");
  text += "\nKey (shown once, not stored):\n";
  text += fmt::format("  {}\n\n", key);
  text += fmt::format("Use it as a header:  Authorization: Bearer {}\n", key);
  return ConsoleAccountsOutcome{std::move(text), 0};
}

std::expected<ConsoleAccountsOutcome, std::string> console_key_list(const ConsoleAccountsRequest& r) {
  TRY_ASSIGN(auto store, open_console_store(r.workspace));
  TRY_ASSIGN(auto keys, list_api_keys(store));
  return ConsoleAccountsOutcome{
      console_api_key_list_text(keys, unix_now(), console_db_path(r.workspace)), 0};
}

std::expected<ConsoleAccountsOutcome, std::string> console_key_revoke(const ConsoleAccountsRequest& r) {
  TRY_ASSIGN(auto store, open_console_store(r.workspace));
  TRY_ASSIGN(auto count, revoke_api_key(store, r.label));
  if (count == 0) return ConsoleAccountsOutcome{fmt::format("No live API key called '{}'.\n", r.label), 1};
  return ConsoleAccountsOutcome{
      fmt::format("Revoked {} key(s) called '{}'. It stops working immediately.\n", count, r.label), 0};
}

}  // namespace

const char* console_accounts_action_name(ConsoleAccountsAction action) {
  switch (action) {
    case ConsoleAccountsAction::AddUser: return "add-user";
    case ConsoleAccountsAction::List: return "list";
    case ConsoleAccountsAction::KeyAdd: return "key-add";
    case ConsoleAccountsAction::KeyList: return "key-list";
    case ConsoleAccountsAction::KeyRevoke: return "key-revoke";
  }
  return "list";
}

std::expected<ConsoleAccountsAction, std::string> console_accounts_action_from_word(
    std::string_view word) {
  for (auto action : {ConsoleAccountsAction::AddUser, ConsoleAccountsAction::List,
                      ConsoleAccountsAction::KeyAdd, ConsoleAccountsAction::KeyList,
                      ConsoleAccountsAction::KeyRevoke}) {
    if (word == console_accounts_action_name(action)) return action;
  }
  return std::unexpected(fmt::format("unknown console command: {}", word));
}

std::expected<ConsoleAccountsOutcome, std::string> run_console_accounts(
    const ConsoleAccountsRequest& request) {
  switch (request.action) {
    case ConsoleAccountsAction::AddUser: return console_add_user(request);
    case ConsoleAccountsAction::List: return console_list(request);
    case ConsoleAccountsAction::KeyAdd: return console_key_add(request);
    case ConsoleAccountsAction::KeyList: return console_key_list(request);
    case ConsoleAccountsAction::KeyRevoke: return console_key_revoke(request);
  }
  return std::unexpected(std::string("unknown console command"));
}

std::string console_account_list_text(const std::vector<Account>& accounts,
                                      const std::filesystem::path& db_path) {
  std::string text;
  if (accounts.empty()) text += fmt::format("No console accounts in {}.\n", db_path.string());
  for (const auto& a : accounts) text += fmt::format("{:<24} {}\n", a.label, console_role_name(a.role));
  return text;
}

std::string console_api_key_list_text(const std::vector<ApiKeyInfo>& keys, std::int64_t now,
                                      const std::filesystem::path& db_path) {
  std::string text;
  if (keys.empty()) text += fmt::format("No API keys in {}.\n", db_path.string());
  for (const auto& k : keys)
    text += fmt::format("{:<24} {:<9} {:<8} {}\n", k.label, console_role_name(k.role),
                        api_key_status(k, now), api_key_last_use(k, now));
  return text;
}

}  // namespace sorbel
