// Who a console request is: the access mode decided at start, the order in which a cookie, an
// API key and an account token are tried, sessions, the header parsing they rest on, and the
// throttle that slows down token guessing.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "console/identity/access.h"
#include "console/identity/sign_in_throttle.h"
#include "console/identity/tokens.h"
#include "tests/e2e/e2e_support.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;
using e2e::TempDir;

// argon2id of "password" with small costs (see console_tokens_test.cpp), so tests stay quick.
constexpr std::string_view kAccessPasswordHash =
    "$argon2id$v=19$m=256,t=2,p=1$c29tZXNhbHQ$nf65EOgLrQMR/uIPnA4rEsF5h7TKyQwu9U1bMCHGi/4";

// A failed preparation is reported here but does not stop the test. The helper then returns null,
// so callers assert on the pointer before they use it.
std::unique_ptr<ConsoleAccess> access_prepared(const fs::path& ws, std::string_view host,
                                               std::optional<std::string> token = std::nullopt) {
  auto access = prepare_console_access(ws, host, std::move(token));
  EXPECT_TRUE(access.has_value()) << (access ? "" : access.error());
  return access ? std::move(*access) : nullptr;
}

// Each account gets the same password hash, so the token "password" proves whichever account the
// store holds, and the label tells which one answered. ASSERT needs a void function and returns
// only from this helper, not from the test that calls it.
void access_add_account(const fs::path& ws, std::string_view label, ConsoleRole role) {
  auto store = open_console_store(ws);
  ASSERT_TRUE(store.has_value());
  ASSERT_TRUE(upsert_account(*store, label, role, kAccessPasswordHash).has_value());
}

// Returns the plain key, which callers put in a Bearer header, or an empty string when no key
// could be made. It uses EXPECT because ASSERT cannot return from a function with a value.
std::string access_add_key(const fs::path& ws, std::string_view label, ConsoleRole role,
                           std::optional<std::int64_t> expires_at = std::nullopt) {
  auto store = open_console_store(ws);
  EXPECT_TRUE(store.has_value());
  auto key = add_api_key(*store, label, role, expires_at);
  EXPECT_TRUE(key.has_value());
  return key ? *key : std::string();
}

// On localhost and on the wildcard host alike, a live credential gives Token mode. With none, only
// the exact loopback spellings in the table give Open. The upper-case name and another loopback
// address are Unclaimed, so the comparison neither folds case nor accepts the whole loopback
// range.
TEST(ConsoleAccessModes, DecidedFromHostAndCredentials) {
  struct Case {
    std::string host;
    bool account;
    bool shared_token;
    bool live_key;
    bool revoked_key;
    AccessMode expected;
  };
  const std::vector<Case> cases = {
      {"localhost", false, false, false, false, AccessMode::Open},
      {"127.0.0.1", false, false, false, false, AccessMode::Open},
      {"::1", false, false, false, false, AccessMode::Open},
      {"[::1]", false, false, false, false, AccessMode::Open},
      {"localhost", false, false, false, true, AccessMode::Open},  // a revoked key is no credential
      {"localhost", true, false, false, false, AccessMode::Token},
      {"localhost", false, true, false, false, AccessMode::Token},
      {"localhost", false, false, true, false, AccessMode::Token},
      {"127.0.0.2", false, false, false, false, AccessMode::Unclaimed},
      {"0.0.0.0", false, false, false, false, AccessMode::Unclaimed},
      {"LOCALHOST", false, false, false, false, AccessMode::Unclaimed},
      {"0.0.0.0", false, false, true, false, AccessMode::Token},
      {"0.0.0.0", true, false, false, false, AccessMode::Token},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + (c.account ? " account" : "") + (c.shared_token ? " token" : "") +
                 (c.live_key ? " key" : "") + (c.revoked_key ? " revoked" : ""));
    // Each case gets its own workspace, since accounts and keys left by an earlier row would turn
    // a later one into Token mode.
    TempDir ws;
    if (c.account) access_add_account(ws.path(), "amy", ConsoleRole::Viewer);
    if (c.live_key) access_add_key(ws.path(), "ci", ConsoleRole::Viewer);
    if (c.revoked_key) {
      // The key has to exist before it can be revoked. Both happen before the access is prepared,
      // because the mode is decided from what the store holds then.
      access_add_key(ws.path(), "old", ConsoleRole::Viewer);
      auto store = open_console_store(ws.path());
      ASSERT_TRUE(revoke_api_key(*store, "old").has_value());
    }
    // The set-up notice is printed during preparation, so the capture wraps just that call. It is
    // read back before the assertion below, because an early return would leave the capture open
    // and GoogleTest allows only one at a time.
    testing::internal::CaptureStderr();
    auto access = access_prepared(ws.path(), c.host,
                                  c.shared_token ? std::optional<std::string>("s3cret") : std::nullopt);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(access);
    EXPECT_EQ(current_access_mode(*access), c.expected);
    // The flag and the setup code have to agree with the mode: open is set in Open alone, and a
    // setup code exists in Unclaimed alone.
    EXPECT_EQ(access->open, c.expected == AccessMode::Open);
    EXPECT_EQ(access->setup_code.has_value(), c.expected == AccessMode::Unclaimed);
    if (c.expected == AccessMode::Unclaimed) {
      // regex_match compares the whole string, so the code is exactly 32 lower-case hex digits.
      EXPECT_TRUE(std::regex_match(*access->setup_code, std::regex("[0-9a-f]{32}")));
      EXPECT_NE(err.find("sorbel-runner: NOT SET UP. This console is reachable on " + c.host +
                         " and has no accounts, so for the next 15 minutes"),
                std::string::npos)
          << err;
      // The printed code must be the very one held in the access object, on a line of its own
      // between blank lines.
      EXPECT_NE(err.find("\n\n    setup code: " + *access->setup_code + "\n\nAnyone who can read"),
                std::string::npos)
          << err;
    } else {
      // Open and Token starts print nothing at all, so any stray warning fails the row.
      EXPECT_EQ(err, "");
    }
  }
}

