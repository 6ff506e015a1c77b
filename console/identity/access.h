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
#include <atomic>
#include <chrono>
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
  // Token checks waiting for a slot. The work of unproven tokens is bounded as a whole, not
  // only per address (many addresses are cheap): past kMaxWaitingTokenChecks waiting, a new
  // check is refused at once (503), and none waits longer than kTokenCheckWait, so the threads
  // wrong tokens hold stay few and every other request keeps its thread.
  std::atomic<int> waiting_token_checks{0};
  // Addresses that keep presenting wrong tokens (sign-in and Bearer) wait before the next try.
  SignInThrottle throttle;
  // Peers whose X-Forwarded-For is believed (".sorbel/settings.json" "trusted_proxies": a list
  // of addresses): behind such a proxy the throttle counts the client it names, not the proxy.
  std::vector<std::string> trusted_proxies;
};

inline constexpr int kMaxWaitingTokenChecks = 8;
inline constexpr std::chrono::milliseconds kTokenCheckWait{2000};
// How much later a refusal of an unproven token (throttled, or no room to check it) is written:
// a client that floods wrong tokens sends one about every second, whatever address it uses.
inline constexpr std::chrono::milliseconds kWrongTokenAnswerDelay{1000};

// A browser session: the cookie's key and the secret the page holds in memory and sends as the
// X-Sorbel-Session header. The store knows the session only by the hash of both together, so a
// cookie alone (which a browser sends to every port of its host, a neighbour's page included)
// finds no session.
struct BrowserSession {
  std::string cookie_key;
  std::string secret;
};
inline constexpr std::string_view kSessionHeader = "X-Sorbel-Session";
// The "sorbel_console" cookies of one request that are tried, in the order sent; the rest are
// not looked at.
inline constexpr std::size_t kMaxSessionCookies = 16;

// What a request may prove who it is with, as it came.
struct PresentedCredentials {
  std::optional<std::string> authorization;  // the Authorization header
  std::optional<std::string> cookie;         // the Cookie header
  std::optional<std::string> session_secret; // the X-Sorbel-Session header
};
PresentedCredentials presented_credentials(const ConsoleRequest& request);

// What a session cookie is good for. Api: every route, and only with its secret. PageOnly: the
// page itself (the console's "/" and the editor's front-end files), which hold nothing of the
// workspace and must load by navigation, where a page cannot add a header; the cookie alone
// will do there, so that a signed-in page can load and then send its secret.
enum class SessionUse { Api, PageOnly };

// The --token value when given, else SORBEL_CONSOLE_TOKEN, else none; a value blank after
// trimming is an error.
std::expected<std::optional<std::string>, std::string> require_nonempty_credential(
    std::optional<std::string> flag, std::optional<std::string> env);

// The "trusted_proxies" of `.sorbel/settings.json`: the addresses (texts, as a peer's address
// reads, "127.0.0.1", "::1") of the reverse proxies in front of the server. Empty when the file,
// the member or its texts are missing; read once at start.
std::vector<std::string> load_trusted_proxies(const std::filesystem::path& workspace);

// Whether the server offers the /setup claim (the console does; the web editor does not).
enum class SetupPage { Offered, Absent };

// Opens the store, imports legacy users, purges expired sessions, loads accounts, counts live
// keys and decides the mode, printing the setup notice when Unclaimed: with the one-time code
// when the server offers the claim, else a notice that no one can sign in yet.
std::expected<std::unique_ptr<ConsoleAccess>, std::string> prepare_console_access(
    const std::filesystem::path& workspace, std::string_view bind_host,
    std::optional<std::string> shared_token, SetupPage setup_page = SetupPage::Offered);

// The session (cookie and secret, or the cookie alone for PageOnly), then a Bearer API key, then
// an account token. None when nothing proves an identity, also when no Argon2 slot was free.
// Every "sorbel_console" cookie of the request is tried (at most kMaxSessionCookies), so a stray
// one that a page on another port set changes nothing: with the secret only the pair this server
// issued matches; for PageOnly the live session of the highest role opens the page.
std::optional<ConsoleIdentity> authenticate_request(ConsoleAccess& access, const PresentedCredentials& presented,
                                                    SessionUse use = SessionUse::Api);
