#pragma once
// Changes to who may use the console, made on the server's shared credential store connection:
// issuing (or re-issuing) an account's token, removing an account, issuing and revoking API
// keys. Every account change keeps at least one administrator: the test and the change run under
// one hold of the credential store lock, inside one SQLite transaction, so two requests at the
// same moment can never each remove "the other" administrator.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "console/identity/access.h"

namespace sorbel {

enum class AccountChangeFault {
  LastAdmin,    // the change would leave no administrator account
  NotFound,     // no account or live key with that label
  StoreFailed,  // the store refused a statement (or is not open)
};
std::string_view account_change_fault_name(AccountChangeFault fault);

struct AccountChangeError {
  AccountChangeFault fault = AccountChangeFault::StoreFailed;
  std::string message;
};

// "that is the last administrator; make someone else an admin first"
inline constexpr std::string_view kLastAdministratorText =
    "that is the last administrator; make someone else an admin first";

// Makes a new token for `label` with `role`, replacing an account of that label (its sessions
// are signed out) and returns the token; only its Argon2id hash is stored. Re-issuing the only
// administrator with a lower role is refused (LastAdmin) and changes nothing. The accounts the
// gate knows are reloaded after a change. `label` is stored as given; callers trim it and refuse
// the empty text. Errors: "token rng: {}", "hash token: {}", the store's texts.
std::expected<std::string, AccountChangeError> issue_console_account(ConsoleAccess& access,
                                                                     std::string_view label,
                                                                     ConsoleRole role);

// Removes the account whose label is exactly `label` and every session it holds, unless it is
// the only administrator (LastAdmin). NotFound "no account with that name" when there is none.
// Store errors are "remove account: {}". The gate's accounts are reloaded after a removal.
std::expected<void, AccountChangeError> remove_console_account(ConsoleAccess& access,
                                                               std::string_view label);

// Issues an API key (the store's add_api_key) under the credential store lock; `expires_days`
// of 1 or more sets an expiry that many days from `now` (Unix seconds).
std::expected<std::string, AccountChangeError> issue_console_api_key(
    ConsoleAccess& access, std::string_view label, ConsoleRole role,
    std::optional<std::int64_t> expires_days, std::int64_t now);

// Revokes every live key of `label` (compared exactly); how many. NotFound "no live key with
// that name" when none was live.
std::expected<std::int64_t, AccountChangeError> revoke_console_api_keys(ConsoleAccess& access,
                                                                        std::string_view label);

}  // namespace sorbel