// In Open mode credentials are not judged. A wrong Bearer token and an unknown cookie still give
// the local admin, where Token mode would refuse them.
TEST(ConsoleAccessModes, OpenServerTreatsEveryCallerAsLocalAdmin) {
  TempDir ws;
  auto access = access_prepared(ws.path(), "localhost");
  ASSERT_TRUE(access);
  // The three fields are the Authorization header, the Cookie header and the session secret, in
  // that order.
  auto who = authenticate_request(*access, {std::string("Bearer wrong"), std::string("sorbel_console=x"), std::nullopt});
  ASSERT_TRUE(who.has_value());
  EXPECT_EQ(who->label, "local");
  EXPECT_EQ(who->role, ConsoleRole::Admin);
}

TEST(ConsoleAccessModes, BlankSharedTokenIsRefused) {
  TempDir ws;
  // A token of only a space and a tab is an error rather than "no token". Treated as absent, it
  // would start this localhost console in Open mode.
  auto access = prepare_console_access(ws.path(), "localhost", std::string(" \t"));
  ASSERT_FALSE(access.has_value());
  EXPECT_EQ(access.error(), "--token was given but is empty");
}

TEST(ConsoleAccessModes, StartPurgesExpiredSessions) {
  TempDir ws;
  access_add_account(ws.path(), "amy", ConsoleRole::Admin);
  {
    // The inner block closes this store before the access opens its own.
    auto store = open_console_store(ws.path());
    // Rows are filed under the hash of the session key, not the key itself. The last argument is
    // the expiry in Unix seconds, so 1 is long past, while the other row has 1000 seconds left.
    ASSERT_TRUE(save_session_row(*store, hash_token_hex("old"), "amy", ConsoleRole::Admin, 1).has_value());
    ASSERT_TRUE(save_session_row(*store, hash_token_hex("new"), "amy", ConsoleRole::Admin,
                                 unix_now() + 1000)
                    .has_value());
  }
  auto access = access_prepared(ws.path(), "localhost");
  ASSERT_TRUE(access);
  // Reading access->store directly requires store_mu. In the checks below the arrow steps through
  // the lookup's result, so has_value() asks whether a row was found, not whether the lookup
  // worked.
  std::lock_guard lock(access->store_mu);
  EXPECT_FALSE(find_session(*access->store, hash_token_hex("old"))->has_value());
  EXPECT_TRUE(find_session(*access->store, hash_token_hex("new"))->has_value());
}

// The first argument wins when both are given. A value with some text in it is returned untouched,
// so " b " keeps its spaces. Two absent values succeed with nullopt, which differs from the error
// given for a blank one.
TEST(RequireNonemptyCredential, FlagWinsAndBlankIsRefused) {
  EXPECT_EQ(require_nonempty_credential("a", "b").value(), std::optional<std::string>("a"));
  EXPECT_EQ(require_nonempty_credential(std::nullopt, " b ").value(), std::optional<std::string>(" b "));
  EXPECT_EQ(require_nonempty_credential(std::nullopt, std::nullopt).value(), std::nullopt);
  // A blank first value does not fall through to the good second one. Falling through would hide
  // that the value the caller chose was empty.
  auto blank = require_nonempty_credential(std::string("  "), std::string("good"));
  ASSERT_FALSE(blank.has_value());
  EXPECT_TRUE(blank.error().starts_with("a console credential was supplied but is empty."));
  EXPECT_FALSE(require_nonempty_credential(std::nullopt, std::string("")).has_value());
}

