/*
 * Decides at start how a server admits callers, then proves for each request who is calling.
 * prepare_console_access builds the shared ConsoleAccess; check_request_credentials tries session
 * cookies and an API key first, since those cost only hashes and store lookups, and goes on to the
 * Argon2 comparison in verify_account_token only when the throttle lets the address through. After
 * start the store is reached through current_store under store_mu, which notices a replaced or
 * removed file and makes the next token check read the accounts again. A sign-in proves its token
 * the same way, then saves two session rows that later cookie lookups find by hash.
 */
#include "console/identity/access.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <span>

#include <nlohmann/json.hpp>

#include "console/identity/accounts.h"
#include "console/identity/argon2_phc.h"
#include "engine/base/base64_text.h"
#include "engine/base/files/file_text.h"
#include "engine/base/json/text.h"
#include "engine/base/os_random.h"
#include "engine/base/sha256.h"
#include "engine/base/text.h"

namespace sorbel {
namespace {

// Twelve hours, counted from the moment the row is saved. A lookup does not extend it: a session
// saved at 1000 expires at 44200 however often it is used.
constexpr std::int64_t kSessionLifeSeconds = 43200;
constexpr std::int64_t kClaimWindowMinutes = 15;

// Compares the text exactly, with no name lookup or address parsing. Another spelling of a
// loopback address counts as reachable from outside, so a server without credentials then starts
// Unclaimed rather than Open.
bool access_host_is_loopback(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1" || host == "[::1]";
}

void print_setup_notice(std::string_view host, std::string_view code) {
  fmt::print(stderr,
             "sorbel-runner: NOT SET UP. This console is reachable on {} and has no accounts, so "
             "for the next {} minutes it can be claimed by someone holding the setup code below. "
             "Open it now and finish setup, or stop it and start again with "
             "SORBEL_CONSOLE_TOKEN set.\n\n    setup code: {}\n\nAnyone who can read this line "
             "can take administrator. It is new every time the server starts, and it is never "
             "written to disk.\n",
             host, kClaimWindowMinutes, code);
  std::fflush(stderr);
}

// Declared ahead because store_browser_session calls it before its definition further down;
// unnamed namespace blocks in one source file are the same namespace, so both name one function.
std::expected<void, std::string> store_session(ConsoleAccess& access, const std::string& key_hash,
                                               std::string_view label, ConsoleRole role);

// How the store knows a session: the hash of the cookie's key and the page's secret together.
std::string session_store_hash(std::string_view cookie_key, std::string_view secret) {
  // The separator keeps the boundary between the halves in the hash: "ab" with "c" gives "ab.c",
  // while "a" with "bc" gives "a.bc". Changing this layout would leave the sessions already stored
  // impossible to find.
  std::string joined(cookie_key);
  joined += '.';
  joined += secret;
  return hash_token_hex(joined);
}

// A page-only use finds the session by its cookie alone: the store keeps, beside each session,
// the hash of its cookie key alone under a marked name for this.
std::string page_store_hash(std::string_view cookie_key) {
  // Page rows and cookie-with-secret rows are saved and looked up by the same functions, so only
  // the hashed text tells them apart. identity_from_cookie looks this form up for PageOnly alone,
  // which is why a bare cookie does not open an Api route.
  std::string marked = "page:";
  marked += cookie_key;
  return hash_token_hex(marked);
}

// Takes either kind of session hash. A closed store, a failed lookup and an unknown hash all give
// nothing, so a store error reads as "not signed in". It locks store_mu itself, so the caller must
// not hold it.
std::optional<ConsoleIdentity> identity_from_session_hash(ConsoleAccess& access, const std::string& key_hash) {
  std::lock_guard lock(access.store_mu);
  ConsoleStore* store = current_store(access);
  if (!store) return std::nullopt;
  const std::int64_t now = access.now();
  auto found = find_session(*store, key_hash);
  if (!found || !found->has_value()) return std::nullopt;
  // A session is already dead in the second it expires. The row is then deleted on the way out; if
  // that fails the answer is the same, because the time is tested again on the next lookup.
  if ((*found)->expires_at > now) return ConsoleIdentity{(*found)->label, (*found)->role};
  (void)delete_session(*store, key_hash);
  return std::nullopt;
}

std::optional<ConsoleIdentity> identity_from_api_key(ConsoleAccess& access, std::string_view key) {
  std::lock_guard lock(access.store_mu);
  ConsoleStore* store = current_store(access);
  if (!store) return std::nullopt;
  // API keys are matched by one plain hash lookup, not by Argon2 per account, which is why this
  // check may run before the throttle.
  const std::string key_hash = hash_token_hex(key);
  const std::int64_t now = access.now();
  auto found = find_api_key(*store, key_hash);
  if (!found || !found->has_value()) return std::nullopt;
  const ApiKeyGrant& grant = **found;
  // A key without an expiry lives until it is revoked; one with an expiry stops working in that
  // very second, as sessions do.
  const bool live = !grant.revoked && (!grant.expires_at || *grant.expires_at > now);
  if (!live) return std::nullopt;
  (void)touch_api_key(*store, key_hash, now);
  return ConsoleIdentity{grant.label, grant.role};
}

void print_store_notice(std::string_view text) {
  fmt::print(stderr, "sorbel-runner: {}\n", text);
  std::fflush(stderr);
}

// Holds one Argon2 slot for the life of the guard.
class Argon2SlotGuard {
 public:
  explicit Argon2SlotGuard(ConsoleAccess& access) : access_(access), held_(acquire(access)) {}
  // Releases only a slot that was really taken; an extra release would raise the semaphore's count
  // and let more Argon2 work run at once than intended.
  ~Argon2SlotGuard() {
    if (held_) access_.argon2_slots.release();
  }
  // A copy would release the same slot a second time.
  Argon2SlotGuard(const Argon2SlotGuard&) = delete;
  Argon2SlotGuard& operator=(const Argon2SlotGuard&) = delete;
  bool held() const { return held_; }

