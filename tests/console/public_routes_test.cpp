// The routes served without credentials: the probes, the setup page and claim of an unclaimed
// console, and token sign-in with its cookie.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "console/identity/tokens.h"
#include "console/server/health_probe.h"
#include "console/server/public_routes.h"
#include "engine/records/audit_log.h"
#include "tests/e2e/e2e_support.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;
using e2e::TempDir;
using std::chrono::seconds;

// The stored form of the token "password", which the sign-in tests send for amy; changing one
// means changing the other. The text carries its own salt and cost settings, and these are low, so
// each check is quick.
constexpr std::string_view kPublicPasswordHash =
    "$argon2id$v=19$m=256,t=2,p=1$c29tZXNhbHQ$nf65EOgLrQMR/uIPnA4rEsF5h7TKyQwu9U1bMCHGi/4";

// Builds a request through parse_console_request, so tests give a method, path, headers and body
// instead of filling in the parsed form. The peer has a default because most tests do not care
// about it; the throttling test passes another address to appear as a second client.
ConsoleRequest public_request(std::string method, std::string path, std::string body = "",
                              std::vector<std::pair<std::string, std::string>> headers = {},
                              std::string peer = "10.1.1.1:3000") {
  ConsoleRequestHead head;
  head.method = std::move(method);
  head.target = std::move(path);
  head.headers = std::move(headers);
  head.peer = std::move(peer);
  return parse_console_request(head, std::move(body));
}

// Reads the audit log back from the workspace, unfiltered and newest entry first, which the
// indexes used by the tests rely on. A failed read is recorded with EXPECT, since ASSERT cannot be
// used in a function that returns a value, and the empty list then fails the caller's size check.
std::vector<AuditEntry> public_audit(const fs::path& ws) {
  auto page = read_audit_entries(ws, AuditFilter{});
  EXPECT_TRUE(page.has_value());
  return page ? page->entries : std::vector<AuditEntry>{};
}