// A token-mode workspace with one account (amy, token "password"), one live operator key, one
// revoked key, one key expiring at the test clock's second, and sessions live and expiring now.
class ConsoleAuthentication : public testing::Test {
 protected:
  // The tests set the access clock to this fixed second, so expiry can be checked to the exact
  // second without sleeping.
  static constexpr std::int64_t kNow = 2'000'000'000;

  // The order matters. The account and keys are stored before the access is prepared, so it starts
  // in Token mode. The sessions come afterwards, because storing them needs the access object and
  // takes the expiry from its clock.
  void SetUp() override {
    access_add_account(ws.path(), "amy", ConsoleRole::Admin);
    live_key = access_add_key(ws.path(), "ci", ConsoleRole::Operator);
    revoked_key = access_add_key(ws.path(), "gone", ConsoleRole::Admin);
    expiring_key = access_add_key(ws.path(), "late", ConsoleRole::Admin, kNow);
    {
      auto store = open_console_store(ws.path());
      ASSERT_TRUE(revoke_api_key(*store, "gone").has_value());
    }
    access = access_prepared(ws.path(), "localhost");
    ASSERT_TRUE(access);
    // Stored as a sign-in stores them, each with its secret "s-{key}", living twelve hours from
    // the clock's reading.
    access->now = [] { return kNow + 1 - 43200; };
    // Twelve hours are 43200 seconds, so this session expires at kNow + 1 - 43200 + 43200 = kNow +
    // 1. It has one second left when the tests run.
    ASSERT_TRUE(store_browser_session(*access, {"live-session", "s-live-session"}, "sam", ConsoleRole::Viewer));
    access->now = [] { return kNow - 43200; };
    // This one expires at exactly kNow, the second the tests run at, which already counts as
    // expired.
    ASSERT_TRUE(store_browser_session(*access, {"ending-session", "s-ending-session"}, "sam", ConsoleRole::Viewer));
    // From here on the clock reads kNow. A test that needs a later time replaces it again.
    access->now = [] { return kNow; };
  }

  // A cookie brings the secret its session was stored with, as the page sends it.
  std::optional<std::string> who(std::optional<std::string> authorization,
                                 std::optional<std::string> cookie = std::nullopt) {
    // Stays empty without a console cookie. Otherwise it follows the first cookie of that name, so
    // the cookie value "live-session" brings "s-live-session", the secret stored in SetUp.
    std::optional<std::string> secret;
    if (cookie)
      if (auto key = cookie_value(*cookie, "sorbel_console")) secret = "s-" + *key;
    auto identity = authenticate_request(*access, {authorization, cookie, secret});
    if (!identity) return std::nullopt;
    // Gives the label and role in one string, such as "sam/viewer", so a single comparison shows
    // which credential was accepted and with what rights. A refused request gives nullopt.
    return identity->label + "/" + console_role_name(identity->role);
  }

  // Members are destroyed in reverse order, so declaring the directory first means the access
  // object goes away before its workspace does.
  TempDir ws;
  std::unique_ptr<ConsoleAccess> access;
  std::string live_key, revoked_key, expiring_key;
};