// The session, then a Bearer API key: the checks that cost no Argon2 work, so an address told
// to wait after wrong tokens still gets in with a valid session or key.
std::optional<ConsoleIdentity> authenticate_without_token_check(ConsoleAccess& access,
                                                                const PresentedCredentials& presented,
                                                                SessionUse use = SessionUse::Api);

// The one decision of who a request acts as, for every face (the console's gate, the editor's
// router and its run stream): `identity` when its credentials prove one; else `answer` when it
// is answered at once without a check (429 "too many wrong tokens from this address; try again
// in {} seconds" with Retry-After, for an address the throttle holds back; 503 "too many
// sign-in checks are in progress; try again in a moment" with Retry-After: 1, when the checks
// of unproven tokens already hold all their room; both written kWrongTokenAnswerDelay later);
// else neither (401 for the caller to give).
// A wrong token counts against the address that sent it (throttle_address).
struct CredentialVerdict {
  std::optional<ConsoleIdentity> identity;
  std::optional<ConsoleResponse> answer;
};
CredentialVerdict check_request_credentials(ConsoleAccess& access, const ConsoleRequest& request,
                                            SessionUse use = SessionUse::Api);

// The address the throttle counts a request against: the peer's address, or, when the peer is
// one of the trusted proxies, the right-most address of X-Forwarded-For that is not one.
std::string throttle_address(const ConsoleAccess& access, const ConsoleRequest& request);

// How an account token check ended.
enum class TokenCheck { Matched, NoMatch, Busy };
struct TokenVerdict {
  TokenCheck outcome = TokenCheck::NoMatch;
  std::optional<ConsoleIdentity> identity;  // Matched only
  explicit operator bool() const { return outcome == TokenCheck::Matched; }
};
// Tries every account (no early exit). NoMatch for an empty token or no match; Busy when
// kMaxWaitingTokenChecks others already wait for an Argon2 slot, or none frees within
// kTokenCheckWait.
TokenVerdict verify_account_token(ConsoleAccess& access, std::string_view token);

// The answer to a token check that could not run: 503 with Retry-After: 1.
ConsoleResponse token_checks_busy_response();

struct SignedIn {
  BrowserSession session;
  ConsoleIdentity identity;
};
// A wrong token (NoMatch or Busy, with the check's verdict); an error text: accepted but no
// session was made.
struct SignInRefused {
  TokenCheck outcome = TokenCheck::NoMatch;
};
std::expected<std::expected<SignedIn, std::string>, SignInRefused> sign_in_with_token(ConsoleAccess& access,
                                                                                      std::string_view token);
// The hash the store knows `session` by: SHA-256 of the cookie's key, ".", and the secret.
std::string browser_session_hash(const BrowserSession& session);
// Stores `session` for `label` with `role` (both its entries: the cookie with its secret, and
// the cookie alone for the page), living the session's twelve hours from now.
std::expected<void, std::string> store_browser_session(ConsoleAccess& access, const BrowserSession& session,
                                                       std::string_view label, ConsoleRole role);
// A new browser session of `label` with `role`, stored; the error text when it could not be.
std::expected<BrowserSession, std::string> open_browser_session(ConsoleAccess& access, std::string_view label,
                                                                ConsoleRole role);
// Forgets the session that `presented` names (cookie and secret); nothing when it names none.
void close_browser_session(ConsoleAccess& access, const PresentedCredentials& presented);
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
// The sign-in answer of a session: {"label", "role", "session": the secret}, with its cookie.
ConsoleResponse signed_in_response(const SignedIn& signed_in, const std::optional<std::string>& forwarded_proto);
ConsoleResponse session_store_failed_response(std::string_view error);

}  // namespace sorbel