// The clock is a plain argument in milliseconds, so the ages of the last tick are exact and
// nothing waits.
TEST(HealthProbe, LivenessAndReadiness) {
  TempDir ws;
  const std::int64_t tick_ms = 1'000'000;
  const SchedulerTickState every15{seconds(15), tick_ms};
  // Liveness does not look at the scheduler: 999 seconds without a tick would fail readiness, yet
  // the answer here is ok.
  auto live = answer_health_probe("/healthz", ws.path(), every15, tick_ms + 999'000);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->body, "ok");
  // The path must match exactly. With a trailing slash the probe gives no answer at all, rather
  // than an error response.
  EXPECT_FALSE(answer_health_probe("/readyz/", ws.path(), every15, tick_ms).has_value());

  // The elapsed time is counted from the last tick and may be negative. The expected body also
  // decides the expected status.
  struct Case {
    SchedulerTickState tick;
    std::int64_t elapsed_ms;
    std::string body;
  };
  // With a 15 second period, 75 seconds (five periods) is still ready and 76 is not. With 5
  // seconds, five periods would be 25, yet 60 is still ready and 61.5 is not, so short periods get
  // at least a minute. Ages are cut to whole seconds, 61.5 to 61, while a period of half a second
  // is shown as 1s, not 0s.
  const std::vector<Case> cases = {
      {every15, 0, "ready"},
      {every15, 75'000, "ready"},
      {every15, 76'000,
       "not ready: the scheduler has not ticked for 76s (it ticks every 15s), so no schedule is firing\n"},
      {{seconds(5), tick_ms}, 60'000, "ready"},
      {{seconds(5), tick_ms}, 61'500,
       "not ready: the scheduler has not ticked for 61s (it ticks every 5s), so no schedule is firing\n"},
      {{std::chrono::milliseconds(500), tick_ms}, 61'000,
       "not ready: the scheduler has not ticked for 61s (it ticks every 1s), so no schedule is firing\n"},
      {every15, -5'000, "ready"},  // a clock behind the last tick
  };
  for (const Case& c : cases) {
    // The cases have no names, so the body and the elapsed time together identify the one that
    // failed.
    SCOPED_TRACE(c.body + std::to_string(c.elapsed_ms));
    auto ready = answer_health_probe("/readyz", ws.path(), c.tick, tick_ms + c.elapsed_ms);
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->status, c.body == "ready" ? "200 OK" : "503 Service Unavailable");
    EXPECT_EQ(ready->content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(ready->body, c.body);
  }
  // No line of this test creates the folder, so the readiness check has made it.
  EXPECT_TRUE(fs::is_directory(ws.path() / ".sorbel"));
  // The check must also remove the file it tries its write with.
  EXPECT_FALSE(fs::exists(ws.path() / ".sorbel" / ".readyz"));
  // Without scheduler state only writability counts.
  EXPECT_EQ(answer_health_probe("/readyz", ws.path(), std::nullopt, 0)->body, "ready");
}

TEST(HealthProbe, UnwritableWorkspaceWinsOverStaleScheduler) {
  TempDir ws;
  // A plain file where the folder belongs makes the write fail for every user, including root,
  // whom permission bits would not stop.
  e2e::write_text(ws.path() / ".sorbel", "not a folder");
  // The last tick is 10,000 seconds old against a 15 second period, so the scheduler is stale as
  // well. The body must still name the folder, which shows which of the two problems is reported
  // first.
  auto ready = answer_health_probe("/readyz", ws.path(), SchedulerTickState{seconds(15), 0}, 10'000'000);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, "503 Service Unavailable");
  // What follows the colon is the system's own reason, so just the part before it is compared.
  EXPECT_TRUE(ready->body.starts_with("not ready: " + (ws.path() / ".sorbel").string() + " is not writable: "))
      << ready->body;
}

TEST(HealthProbe, DoesNotWriteThroughALink) {
  TempDir ws;
  TempDir elsewhere;
  fs::create_directories(ws.path() / ".sorbel");
  // The link's target does not exist yet. A write that followed the link would create it, which
  // makes its absence at the end the proof that nothing was written there.
  fs::create_symlink(elsewhere.path() / "victim", ws.path() / ".sorbel" / ".readyz");
  auto ready = answer_health_probe("/readyz", ws.path(), std::nullopt, 0);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, "503 Service Unavailable");
  EXPECT_FALSE(fs::exists(elsewhere.path() / "victim"));
}

// An unclaimed console (bound to 0.0.0.0, empty store) with its clock pinned.
class ConsoleClaim : public testing::Test {
 protected:
  // Runs before each claim test. Preparing access prints to stderr, and the capture keeps that out
  // of the test output. The ASSERT lines end the setup on failure, and the test body is then
  // skipped, so no test runs on a half-filled state.
  void SetUp() override {
    testing::internal::CaptureStderr();
    auto access = prepare_console_access(ws.path(), "0.0.0.0", std::nullopt);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(access.has_value()) << access.error();
    state.workspace = ws.path();
    state.bind_host = "0.0.0.0";
    state.access = std::move(*access);
    ASSERT_EQ(current_access_mode(*state.access), AccessMode::Unclaimed);
    // The code is an optional value, read here after the mode was confirmed as unclaimed.
    code = *state.access->setup_code;
    // The window is open at 899 seconds and closed at 900, so tests that leave the clock alone
    // claim in its last second.
    at_second(899);
  }

  // Replaces the console's clock with one that stands still at the given number of seconds after
  // the start. The lambda copies the computed time, so it stays valid after this call returns,
  // until the next call sets another.
  void at_second(std::int64_t offset) {
    const std::int64_t when = state.access->started_at + offset;
    state.access->now = [when] { return when; };
  }

  ConsoleResponse claim(const std::string& body) {
    return handle_public_route(public_request("POST", "/api/setup/claim", body), state);
  }

  // The pieces are joined without escaping, so callers must pass text that holds no quotes or
  // backslashes. Spaces are kept, which the trimming cases need.
  static std::string claim_body(std::string_view label, std::string_view code_text) {
    return "{\"label\":\"" + std::string(label) + "\",\"code\":\"" + std::string(code_text) + "\"}";
  }

  // Members are destroyed in reverse order, so the folder declared first outlives the state that
  // works in it.
  TempDir ws;
  ConsoleServerState state;
  std::string code;
};

// Follows one console through its whole change: the page is served, the claim succeeds, the new
// token works, and both the claim and the page are then refused.
TEST_F(ConsoleClaim, RightCodeWithinTheWindowMakesTheFirstAdministrator) {
  auto page = handle_public_route(public_request("GET", "/setup"), state);
  EXPECT_EQ(page.status, "200 OK");
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<title>Set up this Sorbel server</title>"), std::string::npos);

  testing::internal::CaptureStderr();
  // The name and the code are both sent with spaces around them. The code must still match, while
  // the answer, the log line and the audit target all repeat the name as it was sent.
  ConsoleResponse answer = claim(claim_body(" ada ", " " + code + " "));
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(answer.status, "200 OK") << answer.body;
  std::smatch m;
  // The pattern fixes the field order and the token's length; 43 URL-safe base64 characters is
  // what 32 bytes take without padding.
  ASSERT_TRUE(std::regex_match(answer.body, m,
                               std::regex(R"re(\{"token":"([A-Za-z0-9_-]{43})","label":" ada ","role":"admin"\})re")))
      << answer.body;
  const std::string token = m[1];
  EXPECT_EQ(err, "sorbel-runner: claimed by ' ada '; setup is closed\n");
  // The mode changes in the running state itself; no restart is needed before the token is
  // accepted.
  EXPECT_EQ(current_access_mode(*state.access), AccessMode::Token);
  // The account is stored under the trimmed name and its token works at once.
  auto who = authenticate_request(*state.access, {"Bearer " + token, std::nullopt, std::nullopt});
  ASSERT_TRUE(who.has_value());
  EXPECT_EQ(who->label, "ada");
  EXPECT_EQ(who->role, ConsoleRole::Admin);
  auto entries = public_audit(ws.path());
  // Viewing the page leaves no entry, so the claim's is the only one. Its actor is a dash because
  // nobody was signed in when it was made.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].action, "console.claimed");
  EXPECT_EQ(entries[0].target, " ada ");
  EXPECT_EQ(entries[0].outcome, "allowed");
  EXPECT_EQ(entries[0].actor, "-");

  // The code is still the right one and the clock has not moved, so this refusal is due to the
  // earlier claim alone.
  ConsoleResponse again = claim(claim_body("eve", code));
  EXPECT_EQ(again.status, "409 Conflict");
  EXPECT_EQ(again.body, R"({"error":"this console has already been set up"})");
  ConsoleResponse gone = handle_public_route(public_request("GET", "/setup"), state);
  EXPECT_EQ(gone.status, "410 Gone");
  EXPECT_EQ(gone.body, R"({"error":"this server has already been set up"})");
}

// The checks run in a fixed order: window, then code, then name. A request with several faults is
// answered with the first of them.
TEST_F(ConsoleClaim, RefusalsInCheckOrder) {
  const std::string window =
      "the setup window has closed. Restart the server to open it again, or set SORBEL_CONSOLE_TOKEN "
      "and set up from there";
  const std::string wrong_code = "that setup code is not the one this server printed when it started.";
  struct Case {
    std::string name;
    std::int64_t second;
    std::string body;
    std::string message_start;
  };
  // The second case has both a wrong code and an empty name, and the answer must speak of the
  // code. The changed-byte case swaps the character at index 31 for b if it is an a and for a
  // otherwise, so it always differs; this relies on a code of at least 32 characters. A body that
  // is not JSON counts as a wrong code.
  const std::vector<Case> cases = {
      {"window closed", 900, claim_body("ada", code), window},
      {"wrong code before empty name", 10, claim_body("", "0123"), wrong_code},
      {"prefix of the code", 10, claim_body("ada", code.substr(0, 31)), wrong_code},
      {"code with a byte changed", 10, claim_body("ada", code.substr(0, 31) + (code[31] == 'a' ? "b" : "a")),
       wrong_code},
      {"body not json", 10, "label=ada", wrong_code},
      {"blank name", 10, claim_body("   ", code), "an administrator needs a name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case stands at 900 seconds and the next goes back to 10, where the window is open
    // again: it is judged by the clock at each claim and not remembered as closed.
    at_second(c.second);
    ConsoleResponse answer = claim(c.body);
    EXPECT_EQ(answer.status, "409 Conflict");
    EXPECT_TRUE(answer.body.starts_with(R"({"error":")" + c.message_start)) << answer.body;
    // A refusal must leave the console open to a later claim with the right code.
    EXPECT_EQ(current_access_mode(*state.access), AccessMode::Unclaimed);
  }
  auto entries = public_audit(ws.path());
  // Each refused claim leaves one entry. The blank name of the last case appears at index 0, since
  // the newest comes first.
  ASSERT_EQ(entries.size(), cases.size());
  EXPECT_EQ(entries[0].action, "console.claim_refused");
  EXPECT_EQ(entries[0].outcome, "denied");
  EXPECT_EQ(entries[0].target, "   ");
  // The store is opened afresh from the workspace, so this checks what was written there and not
  // what the state holds.
  auto store = open_console_store(ws.path());
  EXPECT_TRUE(list_accounts(*store)->empty());
  // The page is still served after the window closed.
  at_second(5000);
  EXPECT_EQ(handle_public_route(public_request("GET", "/setup"), state).status, "200 OK");
}

TEST_F(ConsoleClaim, AccountMadeMeanwhileClosesSetup) {
  // The account is made through a separate store handle, as a command-line tool would do it, after
  // the setup found the console unclaimed. The right code within the window must still be refused,
  // so the claim has to look at the accounts again.
  auto store = open_console_store(ws.path());
  ASSERT_TRUE(upsert_account(*store, "cli", ConsoleRole::Admin, kPublicPasswordHash).has_value());
  ConsoleResponse answer = claim(claim_body("ada", code));
  EXPECT_EQ(answer.status, "409 Conflict");
  EXPECT_EQ(answer.body, R"({"error":"this console has already been set up"})");
}

// A claimed console with the account amy (token "password").
class ConsoleSignIn : public testing::Test {
 protected:
  void SetUp() override {
    {
      // The store lives in a block of its own, so this handle is closed before access is prepared.
      // The account has to exist by then, or the console would not start out as claimed.
      auto store = open_console_store(ws.path());
      ASSERT_TRUE(store.has_value());
      ASSERT_TRUE(upsert_account(*store, "amy", ConsoleRole::Operator, kPublicPasswordHash).has_value());
    }
    auto access = prepare_console_access(ws.path(), "127.0.0.1", std::nullopt);
    ASSERT_TRUE(access.has_value());
    state.workspace = ws.path();
    state.bind_host = "127.0.0.1";
    state.access = std::move(*access);
  }

  // Posts a sign-in with the given raw body, so malformed bodies can be sent too. The peer matters
  // because failures are held against the address they come from.
  ConsoleResponse sign_in(std::string body, std::vector<std::pair<std::string, std::string>> headers = {},
                          std::string peer = "10.1.1.1:3000") {
    return handle_public_route(public_request("POST", "/api/session", std::move(body), std::move(headers),
                                              std::move(peer)),
                               state);
  }

  TempDir ws;
  ConsoleServerState state;
};

TEST_F(ConsoleSignIn, AcceptedTokenGetsASessionCookie) {
  // The forwarded protocol is a list with HTTPS first, in capitals. That has to count as a secure
  // connection, which shows as the Secure attribute of the cookie.
  ConsoleResponse answer = sign_in(R"({"token":"password"})", {{"X-Forwarded-Proto", "HTTPS, http"}});
  ASSERT_EQ(answer.status, "200 OK") << answer.body;
  std::smatch secret;
  // The body hands out a session secret in addition to the cookie's own value; the two are
  // captured separately and used together below.
  ASSERT_TRUE(std::regex_match(answer.body, secret,
                               std::regex(R"re(\{"label":"amy","role":"operator","session":"([A-Za-z0-9_-]{43})"\})re")))
      << answer.body;
  ASSERT_EQ(answer.headers.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(answer.headers[0], m,
                               std::regex(R"re(Set-Cookie: sorbel_console=([A-Za-z0-9_-]{43}); HttpOnly; SameSite=Strict; Path=/; Secure)re")))
      << answer.headers[0];
  // The cookie opens the session only with the secret the answer's body gave the page.
  EXPECT_FALSE(authenticate_request(*state.access, {std::nullopt, "sorbel_console=" + m[1].str(), std::nullopt}));
  auto who = authenticate_request(*state.access, {std::nullopt, "sorbel_console=" + m[1].str(), secret[1].str()});
  ASSERT_TRUE(who.has_value());
  EXPECT_EQ(who->label, "amy");
  auto entries = public_audit(ws.path());
  // The refused attempt with the cookie alone adds no entry; just the sign-in itself is recorded.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].action, "session.sign_in");
  EXPECT_EQ(entries[0].actor, "amy");
  EXPECT_EQ(entries[0].target, "-");
  EXPECT_EQ(entries[0].outcome, "allowed");

  // Without the forwarded header the same sign-in gives a cookie that ends after its path, so it
  // has no Secure attribute.
  answer = sign_in(R"({"token":"password"})");
  ASSERT_EQ(answer.headers.size(), 1u);
  EXPECT_TRUE(answer.headers[0].ends_with("; Path=/")) << answer.headers[0];
}

TEST_F(ConsoleSignIn, RefusedTokensAreAuditedAndThenThrottled) {
  // A body that is not JSON, a token of the wrong type and a missing token all get the answer of a
  // wrong token, not a 400.
  for (const std::string body : {"not json", R"({"token":7})", R"({})"}) {
    ConsoleResponse answer = sign_in(body);
    EXPECT_EQ(answer.status, "401 Unauthorized") << body;
    EXPECT_EQ(answer.body, R"({"error":"that token was not accepted"})");
  }
  // The three malformed bodies above do not shorten this run: every one of the kFreeFailures
  // guesses still gets a 401.
  for (int i = 0; i < SignInThrottle::kFreeFailures; ++i)
    EXPECT_EQ(sign_in(R"({"token":"guess)" + std::to_string(i) + "\"}").status, "401 Unauthorized") << i;
  // The token is the right one, so the 429 shows that the hold is applied whatever token is sent.
  // The answer also tells the client when to try again.
  ConsoleResponse held = sign_in(R"({"token":"password"})");
  EXPECT_EQ(held.status, "429 Too Many Requests");
  ASSERT_EQ(held.headers.size(), 1u);
  EXPECT_TRUE(held.headers[0].starts_with("Retry-After: "));
  // Another address signs in meanwhile.
  EXPECT_EQ(sign_in(R"({"token":"password"})", {}, "10.1.1.2:3000").status, "200 OK");
  const auto entries = public_audit(ws.path());
  // Three malformed bodies, the guesses, the held attempt and the accepted one from the other
  // address make up the sum; an attempt that is held is audited too.
  ASSERT_EQ(entries.size(), 3u + SignInThrottle::kFreeFailures + 2u);
  for (const AuditEntry& entry : entries) {
    EXPECT_EQ(entry.action, "session.sign_in");
    EXPECT_EQ(entry.target, "-");
  }
  // With the newest first, index 0 is the accepted sign-in and index 1 is the held attempt,
  // recorded as unauthenticated although its token was right.
  EXPECT_EQ(entries[1].outcome, "unauthenticated");
}

// The message is about OIDC and not a general "not found", which shows that the path was passed on
// to those routes even with no login configured.
TEST_F(ConsoleSignIn, OidcPathsGoToTheOidcRoutes) {
  ConsoleResponse answer = handle_public_route(public_request("GET", "/auth/oidc/login"), state);
  EXPECT_EQ(answer.status, "404 Not Found");
  EXPECT_EQ(answer.body, R"({"error":"this server has no OIDC login configured"})");
}

}  // namespace
}  // namespace sorbel