// The label shows which credential won: sam comes from the session, ci from the API key and amy
// from the account token. The cookie is tried first, but one that matches no session is no
// refusal, and the key is tried next.
TEST_F(ConsoleAuthentication, FirstAcceptedCredentialWins) {
  ASSERT_EQ(current_access_mode(*access), AccessMode::Token);
  struct Case {
    std::string name;
    std::optional<std::string> authorization;
    std::optional<std::string> cookie;
    std::optional<std::string> expected;
  };
  // The scheme word must be exactly "Bearer", while spaces around its value are dropped. The key
  // that expires at kNow is refused at kNow, so the expiry second itself is already too late.
  const std::vector<Case> cases = {
      {"session cookie", std::nullopt, "sorbel_console=live-session", "sam/viewer"},
      {"cookie before key", "Bearer " + live_key, "a=b; sorbel_console=live-session", "sam/viewer"},
      {"unknown cookie falls to key", "Bearer " + live_key, "sorbel_console=nope", "ci/operator"},
      {"api key", "Bearer " + live_key, std::nullopt, "ci/operator"},
      {"spaces around key", "Bearer  " + live_key + " ", std::nullopt, "ci/operator"},
      {"lower-case scheme", "bearer " + live_key, std::nullopt, std::nullopt},
      {"basic scheme", "Basic YW15OnBhc3N3b3Jk", std::nullopt, std::nullopt},
      {"revoked key", "Bearer " + revoked_key, std::nullopt, std::nullopt},
      {"key expiring this second", "Bearer " + expiring_key, std::nullopt, std::nullopt},
      {"account token", std::string("Bearer password"), std::nullopt, "amy/admin"},
      {"wrong token", std::string("Bearer passw0rd"), std::nullopt, std::nullopt},
      {"empty bearer", std::string("Bearer "), std::nullopt, std::nullopt},
      {"nothing", std::nullopt, std::nullopt, std::nullopt},
      {"first of two cookies", std::nullopt, "sorbel_console=live-session; sorbel_console=nope",
       "sam/viewer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(who(c.authorization, c.cookie), c.expected);
  }
}

// The recorded time must equal kNow, which shows that it comes from the access clock and not the
// system's.
TEST_F(ConsoleAuthentication, ApiKeyUseIsRecorded) {
  ASSERT_EQ(who("Bearer " + live_key), "ci/operator");
  // Taken only after the request has been authenticated, to cover the direct read of the store
  // below.
  std::lock_guard lock(access->store_mu);
  auto keys = list_api_keys(*access->store);
  ASSERT_TRUE(keys.has_value());
  // Without this flag the test would pass on a list that lacks the key altogether.
  bool seen = false;
  for (const ApiKeyInfo& key : *keys)
    if (key.label == "ci") {
      seen = true;
      EXPECT_EQ(key.last_used_at, std::optional<std::int64_t>(kNow));
    }
  EXPECT_TRUE(seen);
}

// Presenting an expired session also deletes its row. The live session, one second from its end,
// must stay, so the removal is not a sweep of everything.
TEST_F(ConsoleAuthentication, SessionPresentedAtItsExpiryIsRefusedAndRemoved) {
  EXPECT_EQ(who(std::nullopt, "sorbel_console=ending-session"), std::nullopt);
  std::lock_guard lock(access->store_mu);
  // A browser session is filed under a hash made from the cookie key and the secret together, so
  // the lookup needs both.
  EXPECT_FALSE(find_session(*access->store, browser_session_hash({"ending-session", "s-ending-session"}))->has_value());
  EXPECT_TRUE(find_session(*access->store, browser_session_hash({"live-session", "s-live-session"}))->has_value());
}

// A live API key authenticates requests but cannot be exchanged for a session. Only a token that
// proves an account can.
TEST_F(ConsoleAuthentication, SignInMakesASessionOnlyForAccountTokens) {
  EXPECT_FALSE(sign_in_with_token(*access, live_key).has_value());
  EXPECT_FALSE(sign_in_with_token(*access, "passw0rd").has_value());
  EXPECT_FALSE(sign_in_with_token(*access, "").has_value());
  auto signed_in = sign_in_with_token(*access, "password");
  // The result has two layers. The outer one is empty for a token that is not accepted, as in the
  // three calls above. The inner one holds either the session or an error text, printed if the
  // next check fails.
  ASSERT_TRUE(signed_in.has_value());
  ASSERT_TRUE(signed_in->has_value()) << signed_in->error();
  const std::string key = (*signed_in)->session.cookie_key;
  const std::string secret = (*signed_in)->session.secret;
  // The whole string must match, so key and secret are each 43 characters of the URL-safe base64
  // alphabet, with no padding and nothing that would break a cookie header.
  EXPECT_TRUE(std::regex_match(key, std::regex("[A-Za-z0-9_-]{43}")));
  EXPECT_TRUE(std::regex_match(secret, std::regex("[A-Za-z0-9_-]{43}")));
  EXPECT_EQ((*signed_in)->identity.label, "amy");
  // The cookie stays the same in each call. What varies is the secret and the use, which is Api
  // unless a call names another.
  auto session_who = [&](std::optional<std::string> with_secret, SessionUse use = SessionUse::Api) {
    auto identity = authenticate_request(*access, {std::nullopt, "sorbel_console=" + key, with_secret}, use);
    return identity ? std::optional<std::string>(identity->label) : std::nullopt;
  };
  EXPECT_EQ(session_who(secret), "amy");
  // The cookie alone, or with another secret, opens nothing but the page.
  EXPECT_EQ(session_who(std::nullopt), std::nullopt);
  // This has the form of the fixture's secrets but is not the one issued at sign-in, so a
  // well-formed guess is refused like a missing secret.
  EXPECT_EQ(session_who("s-" + key), std::nullopt);
  EXPECT_EQ(session_who(std::nullopt, SessionUse::PageOnly), "amy");
  // The session lives 12 hours by the access clock, and not a second longer.
  access->now = [] { return kNow + 43199; };
  // The sign-in happened at kNow, so the session ends at kNow + 43200 and kNow + 43199 is its last
  // good second.
  EXPECT_EQ(session_who(secret), "amy");
  access->now = [] { return kNow + 43200; };
  EXPECT_EQ(session_who(secret), std::nullopt);
  // The page-only use waives the secret but not the expiry.
  EXPECT_EQ(session_who(std::nullopt, SessionUse::PageOnly), std::nullopt);
}

TEST_F(ConsoleAuthentication, VerifiedTokenIsCachedUntilReload) {
  // This first request proves the token with a full check and so fills the cache that the rest of
  // the test relies on.
  ASSERT_EQ(who(std::string("Bearer password")), "amy/admin");
  {
    // The account is removed from the store; the proven token still passes from the cache.
    std::lock_guard lock(access->store_mu);
    ASSERT_TRUE(delete_account(*access->store, "amy").has_value());
  }
  EXPECT_EQ(who(std::string("Bearer password")), "amy/admin");
  // Reloading forgets proven tokens as well as re-reading the accounts. Code that removes an
  // account and wants it shut out at once depends on this call.
  reload_accounts(*access);
  EXPECT_EQ(who(std::string("Bearer password")), std::nullopt);
  auto roles = list_account_roles(*access);
  // A store without accounts is a success with an empty list, unlike a missing store, for which
  // the same call fails.
  ASSERT_TRUE(roles.has_value());
  EXPECT_TRUE(roles->empty());
}

// The open connection keeps reading a removed or replaced file, and its change counter never
// moves: the store is judged by the file at its path.
TEST_F(ConsoleAuthentication, AReplacedStoreIsReadAnewAndARemovedOneFailsClosed) {
  const fs::path db = ws.path() / ".sorbel" / "console.db";
  // SQLite in WAL mode may keep recent commits in the "-wal" file, so the database and its side
  // files move together. Moving only the main file could lose rows or pair it with another store's
  // log.
  auto move_store = [&](const fs::path& from, const fs::path& to) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::error_code ec;
      // The error_code overload does not throw, because the side files need not exist at that
      // moment.
      fs::rename(from.string() + suffix, to.string() + suffix, ec);
    }
  };
  // All three kinds of credential are used once before the swap, so anything remembered from the
  // old store is in place and would show up in the checks that follow.
  ASSERT_EQ(who(std::string("Bearer password")), "amy/admin");
  ASSERT_EQ(who(std::nullopt, "sorbel_console=live-session"), "sam/viewer");
  ASSERT_EQ(who("Bearer " + live_key), "ci/operator");

  // Another store in its place (a backup restored, a store made anew): its accounts count, and
  // nothing of the old one, a token proven a moment ago included.
  move_store(db, ws.path() / "kept.db");
  // Opening the store at the now empty path creates a new one. Its account has the same password
  // under another label, so a remembered proof would answer "amy/admin" where the new store gives
  // "bob/viewer".
  access_add_account(ws.path(), "bob", ConsoleRole::Viewer);
  EXPECT_EQ(who(std::string("Bearer password")), "bob/viewer");
  EXPECT_EQ(who(std::nullopt, "sorbel_console=live-session"), std::nullopt);
  EXPECT_EQ(who("Bearer " + live_key), std::nullopt);

  // No store at all: nothing stored signs in, and no file is made in its place.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix);
  EXPECT_EQ(who(std::string("Bearer password")), std::nullopt);
  EXPECT_EQ(who(std::nullopt, "sorbel_console=live-session"), std::nullopt);
  EXPECT_FALSE(sign_in_with_token(*access, "password").has_value());
  // A missing store is reported as a failure, not as an empty account list, so callers can tell
  // "no accounts" from "cannot read them".
  EXPECT_FALSE(list_account_roles(*access).has_value());
  // Checked after the lookups and the sign-in attempt, so it covers them all: none may create a
  // database as a side effect.
  EXPECT_FALSE(fs::exists(db));

  // The old store put back is read again.
  move_store(ws.path() / "kept.db", db);
  // No restart or explicit reload is needed. The account, session and key of the old store work
  // again as soon as its files are back at the path.
  EXPECT_EQ(who(std::string("Bearer password")), "amy/admin");
  EXPECT_EQ(who(std::nullopt, "sorbel_console=live-session"), "sam/viewer");
  EXPECT_EQ(who("Bearer " + live_key), "ci/operator");
}