 private:
  // A slot at once, else a place among the few that wait for one, else nothing.
  static bool acquire(ConsoleAccess& access) {
    // The fast path does not touch the waiting count, so that count covers only checks that found
    // no slot free.
    if (access.argon2_slots.try_acquire()) return true;
    // fetch_add returns the count before this thread joined: with 7 waiting it returns 7 and this
    // check becomes the eighth, with 8 it returns 8 and the check is refused. Adding first and
    // testing afterwards keeps two threads from both taking the last place.
    if (access.waiting_token_checks.fetch_add(1) >= kMaxWaitingTokenChecks) {
      access.waiting_token_checks.fetch_sub(1);
      return false;
    }
    const bool got = access.argon2_slots.try_acquire_for(kTokenCheckWait);
    // Given back whether or not a slot came; a place left counted after a timeout would be lost
    // for good, and after eight of them no check could wait any more.
    access.waiting_token_checks.fetch_sub(1);
    return got;
  }

  // The guard keeps a reference, so the ConsoleAccess must outlive it.
  ConsoleAccess& access_;
  bool held_;
};

}  // namespace

// Any failure (no file, more than 1 MiB, bad JSON, a member of the wrong type) yields an empty
// list instead of an error. The server still starts, and throttle_address then counts the peer's
// own address.
std::vector<std::string> load_trusted_proxies(const std::filesystem::path& workspace) {
  constexpr std::size_t kSettingsCap = std::size_t{1} << 20;
  std::vector<std::string> out;
  auto text = read_utf8_text_file(workspace / ".sorbel" / "settings.json", kSettingsCap);
  if (!text) return out;
  auto settings = parse_json_text(*text);
  if (!settings || !settings->is_object()) return out;
  auto list = settings->find("trusted_proxies");
  if (list == settings->end() || !list->is_array()) return out;
  for (const Json& entry : *list)
    if (entry.is_string() && !trim_view(entry.get_ref<const std::string&>()).empty())
      out.emplace_back(trim_view(entry.get_ref<const std::string&>()));
  return out;
}

std::string_view access_mode_name(AccessMode mode) {
  switch (mode) {
    case AccessMode::Open: return "open";
    case AccessMode::Unclaimed: return "unclaimed";
    case AccessMode::Token: return "token";
  }
  // Reached only by a value outside the enumerators; it reports the mode that asks for
  // credentials.
  return "token";
}

std::expected<std::optional<std::string>, std::string> require_nonempty_credential(
    std::optional<std::string> flag, std::optional<std::string> env) {
  // The flag wins by being present, not by being usable: a blank flag next to a good environment
  // value is refused below and does not fall back to the environment.
  std::optional<std::string> chosen = flag ? std::move(flag) : std::move(env);
  if (chosen && trim_view(*chosen).empty())
    return std::unexpected(
        "a console credential was supplied but is empty. Set SORBEL_CONSOLE_TOKEN (or --token) to "
        "a real value, or remove it entirely to set the server up from a browser. Refusing to "
        "start rather than opening an administrator claim window.");
  return chosen;
}

std::expected<std::unique_ptr<ConsoleAccess>, std::string> prepare_console_access(
    const std::filesystem::path& workspace, std::string_view bind_host,
    std::optional<std::string> shared_token, SetupPage setup_page) {
  auto store = open_console_store(workspace);
  if (!store) return std::unexpected(store.error());
  // Must run before the accounts are listed: imported users count as credentials, and a server
  // listed too early could be taken for one without accounts.
  if (auto imported = migrate_console_users(workspace, *store); !imported)
    return std::unexpected(imported.error());
  (void)purge_expired_sessions(*store, unix_now());
  auto accounts = list_accounts(*store);
  if (!accounts) return std::unexpected(accounts.error());
  const std::int64_t live_keys = count_live_api_keys(*store, unix_now()).value_or(0);

  auto access = std::make_unique<ConsoleAccess>();
  access->workspace = workspace;
  access->accounts = std::move(*accounts);
  // The shared token becomes an ordinary account held only in memory, so verify_account_token
  // needs no special case for it. The copy in shared_account lets a reload, which replaces the
  // whole list, add it again.
  if (shared_token) {
    if (trim_view(*shared_token).empty())
      return std::unexpected("--token was given but is empty");
    auto hash = hash_account_token(*shared_token);
    if (!hash) return std::unexpected(hash.error());
    access->shared_account = Account{"token", ConsoleRole::Admin, std::move(*hash)};
    access->accounts.push_back(*access->shared_account);
  }
  const bool loopback = access_host_is_loopback(bind_host);
  // One live API key is enough to leave the open and claimable modes, even when there are no
  // accounts.
  const bool no_credentials = access->accounts.empty() && live_keys <= 0;
  if (no_credentials && loopback) {
    access->mode = AccessMode::Open;
    access->open = true;
  } else if (no_credentials) {
    // The code is 16 bytes from the system's random source, written as 32 hex digits. A failure to
    // get them stops the start, so no predictable code is ever offered.
    std::array<unsigned char, 16> bytes{};
    if (auto filled = fill_os_random(bytes); !filled)
      return std::unexpected(fmt::format("setup code rng: {}", std::strerror(filled.error())));
    access->setup_code =
        hex_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    access->mode = AccessMode::Unclaimed;
    if (setup_page == SetupPage::Offered) {
      print_setup_notice(bind_host, *access->setup_code);
    } else {
      // A server without the claim would show a code nothing accepts.
      fmt::print(stderr,
                 "sorbel-runner: NOT SET UP. This server is reachable on {} and has no accounts, so "
                 "no one can sign in. Claim the workspace through `sorbel-runner serve`, add an "
                 "account with `sorbel-runner console add-user`, or start again with "
                 "SORBEL_CONSOLE_TOKEN set.\n",
                 bind_host);
      std::fflush(stderr);
    }
  } else {
    access->mode = AccessMode::Token;
  }
  // If the stamp cannot be read, accounts_stamp stays empty, equals no later stamp, and the first
  // token check reads the accounts again.
  if (auto stamp = store_change_stamp(*store)) access->accounts_stamp = *stamp;
  access->store = std::move(*store);
  access->trusted_proxies = load_trusted_proxies(workspace);
  access->started_at = unix_now();
  return access;
}

namespace {

constexpr std::string_view kBearer = "Bearer ";

// The prefix is matched with its exact case and its space. The result is a view into
// presented.authorization, so `presented` must outlive it. A header holding only the prefix gives
// an empty token, not nothing, so callers have to handle both.
std::optional<std::string_view> bearer_token(const PresentedCredentials& presented) {
  if (!presented.authorization || !presented.authorization->starts_with(kBearer)) return std::nullopt;
  return trim_view(std::string_view(*presented.authorization).substr(kBearer.size()));
}

// The session cookies a request carries, in the order sent, each once. More than one is no
// fault of the person signed in: a page on another port of the same host may set a cookie of the
// same name with a narrower path, which the browser sends first. Each is tried with the page's
// secret, so only the pair this server issued opens a session and the stray one changes nothing;
// a request carrying more than a handful is not trying to sign in.
std::vector<std::string> session_cookie_keys(const PresentedCredentials& presented) {
  std::vector<std::string> keys;
  if (!presented.cookie) return keys;
  for (std::string& key : cookie_values(*presented.cookie, "sorbel_console")) {
    // Empty values are skipped before the limit is tested, so they do not use up one of the
    // sixteen places.
    if (key.empty()) continue;
    if (keys.size() == kMaxSessionCookies) break;
    keys.push_back(std::move(key));
  }
  return keys;
}

std::optional<ConsoleIdentity> identity_from_cookie(ConsoleAccess& access, const PresentedCredentials& presented,
                                                    SessionUse use) {
  const std::vector<std::string> keys = session_cookie_keys(presented);
  if (keys.empty()) return std::nullopt;
  // The pair is tried first for both uses. Only PageOnly goes on to the cookie alone when no pair
  // matches; for Api a missing or wrong secret ends the search at the next test.
  if (presented.session_secret && !presented.session_secret->empty())
    for (const std::string& key : keys)
      if (auto identity = identity_from_session_hash(access, session_store_hash(key, *presented.session_secret)))
        return identity;
  if (use != SessionUse::PageOnly) return std::nullopt;
  // Without the secret several cookies may each name a live session (a neighbour's page may set
  // one of its own account's): the page holds nothing of the workspace, so the session that may
  // do most opens it, and a planted one of less standing cannot keep the page from loading.
  std::optional<ConsoleIdentity> best;
  // Comparing roles with > relies on ConsoleRole being declared from the least to the most
  // powerful. On a tie the earlier cookie stays.
  for (const std::string& key : keys)
    if (auto identity = identity_from_session_hash(access, page_store_hash(key)))
      if (!best || identity->role > best->role) best = std::move(identity);
  return best;
}

}  // namespace

PresentedCredentials presented_credentials(const ConsoleRequest& request) {
  return PresentedCredentials{request.authorization, request.cookie, request.session_secret};
}

// This form does not consult the throttle or record failures, and a busy check looks just like a
// wrong token. check_request_credentials keeps those cases apart.
std::optional<ConsoleIdentity> authenticate_request(ConsoleAccess& access, const PresentedCredentials& presented,
                                                    SessionUse use) {
  if (auto identity = authenticate_without_token_check(access, presented, use)) return identity;
  const auto token = bearer_token(presented);
  if (!token) return std::nullopt;
  return verify_account_token(access, *token).identity;
}

std::optional<ConsoleIdentity> authenticate_without_token_check(ConsoleAccess& access,
                                                                const PresentedCredentials& presented,
                                                                SessionUse use) {
  // An open server asks for nothing: each caller is the local administrator, and any cookie or
  // token sent along is not even looked at.
  if (access.open) return ConsoleIdentity{"local", ConsoleRole::Admin};
  if (auto identity = identity_from_cookie(access, presented, use)) return identity;
  const auto token = bearer_token(presented);
  if (!token) return std::nullopt;
  return identity_from_api_key(access, *token);
}

std::string throttle_address(const ConsoleAccess& access, const ConsoleRequest& request) {
  std::string address = peer_address(request.peer);
  // Matches the exact text of an entry in the list, so another spelling of the same address is not
  // trusted.
  auto trusted = [&](std::string_view a) {
    return std::find(access.trusted_proxies.begin(), access.trusted_proxies.end(), a) != access.trusted_proxies.end();
  };
  // The header is written by whoever connects, so it is read only when the direct peer is a listed
  // proxy. Otherwise a client could choose the address its failures are counted against.
  if (!trusted(address) || !request.forwarded_for) return address;
  // Each proxy appends the address it took the request from: the right-most one that is not a
  // trusted proxy is the client, whatever the client wrote further left.
  std::string_view list = *request.forwarded_for;
  // Walks from the right. With P trusted and "X, C, P" in the header, P is passed over and C is
  // returned; X is never reached. Empty entries are passed over too, and if nothing but trusted
  // hops is found the peer's own address is used.
  while (!list.empty()) {
    const std::size_t comma = list.rfind(',');
    const std::string_view hop = trim_view(comma == std::string_view::npos ? list : list.substr(comma + 1));
    if (!hop.empty() && !trusted(hop)) return peer_address(hop);
    if (comma == std::string_view::npos) break;
    list = list.substr(0, comma);
  }
  return address;
}

ConsoleResponse token_checks_busy_response() {
  ConsoleResponse response =
      answer_json_error("503 Service Unavailable", "too many sign-in checks are in progress; try again in a moment");
  response.headers.push_back("Retry-After: 1");
  response.answer_after = kWrongTokenAnswerDelay;
  return response;
}

CredentialVerdict check_request_credentials(ConsoleAccess& access, const ConsoleRequest& request, SessionUse use) {
  const PresentedCredentials presented = presented_credentials(request);
  CredentialVerdict verdict;
  verdict.identity = authenticate_without_token_check(access, presented, use);
  if (verdict.identity) return verdict;
  const auto token = bearer_token(presented);
  // A missing or empty token leaves both fields unset, so the caller gives its 401 and no failure
  // is recorded against the address.
  if (!token || token->empty()) return verdict;
  // A wrong token is expensive to refute (Argon2 per account), so an address that keeps
  // sending them is told to wait, and the checks of all addresses together hold only a few
  // threads.
  const std::string address = throttle_address(access, request);
  // Tested before the Argon2 work, since sparing that work is the point, but after the session and
  // key checks, so others behind the same address can still use theirs.
  if (const std::int64_t wait = access.throttle.wait_seconds(address, access.now()); wait > 0) {
    ConsoleResponse response = answer_json_error(
        "429 Too Many Requests", fmt::format("too many wrong tokens from this address; try again in {} seconds", wait));
    response.headers.push_back(fmt::format("Retry-After: {}", wait));
    response.answer_after = kWrongTokenAnswerDelay;
    verdict.answer = std::move(response);
    return verdict;
  }
  TokenVerdict checked = verify_account_token(access, *token);
  switch (checked.outcome) {
    case TokenCheck::Matched: verdict.identity = std::move(checked.identity); break;
    // Only a token that was compared and failed counts against the address. Busy does not, because
    // nothing was learned about that token.
    case TokenCheck::NoMatch: access.throttle.record_failure(address, access.now()); break;
    case TokenCheck::Busy: verdict.answer = token_checks_busy_response(); break;
  }
  return verdict;
}

TokenVerdict verify_account_token(ConsoleAccess& access, std::string_view token) {
  if (token.empty()) return {};
  // A cached proof never outlives a change to the accounts, wherever it was made.
  reload_accounts_if_changed(access);
  // The cache is keyed by the token's digest, so the tokens themselves are not kept in it. A hit
  // skips the Argon2 slots altogether, and proven callers are not held up by a queue of wrong
  // tokens.
  const Sha256Digest digest = sha256_digest(token);
  {
    std::lock_guard lock(access.verified_mu);
    if (auto it = access.verified_tokens.find(digest); it != access.verified_tokens.end())
      return TokenVerdict{TokenCheck::Matched, it->second};
  }
  // Works on a copy so that accounts_mu is free during the slow comparisons and a reload can swap
  // the list meanwhile.
  std::vector<Account> accounts;
  {
    std::lock_guard lock(access.accounts_mu);
    accounts = access.accounts;
  }
  if (accounts.empty()) return {};
  std::optional<ConsoleIdentity> matched;
  {
    // The inner block gives the slot back before the cache lock is taken.
    Argon2SlotGuard slot(access);
    if (!slot.held()) return TokenVerdict{TokenCheck::Busy, std::nullopt};
    // Every account is tried, so the time taken does not tell which one matched.
    for (const Account& account : accounts) {
      const bool ok = argon2_phc_matches(token, account.token_hash);
      // The first match in list order wins. The shared account is last, so a stored account with
      // the same token decides the label and role.
      if (ok && !matched) matched = ConsoleIdentity{account.label, account.role};
    }
  }
  // Misses are not cached: a repeated wrong token costs a full pass again, and wrong tokens cannot
  // make the map grow.
  if (!matched) return {};
  std::lock_guard lock(access.verified_mu);
  access.verified_tokens[digest] = *matched;
  return TokenVerdict{TokenCheck::Matched, std::move(matched)};
}

std::expected<BrowserSession, std::string> open_browser_session(ConsoleAccess& access, std::string_view label,
                                                                ConsoleRole role) {
  auto cookie_key = random_console_secret();
  auto secret = random_console_secret();
  if (!cookie_key || !secret)
    return std::unexpected(fmt::format("no random session id: {}", cookie_key ? secret.error() : cookie_key.error()));
  BrowserSession session{std::move(*cookie_key), std::move(*secret)};
  // Stored before it is returned, so a caller never hands a browser a session whose rows were not
  // saved.
  if (auto stored = store_browser_session(access, session, label, role); !stored) return std::unexpected(stored.error());
  return session;
}

std::string browser_session_hash(const BrowserSession& session) {
  return session_store_hash(session.cookie_key, session.secret);
}

// Each store_session call takes store_mu for itself, so the caller must not hold it. Both rows
// must be saved for success; the first error is returned.
std::expected<void, std::string> store_browser_session(ConsoleAccess& access, const BrowserSession& session,
                                                       std::string_view label, ConsoleRole role) {
  if (auto stored = store_session(access, session_store_hash(session.cookie_key, session.secret), label, role); !stored)
    return stored;
  return store_session(access, page_store_hash(session.cookie_key), label, role);
}

// Unlike a page load, this needs the secret: a cookie alone signs nobody out. Cookies that do not
// pair with the secret are passed over, and the search ends at the first pair that does.
void close_browser_session(ConsoleAccess& access, const PresentedCredentials& presented) {
  if (!presented.session_secret) return;
  const std::vector<std::string> keys = session_cookie_keys(presented);
  std::lock_guard lock(access.store_mu);
  ConsoleStore* store = current_store(access);
  if (!store) return;
  // Only the one who holds the secret signs the session out, and the page's entry goes with it.
  for (const std::string& key : keys) {
    const std::string key_hash = session_store_hash(key, *presented.session_secret);
    auto found = find_session(*store, key_hash);
    if (!found || !found->has_value()) continue;
    (void)delete_session(*store, key_hash);
    (void)delete_session(*store, page_store_hash(key));
    return;
  }
}

// The two layers tell two failures apart: the outer error means the token was not proven, the
// inner one that it was but its session could not be saved. A caller must test both before using
// the SignedIn.
std::expected<std::expected<SignedIn, std::string>, SignInRefused> sign_in_with_token(ConsoleAccess& access,
                                                                                      std::string_view token) {
  TokenVerdict checked = verify_account_token(access, token);
  if (!checked) return std::unexpected(SignInRefused{checked.outcome});
  auto session = open_browser_session(access, checked.identity->label, checked.identity->role);
  // Naming the inner type puts this error in the inner layer, since the token itself was accepted.
  if (!session) return std::expected<SignedIn, std::string>(std::unexpected(session.error()));
  return std::expected<SignedIn, std::string>(SignedIn{std::move(*session), std::move(*checked.identity)});
}

// The pointer leads into access.store, which a later call may reset, so it must not be used once
// store_mu is released.
ConsoleStore* current_store(ConsoleAccess& access) {
  const std::filesystem::path path = console_db_path(access.workspace);
  if (access.store) {
    const StoreFileState state = access.store->file_state();
    if (state == StoreFileState::Same) return &*access.store;
    // Closing first and setting store_lost turns a changed file into the reopening case below. It
    // also makes the "gone" notice appear once per loss: the next call finds no open store and
    // skips this block.
    access.store.reset();
    access.store_lost = true;
    access.accounts_stamp.reset();
    if (state == StoreFileState::Gone) {
      print_store_notice(fmt::format("the credential store {} is gone: no stored account, API key or session is "
                                     "accepted until it is back",
                                     path.string()));
      return nullptr;
    }
  }
  // A store that was never opened is not opened here; only one that was lost is looked for again.
  if (!access.store_lost) return nullptr;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return nullptr;
  auto reopened = open_console_store(access.workspace);
  // store_lost stays set when opening fails, so the next call tries again and stored credentials
  // remain refused until one succeeds.
  if (!reopened) return nullptr;
  access.store.emplace(std::move(*reopened));
  access.store_lost = false;
  access.accounts_stamp.reset();
  print_store_notice(fmt::format("the credential store {} is another file now; its accounts are read anew",
                                 path.string()));
  return &*access.store;
}

namespace {
std::expected<void, std::string> store_session(ConsoleAccess& access, const std::string& key_hash,
                                               std::string_view label, ConsoleRole role) {
  std::lock_guard lock(access.store_mu);
  ConsoleStore* store = current_store(access);
  if (!store) return std::unexpected("the session store is unavailable");
  const std::int64_t expires_at = access.now() + kSessionLifeSeconds;
  if (auto saved = save_session_row(*store, key_hash, label, role, expires_at); !saved)
    return std::unexpected("save session: " + saved.error());
  return {};
}
}  // namespace

namespace {

// Reloads when `only_if_changed` is false or the stamp moved.
void reload_accounts_from_store(ConsoleAccess& access, bool only_if_changed) {
  // Unset means "keep the accounts in memory"; set but empty means "drop the stored ones". The two
  // must not be confused when the store cannot be reached.
  std::optional<std::vector<Account>> loaded;
  {
    std::lock_guard lock(access.store_mu);
    if (ConsoleStore* store = current_store(access)) {
      // The stamp is read before the accounts. If a change lands between the two reads, the older
      // stamp is recorded, no longer matches, and the next check reads again; in the other order
      // that change could go unnoticed.
      auto stamp = store_change_stamp(*store);
      if (only_if_changed && stamp && access.accounts_stamp == *stamp) return;
      // When listing fails, the old accounts and the old stamp both stay, so a later check tries
      // again.
      if (auto listed = list_accounts(*store)) {
        loaded = std::move(*listed);
        // Without a stamp the next request reads the accounts again.
        access.accounts_stamp = stamp ? std::optional<std::int64_t>(*stamp) : std::nullopt;
      }
    } else if (access.store_lost) {
      // A store that went away takes its accounts with it: only the shared token is left.
      loaded.emplace();
    } else if (only_if_changed) {
      return;
    }
  }
  // store_mu is released by now, so the two locks are not held together. The shared account goes
  // back on at the end, which keeps it last in the order verify_account_token relies on.
  if (loaded) {
    if (access.shared_account) loaded->push_back(*access.shared_account);
    std::lock_guard lock(access.accounts_mu);
    access.accounts = std::move(*loaded);
  }
  // Emptied after the new list is in place: a token whose account was removed must be proven
  // again, and a check that then misses the cache compares against the new accounts.
  std::lock_guard lock(access.verified_mu);
  access.verified_tokens.clear();
}

}  // namespace

void reload_accounts(ConsoleAccess& access) { reload_accounts_from_store(access, false); }

void reload_accounts_if_changed(ConsoleAccess& access) { reload_accounts_from_store(access, true); }

// Reads the store, not the list in memory, so the shared token's account is not among the results.
// Token hashes are left behind; only labels and roles go out.
std::expected<std::vector<std::pair<std::string, ConsoleRole>>, std::string> list_account_roles(
    ConsoleAccess& access) {
  std::lock_guard lock(access.store_mu);
  ConsoleStore* store = current_store(access);
  if (!store) return std::unexpected("credential store busy");
  auto accounts = list_accounts(*store);
  if (!accounts) return std::unexpected(accounts.error());
  std::vector<std::pair<std::string, ConsoleRole>> roles;
  roles.reserve(accounts->size());
  for (Account& account : *accounts) roles.emplace_back(std::move(account.label), account.role);
  return roles;
}

AccessMode current_access_mode(ConsoleAccess& access) {
  std::lock_guard lock(access.mode_mu);
  return access.mode;
}

// Changes the mode alone. The separate `open` flag, which is what authenticate_without_token_check
// tests, keeps the value it got at start.
void set_access_mode(ConsoleAccess& access, AccessMode mode) {
  std::lock_guard lock(access.mode_mu);
  access.mode = mode;
}

// Ignores case and surrounding blanks, so " Admin " is Admin; any other word gives nothing, not a
// default role.
std::optional<ConsoleRole> parse_console_role(std::string_view text) {
  const std::string word = ascii_lower(trim_view(text));
  if (word == "viewer") return ConsoleRole::Viewer;
  if (word == "operator") return ConsoleRole::Operator;
  if (word == "admin") return ConsoleRole::Admin;
  return std::nullopt;
}


std::string cookie_attributes(const std::optional<std::string>& forwarded_proto) {
  std::string attributes = "; HttpOnly; SameSite=Strict; Path=/";
  if (forwarded_proto) {
    // Proxies may chain values, and the first is the one nearest the browser: "https, http" adds
    // Secure, "http, https" does not. Without a comma, find gives npos and the whole text is
    // taken.
    const std::string_view first = std::string_view(*forwarded_proto).substr(0, forwarded_proto->find(','));
    if (iequals_ascii(trim_view(first), "https")) attributes += "; Secure";
  }
  return attributes;
}

// No lifetime is sent, so the browser drops the cookie when its own session ends; the twelve-hour
// limit is kept by the stored rows.
std::string session_cookie_header(std::string_view session_key,
                                  const std::optional<std::string>& forwarded_proto) {
  return fmt::format("Set-Cookie: sorbel_console={}{}", session_key, cookie_attributes(forwarded_proto));
}

ConsoleResponse signed_in_response(const SignedIn& signed_in, const std::optional<std::string>& forwarded_proto) {
  Json body = Json::object();
  body["label"] = signed_in.identity.label;
  body["role"] = console_role_name(signed_in.identity.role);
  // The two halves travel apart: the secret in the body, for the page to hold, and the cookie key
  // in an HttpOnly cookie that page script cannot read.
  body["session"] = signed_in.session.secret;
  ConsoleResponse response = answer_json(body);
  response.headers.push_back(session_cookie_header(signed_in.session.cookie_key, forwarded_proto));
  return response;
}

// The cause goes to the server's stderr only; the client gets a fixed text without store details.
ConsoleResponse session_store_failed_response(std::string_view error) {
  fmt::print(stderr, "sorbel-runner: a sign-in was accepted but its session could not be saved: {}\n",
             error);
  std::fflush(stderr);
  return answer_json_error("503 Service Unavailable",
                           "the token was accepted, but the session could not be saved, so you are "
                           "not signed in. Try again.");
}

}  // namespace sorbel
