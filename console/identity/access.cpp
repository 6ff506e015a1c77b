#include "console/identity/access.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <span>

#include "console/identity/accounts.h"
#include "console/identity/argon2_phc.h"
#include "engine/base/base64_text.h"
#include "engine/base/os_random.h"
#include "engine/base/sha256.h"
#include "engine/base/text.h"

namespace sorbel {
namespace {

constexpr std::int64_t kSessionLifeSeconds = 43200;
constexpr std::int64_t kClaimWindowMinutes = 15;
// How long a token check waits for an Argon2 slot before it gives up (the caller then sees an
// unauthenticated request, never a hang).
constexpr auto kArgon2SlotWait = std::chrono::seconds(60);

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

std::optional<ConsoleIdentity> identity_from_session(ConsoleAccess& access,
                                                     std::string_view session_key) {
  std::lock_guard lock(access.store_mu);
  ConsoleStore* store = current_store(access);
  if (!store) return std::nullopt;
  const std::string key_hash = hash_token_hex(session_key);
  const std::int64_t now = access.now();
  auto found = find_session(*store, key_hash);
  if (!found || !found->has_value()) return std::nullopt;
  if ((*found)->expires_at > now) return ConsoleIdentity{(*found)->label, (*found)->role};
  (void)delete_session(*store, key_hash);
  return std::nullopt;
}

std::optional<ConsoleIdentity> identity_from_api_key(ConsoleAccess& access, std::string_view key) {
  std::lock_guard lock(access.store_mu);
  ConsoleStore* store = current_store(access);
  if (!store) return std::nullopt;
  const std::string key_hash = hash_token_hex(key);
  const std::int64_t now = access.now();
  auto found = find_api_key(*store, key_hash);
  if (!found || !found->has_value()) return std::nullopt;
  const ApiKeyGrant& grant = **found;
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
  explicit Argon2SlotGuard(ConsoleAccess& access)
      : access_(access), held_(access.argon2_slots.try_acquire_for(kArgon2SlotWait)) {}
  ~Argon2SlotGuard() {
    if (held_) access_.argon2_slots.release();
  }
  Argon2SlotGuard(const Argon2SlotGuard&) = delete;
  Argon2SlotGuard& operator=(const Argon2SlotGuard&) = delete;
  bool held() const { return held_; }

 private:
  ConsoleAccess& access_;
  bool held_;
};

}  // namespace

std::string_view access_mode_name(AccessMode mode) {
  switch (mode) {
    case AccessMode::Open: return "open";
    case AccessMode::Unclaimed: return "unclaimed";
    case AccessMode::Token: return "token";
  }
  return "token";
}

std::expected<std::optional<std::string>, std::string> require_nonempty_credential(
    std::optional<std::string> flag, std::optional<std::string> env) {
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
  if (auto imported = migrate_console_users(workspace, *store); !imported)
    return std::unexpected(imported.error());
  (void)purge_expired_sessions(*store, unix_now());
  auto accounts = list_accounts(*store);
  if (!accounts) return std::unexpected(accounts.error());
  const std::int64_t live_keys = count_live_api_keys(*store, unix_now()).value_or(0);

  auto access = std::make_unique<ConsoleAccess>();
  access->workspace = workspace;
  access->accounts = std::move(*accounts);
  if (shared_token) {
    if (trim_view(*shared_token).empty())
      return std::unexpected("--token was given but is empty");
    auto hash = hash_account_token(*shared_token);
    if (!hash) return std::unexpected(hash.error());
    access->shared_account = Account{"token", ConsoleRole::Admin, std::move(*hash)};
    access->accounts.push_back(*access->shared_account);
  }
  const bool loopback = access_host_is_loopback(bind_host);
  const bool no_credentials = access->accounts.empty() && live_keys <= 0;
  if (no_credentials && loopback) {
    access->mode = AccessMode::Open;
    access->open = true;
  } else if (no_credentials) {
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
  if (auto stamp = store_change_stamp(*store)) access->accounts_stamp = *stamp;
  access->store = std::move(*store);
  access->started_at = unix_now();
  return access;
}

std::optional<ConsoleIdentity> authenticate_request(ConsoleAccess& access,
                                                    const std::optional<std::string>& authorization,
                                                    const std::optional<std::string>& cookie) {
  if (access.open) return ConsoleIdentity{"local", ConsoleRole::Admin};
  if (cookie) {
    if (auto session_key = cookie_value(*cookie, "sorbel_console")) {
      if (auto identity = identity_from_session(access, *session_key)) return identity;
    }
  }
  constexpr std::string_view kBearer = "Bearer ";
  if (!authorization || !authorization->starts_with(kBearer)) return std::nullopt;
  const std::string_view token = trim_view(std::string_view(*authorization).substr(kBearer.size()));
  if (auto identity = identity_from_api_key(access, token)) return identity;
  return verify_account_token(access, token);
}

std::optional<ConsoleIdentity> authenticate_without_token_check(ConsoleAccess& access,
                                                                const std::optional<std::string>& authorization,
                                                                const std::optional<std::string>& cookie) {
  if (access.open) return ConsoleIdentity{"local", ConsoleRole::Admin};
  if (cookie) {
    if (auto session_key = cookie_value(*cookie, "sorbel_console")) {
      if (auto identity = identity_from_session(access, *session_key)) return identity;
    }
  }
  constexpr std::string_view kBearer = "Bearer ";
  if (!authorization || !authorization->starts_with(kBearer)) return std::nullopt;
  return identity_from_api_key(access, trim_view(std::string_view(*authorization).substr(kBearer.size())));
}

std::optional<ConsoleIdentity> verify_account_token(ConsoleAccess& access, std::string_view token) {
  if (token.empty()) return std::nullopt;
  // A cached proof never outlives a change to the accounts, wherever it was made.
  reload_accounts_if_changed(access);
  const Sha256Digest digest = sha256_digest(token);
  {
    std::lock_guard lock(access.verified_mu);
    if (auto it = access.verified_tokens.find(digest); it != access.verified_tokens.end())
      return it->second;
  }
  std::vector<Account> accounts;
  {
    std::lock_guard lock(access.accounts_mu);
    accounts = access.accounts;
  }
  if (accounts.empty()) return std::nullopt;
  std::optional<ConsoleIdentity> matched;
  {
    Argon2SlotGuard slot(access);
    if (!slot.held()) return std::nullopt;
    // Every account is tried, so the time taken does not tell which one matched.
    for (const Account& account : accounts) {
      const bool ok = argon2_phc_matches(token, account.token_hash);
      if (ok && !matched) matched = ConsoleIdentity{account.label, account.role};
    }
  }
  if (!matched) return std::nullopt;
  std::lock_guard lock(access.verified_mu);
  access.verified_tokens[digest] = *matched;
  return matched;
}

std::optional<std::expected<SignedIn, std::string>> sign_in_with_token(ConsoleAccess& access,
                                                                       std::string_view token) {
  auto identity = verify_account_token(access, token);
  if (!identity) return std::nullopt;
  std::array<unsigned char, 32> bytes{};
  if (auto filled = fill_os_random(bytes); !filled)
    return std::unexpected(fmt::format("no random session id: {}", std::strerror(filled.error())));
  std::string session_key =
      encode_base64url(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (auto stored = store_session(access, session_key, identity->label, identity->role); !stored)
    return std::unexpected(stored.error());
  return SignedIn{std::move(session_key), std::move(*identity)};
}

ConsoleStore* current_store(ConsoleAccess& access) {
  const std::filesystem::path path = console_db_path(access.workspace);
  if (access.store) {
    const StoreFileState state = access.store->file_state();
    if (state == StoreFileState::Same) return &*access.store;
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
  if (!access.store_lost) return nullptr;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return nullptr;
  auto reopened = open_console_store(access.workspace);
  if (!reopened) return nullptr;
  access.store.emplace(std::move(*reopened));
  access.store_lost = false;
  access.accounts_stamp.reset();
  print_store_notice(fmt::format("the credential store {} is another file now; its accounts are read anew",
                                 path.string()));
  return &*access.store;
}

std::expected<void, std::string> store_session(ConsoleAccess& access, std::string_view session_key,
                                               std::string_view label, ConsoleRole role) {
  std::lock_guard lock(access.store_mu);
  ConsoleStore* store = current_store(access);
  if (!store) return std::unexpected("the session store is unavailable");
  const std::int64_t expires_at = access.now() + kSessionLifeSeconds;
  if (auto saved = save_session_row(*store, hash_token_hex(session_key), label, role,
                                    expires_at);
      !saved)
    return std::unexpected("save session: " + saved.error());
  return {};
}

namespace {

// Reloads when `only_if_changed` is false or the stamp moved.
void reload_accounts_from_store(ConsoleAccess& access, bool only_if_changed) {
  std::optional<std::vector<Account>> loaded;
  {
    std::lock_guard lock(access.store_mu);
    if (ConsoleStore* store = current_store(access)) {
      auto stamp = store_change_stamp(*store);
      if (only_if_changed && stamp && access.accounts_stamp == *stamp) return;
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
  if (loaded) {
    if (access.shared_account) loaded->push_back(*access.shared_account);
    std::lock_guard lock(access.accounts_mu);
    access.accounts = std::move(*loaded);
  }
  std::lock_guard lock(access.verified_mu);
  access.verified_tokens.clear();
}

}  // namespace

void reload_accounts(ConsoleAccess& access) { reload_accounts_from_store(access, false); }

void reload_accounts_if_changed(ConsoleAccess& access) { reload_accounts_from_store(access, true); }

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

void set_access_mode(ConsoleAccess& access, AccessMode mode) {
  std::lock_guard lock(access.mode_mu);
  access.mode = mode;
}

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
    const std::string_view first = std::string_view(*forwarded_proto).substr(0, forwarded_proto->find(','));
    if (iequals_ascii(trim_view(first), "https")) attributes += "; Secure";
  }
  return attributes;
}

std::string session_cookie_header(std::string_view session_key,
                                  const std::optional<std::string>& forwarded_proto) {
  return fmt::format("Set-Cookie: sorbel_console={}{}", session_key, cookie_attributes(forwarded_proto));
}

ConsoleResponse session_store_failed_response(std::string_view error) {
  fmt::print(stderr, "sorbel-runner: a sign-in was accepted but its session could not be saved: {}\n",
             error);
  std::fflush(stderr);
  return answer_json_error("503 Service Unavailable",
                           "the token was accepted, but the session could not be saved, so you are "
                           "not signed in. Try again.");
}

}  // namespace sorbel