TEST(ConsoleSharedToken, AuthenticatesAsTokenAdminBeforeAndAfterReload) {
  TempDir ws;
  access_add_account(ws.path(), "amy", ConsoleRole::Viewer);
  // The shared token counts as a credential, and the spaces around it are kept on purpose for the
  // check below.
  auto access = access_prepared(ws.path(), "0.0.0.0", std::string(" shared "));
  ASSERT_TRUE(access);
  EXPECT_EQ(current_access_mode(*access), AccessMode::Token);
  // The token is hashed as given, surrounding spaces included; a Bearer header trims its value.
  auto identity = verify_account_token(*access, " shared ").identity;
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(identity->label, "token");
  EXPECT_EQ(identity->role, ConsoleRole::Admin);
  // The shared account is not in the store, so a reload that rebuilt the list from stored rows
  // alone would lose it. Asking again afterwards proves that it is put back.
  reload_accounts(*access);
  identity = verify_account_token(*access, " shared ").identity;
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(identity->label, "token");
  // Stored accounts keep working beside the shared token, each under its own label.
  auto amy = verify_account_token(*access, "password").identity;
  ASSERT_TRUE(amy.has_value());
  EXPECT_EQ(amy->label, "amy");
  // The shared account is not a stored account.
  auto roles = list_account_roles(*access);
  ASSERT_TRUE(roles.has_value());
  // Two tokens are accepted but only one account is listed, so the shared one stays out of
  // listings.
  ASSERT_EQ(roles->size(), 1u);
  EXPECT_EQ((*roles)[0].first, "amy");
}

