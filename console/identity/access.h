#pragma once
// Who may use a console or web-editor server: the access mode decided once at start, the
// accounts held in memory, the shared token, the credential store connection and the cache of
// account tokens already proven. One ConsoleAccess per server, shared by every request handler.
//
// Four independent locks (store, accounts, verified tokens, mode); no operation holds two at
// once, and the Argon2 work of a token check never runs under any of them. The one exception is
// the setup claim, which holds the mode lock from its checks to the switch to Token (so two
// claims cannot both pass) and takes the others inside it; nothing takes the mode lock while
// holding another, so that order cannot deadlock.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "console/identity/credential_store.h"
#include "console/identity/sign_in_throttle.h"
#include "console/identity/tokens.h"
#include "console/server/request.h"
#include "console/server/response.h"
#include "engine/records/audit_log.h"

namespace sorbel {

enum class AccessMode { Open, Unclaimed, Token };
std::string_view access_mode_name(AccessMode mode);

class ConsoleAccess {
 public:
  std::filesystem::path workspace;
  std::optional<Account> shared_account;  // label "token", role admin
  std::optional<std::string> setup_code;   // Unclaimed only; memory only
  std::int64_t started_at = 0;             // Unix seconds; the claim window counts from here
  bool open = false;

  std::mutex store_mu;
  // Reach it through current_store, which follows the file at its path.
  std::optional<ConsoleStore> store;
  // The store was open and its file went away or was replaced by one that did not open: no
  // stored account, key or session is accepted until a store can be opened there again.
  bool store_lost = false;
  // The store's change stamp when the accounts below were read (under store_mu); a request
  // that finds another one reloads them first, so a change made elsewhere is seen at once.
  std::optional<std::int64_t> accounts_stamp;

  std::mutex accounts_mu;
  std::vector<Account> accounts;  // the store's accounts by label, then the shared account

  std::mutex verified_mu;
  std::map<std::array<unsigned char, 32>, ConsoleIdentity> verified_tokens;

  std::mutex mode_mu;
  AccessMode mode = AccessMode::Token;

  // Unix seconds; every expiry, session and claim-window test reads this clock.
  std::function<std::int64_t()> now = unix_now;

  // Argon2 work of token checks running at once; each takes 19 MiB per account tried, so a
  // burst of wrong tokens must queue rather than exhaust memory.
  std::counting_semaphore<16> argon2_slots{2};
  // Addresses that keep presenting wrong tokens (sign-in and Bearer) wait before the next try.
  SignInThrottle throttle;
};

// The --token value when given, else SORBEL_CONSOLE_TOKEN, else none; a value blank after
// trimming is an error.
std::expected<std::optional<std::string>, std::string> require_nonempty_credential(
    std::optional<std::string> flag, std::optional<std::string> env);

// Whether the server offers the /setup claim (the console does; the web editor does not).
enum class SetupPage { Offered, Absent };

// Opens the store, imports legacy users, purges expired sessions, loads accounts, counts live
// keys and decides the mode, printing the setup notice when Unclaimed: with the one-time code
// when the server offers the claim, else a notice that no one can sign in yet.
std::expected<std::unique_ptr<ConsoleAccess>, std::string> prepare_console_access(
    const std::filesystem::path& workspace, std::string_view bind_host,
    std::optional<std::string> shared_token, SetupPage setup_page = SetupPage::Offered);

std::optional<ConsoleIdentity> authenticate_request(ConsoleAccess& access,
                                                    const std::optional<std::string>& authorization,
                                                    const std::optional<std::string>& cookie);
// The session cookie, then a Bearer API key: the checks that cost no Argon2 work, so an
// address told to wait after wrong tokens still gets in with a valid session or key.
std::optional<ConsoleIdentity> authenticate_without_token_check(ConsoleAccess& access,
                                                                const std::optional<std::string>& authorization,
                                                                const std::optional<std::string>& cookie);
// Tries every account (no early exit); none for an empty token, no match, or when no Argon2
// slot frees within a minute.
std::optional<ConsoleIdentity> verify_account_token(ConsoleAccess& access, std::string_view token);

struct SignedIn {
  std::string session_key;
  ConsoleIdentity identity;
};
// none: not an account token; an error text: accepted but no session was made.
std::optional<std::expected<SignedIn, std::string>> sign_in_with_token(ConsoleAccess& access,
                                                                       std::string_view token);
std::expected<void, std::string> store_session(ConsoleAccess& access, std::string_view session_key,
                                               std::string_view label, ConsoleRole role);
// The credential store as its file now stands; requires `store_mu` held. A store whose file
// was replaced (a restored backup, a store made anew) is closed and the new file opened; one
// whose file is gone is closed, and null is returned until a file stands there again, so a
// removed store fails closed. Either change forgets the stamp the accounts were read at, so
// the next check reads them anew. Null also when no store was ever open.
ConsoleStore* current_store(ConsoleAccess& access);

// Reads the accounts from the store again and empties the verified-token cache.
void reload_accounts(ConsoleAccess& access);
// Reloads as above when the store's change stamp differs from the one the accounts were read
// at (another process added, replaced or removed an account); otherwise leaves them.
void reload_accounts_if_changed(ConsoleAccess& access);
std::expected<std::vector<std::pair<std::string, ConsoleRole>>, std::string> list_account_roles(
    ConsoleAccess& access);
AccessMode current_access_mode(ConsoleAccess& access);
// Switches Unclaimed to Token under the mode lock.
void set_access_mode(ConsoleAccess& access, AccessMode mode);

std::optional<ConsoleRole> parse_console_role(std::string_view text);
std::string cookie_attributes(const std::optional<std::string>& forwarded_proto);
std::string session_cookie_header(std::string_view session_key,
                                  const std::optional<std::string>& forwarded_proto);
ConsoleResponse session_store_failed_response(std::string_view error);

}  // namespace sorbel
