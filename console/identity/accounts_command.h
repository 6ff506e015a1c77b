#pragma once
// The work behind `sorbel-runner console`: one call per subcommand over the credential store,
// returning the exact text the command prints and its exit code. The command line itself
// (arguments, usage, error prefix) stays in runner/serving/console_cmd.cpp.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "console/identity/credential_store.h"

namespace sorbel {

enum class ConsoleAccountsAction { AddUser, List, KeyAdd, KeyList, KeyRevoke };

// "add-user", "list", "key-add", "key-list", "key-revoke".
const char* console_accounts_action_name(ConsoleAccountsAction action);
// The action a subcommand word names exactly; otherwise "unknown console command: {}".
std::expected<ConsoleAccountsAction, std::string> console_accounts_action_from_word(
    std::string_view word);

struct ConsoleAccountsRequest {
  ConsoleAccountsAction action = ConsoleAccountsAction::List;
  std::filesystem::path workspace = ".";
  std::string label;                          // checked non-empty by the caller where needed
  ConsoleRole role = ConsoleRole::Viewer;     // used by add-user and key-add
  std::optional<std::int64_t> expires_days;   // key-add; greater than zero when present
};

struct ConsoleAccountsOutcome {
  std::string text;  // for standard output
  int exit_code = 0;
};

// The largest --expires-days a key takes: beyond it the expiry instant would leave the range
// of the store's integers.
inline constexpr std::int64_t kMaxApiKeyExpiryDays = 3650000;

// Runs one subcommand: add-user and list import a legacy users file first; key-revoke exits 1
// when no live key had the label. Errors are the store's texts, and "--expires-days must be at
// most {}" for an expiry past kMaxApiKeyExpiryDays.
std::expected<ConsoleAccountsOutcome, std::string> run_console_accounts(
    const ConsoleAccountsRequest& request);

// The list and key-list texts, from rows the store returned; `now` decides "expired".
std::string console_account_list_text(const std::vector<Account>& accounts,
                                      const std::filesystem::path& db_path);
std::string console_api_key_list_text(const std::vector<ApiKeyInfo>& keys, std::int64_t now,
                                      const std::filesystem::path& db_path);

}  // namespace sorbel