// Surrounding spaces and letter case are ignored, but the word must match in full: "administrator"
// is not taken for "admin".
TEST(ConsoleAccessText, RoleWords) {
  EXPECT_EQ(parse_console_role(" Admin "), ConsoleRole::Admin);
  EXPECT_EQ(parse_console_role("OPERATOR"), ConsoleRole::Operator);
  EXPECT_EQ(parse_console_role("viewer"), ConsoleRole::Viewer);
  EXPECT_EQ(parse_console_role("administrator"), std::nullopt);
  EXPECT_EQ(parse_console_role(""), std::nullopt);
}

// Spaces around name and value are dropped, names are case-sensitive and must match whole, and a
// piece is split at its first "=", so "a=b" survives as a value. An empty value is still a value,
// distinct from nullopt for a missing cookie.
TEST(ConsoleAccessText, CookieValues) {
  struct Case {
    std::string header;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"sorbel_console=abc", "abc"},
      {"a=1; sorbel_console = abc ; b=2", "abc"},
      {"sorbel_console=first; sorbel_console=second", "first"},
      {"sorbel_console; sorbel_console=later", "later"},  // a piece without "=" is skipped
      {"x_sorbel_console=abc", std::nullopt},
      {"Sorbel_Console=abc", std::nullopt},
      {"sorbel_console=a=b", "a=b"},
      {"sorbel_console=", ""},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(cookie_value(c.header, "sorbel_console"), c.expected);
  }
}

// Every value of the name, in the order sent, each once: the one a server issued may come
// after a stray one a neighbour's page set with a narrower path.
TEST(ConsoleAccessText, EveryCookieValueOfTheName) {
  struct Case {
    std::string header;
    std::vector<std::string> expected;
  };
  // Repeats collapse to one entry and the first position counts. An empty value is kept as an
  // entry, while a bare name without "=" adds nothing.
  const std::vector<Case> cases = {
      {"", {}},
      {"other=1", {}},
      {"sorbel_console=stray; a=1; sorbel_console=own", {"stray", "own"}},
      {"sorbel_console = own ; sorbel_console=own", {"own"}},
      {"sorbel_console=; sorbel_console=x", {"", "x"}},
      {"Sorbel_Console=x; sorbel_console", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(cookie_values(c.header, "sorbel_console"), c.expected);
  }
}

// The argument may be a comma-separated list, and only its first entry counts, trimmed and without
// regard to case. So "http, https" gets no Secure attribute while "HTTPS, http" does. Browsers do
// not send a Secure cookie over plain HTTP, so adding it wrongly would break sign-in there.
TEST(ConsoleAccessText, CookieIsSecureOnlyBehindHttps) {
  const std::string plain = "; HttpOnly; SameSite=Strict; Path=/";
  EXPECT_EQ(cookie_attributes(std::nullopt), plain);
  EXPECT_EQ(cookie_attributes(std::string("http")), plain);
  EXPECT_EQ(cookie_attributes(std::string("http, https")), plain);
  EXPECT_EQ(cookie_attributes(std::string("HTTPS, http")), plain + "; Secure");
  EXPECT_EQ(cookie_attributes(std::string(" https ")), plain + "; Secure");
  EXPECT_EQ(session_cookie_header("k", std::string("https")),
            "Set-Cookie: sorbel_console=k; HttpOnly; SameSite=Strict; Path=/; Secure");
}

TEST(ConsoleAccessText, SessionNotSavedAnswerHidesTheReasonFromTheCaller) {
  testing::internal::CaptureStderr();
  ConsoleResponse response = session_store_failed_response("disk full");
  const std::string err = testing::internal::GetCapturedStderr();
  // The store's reason goes to stderr for the operator. The body is compared in full below, so the
  // text "disk full" cannot slip into it.
  EXPECT_EQ(err, "sorbel-runner: a sign-in was accepted but its session could not be saved: disk full\n");
  EXPECT_EQ(response.status, "503 Service Unavailable");
  EXPECT_EQ(response.body,
            R"({"error":"the token was accepted, but the session could not be saved, so you are not signed in. Try again."})");
}

TEST(SignInThrottleTest, WaitsGrowAfterFreeFailures) {
  SignInThrottle throttle;
  const std::int64_t t = 1000;
  // One failure fewer than kFreeFailures costs nothing. The next one, just after the loop, starts
  // the waits.
  for (int i = 0; i < SignInThrottle::kFreeFailures - 1; ++i) {
    throttle.record_failure("10.0.0.1", t);
    EXPECT_EQ(throttle.wait_seconds("10.0.0.1", t), 0) << i;
  }
  throttle.record_failure("10.0.0.1", t);
  EXPECT_EQ(throttle.wait_seconds("10.0.0.1", t), 1);
  throttle.record_failure("10.0.0.1", t);
  EXPECT_EQ(throttle.wait_seconds("10.0.0.1", t), 2);
  throttle.record_failure("10.0.0.1", t);
  // The waits double: 1, 2, then 4 seconds counted from the last failure. Read one second later, 3
  // of the 4 remain.
  EXPECT_EQ(throttle.wait_seconds("10.0.0.1", t + 1), 3);
  EXPECT_EQ(throttle.wait_seconds("10.0.0.2", t), 0);  // other addresses are not held up
  // Thirty further doublings would run far past any useful wait, so the result must stop at
  // kMaxWaitSeconds.
  for (int i = 0; i < 30; ++i) throttle.record_failure("10.0.0.1", t);
  EXPECT_EQ(throttle.wait_seconds("10.0.0.1", t), SignInThrottle::kMaxWaitSeconds);
  EXPECT_EQ(throttle.wait_seconds("10.0.0.1", t + SignInThrottle::kMaxWaitSeconds), 0);
}

TEST(SignInThrottleTest, OldFailuresAreForgottenAndTheTableStaysBounded) {
  SignInThrottle throttle;
  // Ten failures are enough to pass the free ones, so there is a wait to be forgotten.
  for (int i = 0; i < 10; ++i) throttle.record_failure("a", 100);
  EXPECT_GT(throttle.wait_seconds("a", 100), 0);
  EXPECT_EQ(throttle.wait_seconds("a", 100 + SignInThrottle::kForgetAfterSeconds), 0);
  // Each address fails once, one second after the one before, so a higher number means a newer
  // entry. The loop goes 50 past the limit to force entries out.
  for (std::size_t i = 0; i < SignInThrottle::kMaxAddresses + 50; ++i)
    throttle.record_failure("addr" + std::to_string(i), 5000 + static_cast<std::int64_t>(i));
  EXPECT_LE(throttle.tracked_addresses(), SignInThrottle::kMaxAddresses);
  // The newest addresses are kept.
  for (int i = 0; i < 10; ++i)
    throttle.record_failure("addr" + std::to_string(SignInThrottle::kMaxAddresses + 49), 9000);
  // The index kMaxAddresses + 49 is the last one the loop above used. Its ten failures at 9000
  // must still add up to a wait although the table has been filled.
  EXPECT_GT(throttle.wait_seconds("addr" + std::to_string(SignInThrottle::kMaxAddresses + 49), 9000), 0);
}

// A bracketed address loses its brackets and port. A bare IPv6 address has several colons and no
// port, so it is left whole instead of being cut at its last colon. Empty input stays empty.
TEST(SignInThrottleTest, PeerAddressDropsThePort) {
  EXPECT_EQ(peer_address("10.1.2.3:5555"), "10.1.2.3");
  EXPECT_EQ(peer_address("[::1]:80"), "::1");
  EXPECT_EQ(peer_address("::1"), "::1");
  EXPECT_EQ(peer_address(""), "");
  EXPECT_EQ(peer_address("host"), "host");
}

// Behind a trusted proxy the throttle counts the client the proxy names; anyone else's
// X-Forwarded-For says nothing, so a client cannot pick the address its wrong tokens count against.
TEST(ConsoleThrottleAddress, TheProxysClientOnlyBehindATrustedProxy) {
  TempDir ws;
  // Written before the access is prepared, which is when the proxy list is read. The second entry
  // has spaces around it to show that entries are trimmed.
  e2e::write_text(ws.path() / ".sorbel" / "settings.json", R"({"trusted_proxies": ["10.0.0.5", " ::1 "]})");
  auto access = access_prepared(ws.path(), "localhost");
  ASSERT_TRUE(access);
  EXPECT_EQ(access->trusted_proxies, (std::vector<std::string>{"10.0.0.5", "::1"}));
  struct Case {
    const char* peer;
    std::optional<std::string> forwarded;
    const char* counted;
  };
  // The header is read from its right end. In the second row the last entry wins over the one the
  // client could have put before it. In the third the last entry is itself a trusted proxy, so the
  // one before it counts. Without a header, or from an untrusted peer, the peer's own address is
  // used.
  for (const Case& c : {Case{"10.0.0.5:4000", "198.51.100.7", "198.51.100.7"},
                        Case{"10.0.0.5:4000", "1.1.1.1, 198.51.100.7", "198.51.100.7"},
                        Case{"[::1]:4000", "203.0.113.9, 10.0.0.5", "203.0.113.9"},
                        Case{"10.0.0.5:4000", std::nullopt, "10.0.0.5"},
                        Case{"192.0.2.44:4000", "198.51.100.7", "192.0.2.44"}}) {
    ConsoleRequest request;
    request.peer = c.peer;
    request.forwarded_for = c.forwarded;
    EXPECT_EQ(throttle_address(*access, request), c.counted) << c.peer;
  }
}

// The checks of unproven tokens hold few threads together: with every Argon2 slot taken and
// the waiting room full, a further token is answered at once, 503, and counts against no one.
TEST(ConsoleTokenChecks, AreBoundedAsAWhole) {
  TempDir ws;
  access_add_account(ws.path(), "amy", ConsoleRole::Admin);
  auto access = access_prepared(ws.path(), "0.0.0.0");
  ASSERT_TRUE(access);
  // Two acquires use up the slots, so no check can start until they are released below.
  access->argon2_slots.acquire();
  access->argon2_slots.acquire();
  // Setting the counter to its limit stands in for a crowd of waiting threads, so the test needs
  // none of its own.
  access->waiting_token_checks = kMaxWaitingTokenChecks;
  const auto started = std::chrono::steady_clock::now();
  // The token is the right one and still gets Busy, not a mismatch: the outcome says that nothing
  // was checked.
  EXPECT_EQ(verify_account_token(*access, "password").outcome, TokenCheck::Busy);
  ConsoleRequest request;
  request.peer = "127.0.0.9:5000";
  request.authorization = "Bearer wrong-token";
  CredentialVerdict verdict = check_request_credentials(*access, request);
  // One limit covers both calls above, the direct check and the one through a request, so neither
  // can have queued for a slot.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
  ASSERT_TRUE(verdict.answer);
  EXPECT_EQ(verdict.answer->status, "503 Service Unavailable");
  // A Busy answer says nothing about the token, so it must not be recorded as a failure. Otherwise
  // a loaded server would make honest callers wait.
  EXPECT_EQ(access->throttle.tracked_addresses(), 0u);
  // With room to wait but no slot, a check waits the short limit, not a minute.
  access->waiting_token_checks = 0;
  EXPECT_EQ(verify_account_token(*access, "password").outcome, TokenCheck::Busy);
  // The clock was started before the quick refusals, so the two spare seconds also absorb their
  // time.
  EXPECT_LT(std::chrono::steady_clock::now() - started, kTokenCheckWait + std::chrono::seconds(2));
  // Each acquire above needs its release. Afterwards the same token matches, which shows that the
  // earlier Busy results were not remembered against it.
  access->argon2_slots.release();
  access->argon2_slots.release();
  EXPECT_EQ(verify_account_token(*access, "password").outcome, TokenCheck::Matched);
}

}  // namespace
}  // namespace sorbel
