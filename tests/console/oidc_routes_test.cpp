// The OIDC sign-in routes against a loopback HTTPS stand-in for the identity provider (no real
// provider can run here): discovery, key set, an authorize page that sends the browser back
// with a code, and a token endpoint that checks PKCE and signs ID tokens with a test key.
#include "console/identity/oidc_routes.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "console/identity/credential_store.h"
#include "console/identity/oidc_login_table.h"
#include "console/identity/tokens.h"
#include "engine/base/sha256.h"
#include "engine/records/audit_log.h"
#include "tests/console/oidc_sign_in_provider.h"
#include "tests/console/oidc_test_support.h"
#include "tests/support/scoped_env.h"

namespace sorbel {
namespace {

using oidc_testing::Json;
using oidc_testing::OidcTestCertificate;
using oidc_testing::oidc_key_a;
using oidc_testing::b64url_sha256;
using oidc_testing::query_value;
using oidc_testing::SignInProvider;

constexpr const char* kSignInRedirect = "https://console.test/auth/oidc/callback";
// Written out by hand rather than computed, so the expected requests do not depend on the encoder
// under test. It has to change together with the plain form above.
constexpr const char* kSignInRedirectEncoded = "https%3A%2F%2Fconsole.test%2Fauth%2Foidc%2Fcallback";

// What a browser would bring back to the console: code and state from the provider's redirect, and
// the cookie from the console's own login answer. Tests alter single fields to play a different
// browser or a mixed-up login.
struct BrowserCallback {
  std::string code;
  std::string state;
  std::string login_cookie;  // the login cookie's value
};

// Gives each test its own provider, workspace directory, session store and server state, so
// pending logins, audit entries and request counters start empty. The helpers split a sign-in into
// its login and callback halves, letting a test change something in between.
class OidcRoutesTest : public testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so tests can use the store and the
  // configuration without checking them again.
  void SetUp() override {
    // With a proxy variable set on the machine, requests meant for the loopback provider could be
    // sent to the proxy. The overrides stay in a member so that they last for the whole test.
    for (const char* name : {"SORBEL_HTTPS_PROXY", "SORBEL_PROXY", "HTTPS_PROXY", "https_proxy",
                             "ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy"})
      no_proxy_.push_back(std::make_unique<testing_util::ScopedEnv>(name, std::nullopt));
    std::string pattern = (std::filesystem::temp_directory_path() / "sorbel-oidc-ws-XXXXXX").string();
    // mkdtemp replaces the trailing X characters in place, which is why the path is held in a
    // writable string and read back after the call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    workspace_ = pattern;
    state_.workspace = workspace_;
    state_.access = std::make_unique<ConsoleAccess>();
    state_.access->workspace = workspace_;
    auto store = open_console_store(workspace_);
    ASSERT_TRUE(store.has_value()) << store.error();
    state_.access->store.emplace(std::move(*store));
    OidcConfig config;
    // The provider member already exists when SetUp runs, so its address can be used as the
    // issuer.
    config.issuer = provider_.base_url();
    config.client_id = "console-client";
    config.redirect_uri = kSignInRedirect;
    config.scopes = default_oidc_scopes();
    // No default role is set, so a sign-in succeeds only if the token's groups contain ops; the
    // "no_role" refusal depends on this.
    config.role_mappings = {{"groups", "ops", ConsoleRole::Operator}};
    state_.oidc = std::move(config);
  }
  // The access object owns the store, so it is released before the directory beneath it is
  // deleted. The error_code overload keeps a failed cleanup from throwing out of the teardown.
  void TearDown() override {
    state_.access.reset();
    std::error_code ec;
    std::filesystem::remove_all(workspace_, ec);
  }

  ConsoleRequest get(std::string path) {
    ConsoleRequest r;
    r.method = "GET";
    r.path = std::move(path);
    return r;
  }

  // Starts a login and plays the browser's part at the provider.
  BrowserCallback start_login(std::optional<std::string> forwarded_proto = std::nullopt) {
    ConsoleRequest login = get("/auth/oidc/login");
    // Stands for the scheme reported by a proxy in front of the console. With "https" the cookies
    // gain the Secure attribute; without it the login cookie has none.
    login.forwarded_proto = std::move(forwarded_proto);
    ConsoleResponse answer = handle_oidc_route(login, state_);
    EXPECT_EQ(answer.status, "302 Found");
    EXPECT_EQ(answer.headers.size(), 3u);
    // EXPECT does not stop the function, and ASSERT cannot be used in one that returns a value.
    // This guard keeps a failed login from indexing headers that are not there; the caller then
    // gets empty fields.
    if (answer.headers.size() < 2) return {};
    last_login_headers_ = answer.headers;
    std::string back = provider_.browse_to(answer.headers[0].substr(std::string("Location: ").size()));
    std::smatch m;
    // Requires exactly 43 base64url characters before the semicolon. If it does not match, the
    // capture is empty and so is the cookie in the returned value.
    std::regex cookie_re("^Set-Cookie: sorbel_oidc_login=([A-Za-z0-9_-]{43});");
    EXPECT_TRUE(std::regex_search(answer.headers[1], m, cookie_re)) << answer.headers[1];
    return BrowserCallback{query_value(back, "code"), query_value(back, "state"), m[1].str()};
  }

  // Puts an unrelated cookie first, so the handler has to find the login cookie by name and not by
  // position.
  ConsoleRequest callback_request(const BrowserCallback& cb) {
    ConsoleRequest r = get("/auth/oidc/callback");
    r.query = {{"code", cb.code}, {"state", cb.state}};
    r.cookie = "other=1; sorbel_oidc_login=" + cb.login_cookie;
    return r;
  }

  // A failed read also yields an empty list, so tests that expect entries assert the size before
  // indexing.
  std::vector<AuditEntry> audit_entries() {
    auto page = read_audit_entries(workspace_, AuditFilter{});
    return page ? page->entries : std::vector<AuditEntry>{};
  }

  // Members are destroyed in reverse order: the server state goes before the provider it talks to,
  // and the proxy overrides go last.
  std::vector<std::unique_ptr<testing_util::ScopedEnv>> no_proxy_;
  SignInProvider provider_;
  std::filesystem::path workspace_;
  ConsoleServerState state_;
  std::vector<std::string> last_login_headers_;
};

// Follows one complete sign-in and checks each message on the way: the authorization request, the
// token form, the page and cookies, the stored session, the audit entry and finally a replay.
TEST_F(OidcRoutesTest, SignsInThroughTheProviderWithPkceAndBindsTheBrowser) {
  BrowserCallback cb = start_login("https");
  ASSERT_FALSE(cb.code.empty());

  // The authorization request, as exact text, parameters in their fixed order.
  const std::string query = provider_.authorize_query();
  // State, nonce and challenge are random, so they are read back, checked for shape and then built
  // into the expected text. Everything else in the query is compared literally.
  const std::string state = query_value(query, "state");
  const std::string nonce = query_value(query, "nonce");
  const std::string challenge = query_value(query, "code_challenge");
  for (const std::string* v : {&state, &nonce, &challenge})
    EXPECT_TRUE(std::regex_match(*v, std::regex("[A-Za-z0-9_-]{43}"))) << *v;
  EXPECT_NE(state, nonce);
  EXPECT_EQ(query, std::string("response_type=code&client_id=console-client&redirect_uri=") +
                       kSignInRedirectEncoded + "&scope=openid%20profile%20email&state=" + state +
                       "&nonce=" + nonce + "&code_challenge=" + challenge +
                       "&code_challenge_method=S256");
  EXPECT_EQ(last_login_headers_[1], "Set-Cookie: sorbel_oidc_login=" + cb.login_cookie +
                                        "; HttpOnly; SameSite=Lax; Path=/; Secure; Max-Age=300");
  // State travels through the provider in the URL, while the cookie stays between browser and
  // console. If the two were equal, knowing the URL would be enough to forge the cookie.
  EXPECT_NE(cb.login_cookie, state);

  ConsoleRequest callback = callback_request(cb);
  callback.forwarded_proto = "https";
  ConsoleResponse done = handle_oidc_route(callback, state_);
  ASSERT_EQ(done.status, "200 OK") << done.body;

  // The token form: five fields (no client secret), the verifier that hashes to the challenge.
  const std::string form = provider_.token_form();
  const std::string verifier = query_value(form, "code_verifier");
  // This is the S256 rule of PKCE: the challenge sent at login is the base64url SHA-256 of the
  // verifier, which is first revealed in the token request.
  EXPECT_EQ(b64url_sha256(verifier), challenge);
  EXPECT_EQ(form, "grant_type=authorization_code&code=" + cb.code + "&redirect_uri=" +
                      kSignInRedirectEncoded + "&client_id=console-client&code_verifier=" + verifier);

  // A page of our own origin moves the browser on to "/".
  EXPECT_EQ(done.content_type, "text/html; charset=utf-8");
  std::smatch secret;
  ASSERT_TRUE(std::regex_search(done.body, secret,
                                std::regex("localStorage.setItem\\('sorbel-session', '([A-Za-z0-9_-]{43})'\\);"
                                           "location.replace\\('/'\\)")))
      << done.body;
  ASSERT_GE(done.headers.size(), 2u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(done.headers[0], m,
                               std::regex("Set-Cookie: sorbel_console=([A-Za-z0-9_-]{43}); HttpOnly; "
                                          "SameSite=Strict; Path=/; Secure")))
      << done.headers[0];
  // An empty value with Max-Age=0 makes the browser drop the login cookie. Path has to match the
  // one it was set with, or the browser would keep the old cookie.
  EXPECT_EQ(done.headers[1],
            "Set-Cookie: sorbel_oidc_login=; Max-Age=0; HttpOnly; SameSite=Lax; Path=/; Secure");

  // The session is stored under a hash of two values, the cookie and the secret the page puts in
  // localStorage, so both have to be captured from the answer to find it.
  auto session = find_session(*state_.access->store, browser_session_hash({m[1].str(), secret[1].str()}));
  ASSERT_TRUE(session.has_value()) << session.error();
  ASSERT_TRUE(session->has_value());
  EXPECT_EQ((*session)->label, "u123 (Jane Doe)");
  EXPECT_EQ((*session)->role, ConsoleRole::Operator);

  auto entries = audit_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].action, "oidc.signin");
  EXPECT_EQ(entries[0].actor, "-");
  EXPECT_EQ(entries[0].target, "u123 (Jane Doe) as operator");
  EXPECT_EQ(entries[0].outcome, "allowed");

  // The same callback again: the pending login was consumed, and the code is not re-sent.
  ConsoleResponse replay = handle_oidc_route(callback_request(cb), state_);
  EXPECT_EQ(replay.status, "400 Bad Request");
  EXPECT_EQ(replay.body,
            R"({"error":"this callback does not match a login this server started, or it took too long"})");
  // The replay was turned away before the token endpoint was contacted. The discovery count of one
  // shows that login and callback share a single lookup.
  EXPECT_EQ(provider_.token_requests(), 1);
  EXPECT_EQ(provider_.discoveries(), 1);
}

TEST_F(OidcRoutesTest, AuthorizationQueryKeepsTheEndpointsQueryAndEncodesEachValue) {
  // The endpoint already has a query, so the console's parameters must be joined with "&" and not
  // a second "?".
  provider_.set_authorize_path("/authorize?tenant=t1");
  // Scopes are joined with a space and then encoded, so "openid" and "read all" become
  // openid%20read%20all. The acr values below go the same way, with the colon turned into %3A.
  state_.oidc->scopes = {"openid", "read all"};
  state_.oidc->acr_values = {"urn:mfa", "phr"};
  ConsoleResponse answer = handle_oidc_route(get("/auth/oidc/login"), state_);
  ASSERT_EQ(answer.status, "302 Found");
  const std::string& location = answer.headers[0];
  const std::string prefix = "Location: " + provider_.base_url() + "/authorize?tenant=t1&response_type=code&";
  ASSERT_EQ(location.substr(0, prefix.size()), prefix) << location;
  EXPECT_NE(location.find("&scope=openid%20read%20all&"), std::string::npos) << location;
  EXPECT_TRUE(location.ends_with("&code_challenge_method=S256&acr_values=urn%3Amfa%20phr")) << location;
  // Without a forwarded https, the login cookie is not Secure.
  EXPECT_TRUE(answer.headers[1].ends_with("; HttpOnly; SameSite=Lax; Path=/; Max-Age=300"))
      << answer.headers[1];
  EXPECT_EQ(answer.headers[2], "Cache-Control: no-store");
}

struct OidcRefusalCase {
  const char* name;
  std::function<void(Json&, Json&)> change;
  const char* refusal;
};

// The fixture already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class OidcRefusal : public OidcRoutesTest, public testing::WithParamInterface<OidcRefusalCase> {};

TEST_P(OidcRefusal, AnswersForbiddenAndAuditsTheReason) {
  // Set before the login begins, so the change is in place by the time the callback makes the
  // provider sign a token.
  provider_.set_token_change(GetParam().change);
  BrowserCallback cb = start_login();
  ConsoleResponse answer = handle_oidc_route(callback_request(cb), state_);
  EXPECT_EQ(answer.status, "403 Forbidden");
  // The expected body is built with the JSON library so that quoting and escaping match the
  // handler's output.
  EXPECT_EQ(answer.body, (Json{{"error", GetParam().refusal}}.dump()));
  // An empty header list means that a refused sign-in hands out no session cookie.
  EXPECT_TRUE(answer.headers.empty());
  auto entries = audit_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].action, "oidc.refused");
  EXPECT_EQ(entries[0].actor, "-");
  EXPECT_EQ(entries[0].role, "-");
  EXPECT_EQ(entries[0].outcome, "denied");
  EXPECT_EQ(entries[0].target, GetParam().refusal);
  EXPECT_EQ(entries[0].target.find(cb.code), std::string::npos);
}

// The changes run when the provider builds the token, so unix_now() is read at that moment and not
// when the table is created; the token is about 30 seconds past expiry however late the case runs.
// In "no_role" the group dev matches no mapping and there is no default to fall back on.
INSTANTIATE_TEST_SUITE_P(
    Tokens, OidcRefusal,
    testing::Values(
        OidcRefusalCase{"nonce_of_another_login",
                        [](Json&, Json& c) { c["nonce"] = "replayed-nonce"; },
                        "token nonce does not match this login"},
        // Inside the validator's leeway, refused by the console's own expiry check.
        OidcRefusalCase{"expired_30s_ago",
                        [](Json&, Json& c) { c["exp"] = unix_now() - 30; }, "token has expired"},
        OidcRefusalCase{"hs256_signed_with_public_text",
                        [](Json& h, Json&) { h["alg"] = "HS256"; },
                        "OIDC id_token algorithm HS256 is not supported"},
        OidcRefusalCase{"no_role",
                        [](Json&, Json& c) { c["groups"] = Json::array({"dev"}); },
                        "signed in, but no role mapping matched and no defaultRole is configured"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OidcRoutesTest, CallbackMustComeFromTheBrowserThatStartedTheLogin) {
  // No login cookie (another browser): refused, and the pending login is spent.
  BrowserCallback cb = start_login();
  ConsoleRequest foreign = callback_request(cb);
  foreign.cookie.reset();
  EXPECT_EQ(handle_oidc_route(foreign, state_).status, "400 Bad Request");
  // The cookie is right this time, yet the answer is the same, because the failed attempt already
  // used up the pending login. Each later step therefore starts a new one.
  EXPECT_EQ(handle_oidc_route(callback_request(cb), state_).status, "400 Bad Request");

  // A cookie of the right length but another value.
  cb = start_login();
  BrowserCallback wrong = cb;
  // Swaps the first character for a different one from the same alphabet, so only the value can
  // give the cookie away, not its length or form.
  wrong.login_cookie[0] = wrong.login_cookie[0] == 'A' ? 'B' : 'A';
  EXPECT_EQ(handle_oidc_route(callback_request(wrong), state_).status, "400 Bad Request");

  // A state this server never issued.
  cb = start_login();
  BrowserCallback unknown = cb;
  unknown.state = "not-a-state";
  EXPECT_EQ(handle_oidc_route(callback_request(unknown), state_).status, "400 Bad Request");

  // Two logins in one browser: the cookie is the second one's, so the first callback fails
  // and the second still works.
  BrowserCallback first = start_login();
  BrowserCallback second = start_login();
  BrowserCallback first_with_new_cookie = first;
  first_with_new_cookie.login_cookie = second.login_cookie;
  EXPECT_EQ(handle_oidc_route(callback_request(first_with_new_cookie), state_).status, "400 Bad Request");
  // The first callback spent only its own pending login, found by its state, so the second one is
  // untouched.
  EXPECT_EQ(handle_oidc_route(callback_request(second), state_).status, "200 OK");
  // Only the last login's code was ever exchanged.
  EXPECT_EQ(provider_.token_requests(), 1);
}

// A page on another port of the same host may set a login cookie of its own with a narrower
// path, which the browser sends first: the login this browser began still ends, and the stray
// cookie alone ends none.
TEST_F(OidcRoutesTest, AStrayLoginCookieSentFirstDoesNotEndTheLogin) {
  BrowserCallback cb = start_login();
  ConsoleRequest stray_only = callback_request(cb);
  stray_only.cookie = "sorbel_oidc_login=" + std::string(43, 'A');
  // This attempt also spends the pending login, which is why the loop below starts a new one for
  // each order.
  EXPECT_EQ(handle_oidc_route(stray_only, state_).status, "400 Bad Request");

  for (bool stray_first : {true, false}) {
    SCOPED_TRACE(stray_first);
    cb = start_login();
    ConsoleRequest request = callback_request(cb);
    const std::string own = "sorbel_oidc_login=" + cb.login_cookie;
    const std::string stray = "sorbel_oidc_login=" + std::string(43, 'A');
    // Both orders are tried: a handler that looked only at the first or only at the last cookie of
    // this name would fail one of them.
    request.cookie = stray_first ? stray + "; " + own : own + "; " + stray;
    EXPECT_EQ(handle_oidc_route(request, state_).status, "200 OK");
  }
}

// Fixes the limit from both sides: a callback at 299 seconds is accepted and one at 300 is not.
// The steady time is passed in, so nothing has to wait.
TEST_F(OidcRoutesTest, PendingLoginLastsUnderFiveMinutes) {
  auto t0 = std::chrono::steady_clock::now();
  auto start = [&](std::chrono::steady_clock::time_point at) {
    // Two clocks go in: the steady one ages the pending login, while the wall clock judges the
    // token. Only the first is moved, so the provider's tokens stay current.
    ConsoleResponse answer = handle_oidc_route_at(get("/auth/oidc/login"), state_, at, unix_now());
    std::string back = provider_.browse_to(answer.headers[0].substr(std::string("Location: ").size()));
    std::smatch m;
    std::regex_search(answer.headers[1], m, std::regex("sorbel_oidc_login=([^;]+)"));
    return BrowserCallback{query_value(back, "code"), query_value(back, "state"), m[1].str()};
  };
  BrowserCallback late = start(t0);
  EXPECT_EQ(handle_oidc_route_at(callback_request(late), state_, t0 + std::chrono::seconds(300),
                                 unix_now())
                .status,
            "400 Bad Request");
  BrowserCallback in_time = start(t0);
  EXPECT_EQ(handle_oidc_route_at(callback_request(in_time), state_, t0 + std::chrono::seconds(299),
                                 unix_now())
                .status,
            "200 OK");
}

TEST_F(OidcRoutesTest, ProviderFailuresAnswerBadGatewayWithoutTheCode) {
  // A callback with the provider's error parameters instead of a code.
  ConsoleRequest no_code = get("/auth/oidc/callback");
  no_code.query = {{"state", "s"}, {"error", "access_denied"}};
  // No login was started and the state is unknown, yet the answer names the absent code, so that
  // check comes before the state lookup.
  ConsoleResponse answer = handle_oidc_route(no_code, state_);
  EXPECT_EQ(answer.status, "400 Bad Request");
  EXPECT_EQ(answer.body, R"({"error":"the OIDC callback carried no code"})");

  struct TokenAnswer {
    int status;
    const char* body;
    const char* error;
  };
  // Only the short error code of a failed exchange is passed on; the description, which could
  // repeat the authorization code, is left out. A 302 counts as a failure too, and an id_token
  // that is not text counts as absent. The first expected body needs the x delimiter because its
  // text contains a parenthesis followed by a quote, which would end a plain raw string.
  for (const TokenAnswer& t : {
           TokenAnswer{400, R"({"error":"invalid_grant","error_description":"code-x spent"})",
                       R"x({"error":"OIDC token exchange: HTTP status 400 (invalid_grant)"})x"},
           TokenAnswer{302, "", R"({"error":"OIDC token exchange: HTTP status 302"})"},
           TokenAnswer{200, R"({"access_token":"at"})",
                       R"({"error":"OIDC token response carried no id_token"})"},
           TokenAnswer{200, R"({"id_token":7})",
                       R"({"error":"OIDC token response carried no id_token"})"},
       }) {
    provider_.set_token_answer(t.status, t.body);
    BrowserCallback cb = start_login();
    answer = handle_oidc_route(callback_request(cb), state_);
    EXPECT_EQ(answer.status, "502 Bad Gateway") << t.body;
    EXPECT_EQ(answer.body, t.error);
    EXPECT_EQ(answer.body.find(cb.code), std::string::npos);
  }
  provider_.set_token_answer(200, "not json");
  answer = handle_oidc_route(callback_request(start_login()), state_);
  EXPECT_EQ(answer.status, "502 Bad Gateway");
  // Only the start is compared, because the rest is the parser's own message.
  EXPECT_TRUE(answer.body.starts_with(R"({"error":"OIDC token response: )")) << answer.body;
  // Failed exchanges leave no audit entry, unlike refused tokens, which are recorded as
  // "oidc.refused".
  EXPECT_TRUE(audit_entries().empty());
}

TEST_F(OidcRoutesTest, ClientSecretIsTheSixthFormFieldWhenSet) {
  // The ampersand and the spaces, one of them trailing, test the form encoding: a space becomes
  // "+" in the token body, where the authorization URL uses %20.
  state_.oidc->client_secret = "s3cret & more ";
  BrowserCallback cb = start_login();
  ASSERT_EQ(handle_oidc_route(callback_request(cb), state_).status, "200 OK");
  EXPECT_TRUE(provider_.token_form().ends_with("&client_secret=s3cret+%26+more+"))
      << provider_.token_form();
}

TEST_F(OidcRoutesTest, WithoutConfigurationBothRoutesAnswerNotFoundAndAskNoOne) {
  state_.oidc.reset();
  for (const char* path : {"/auth/oidc/login", "/auth/oidc/callback"}) {
    ConsoleResponse answer = handle_oidc_route(get(path), state_);
    EXPECT_EQ(answer.status, "404 Not Found");
    EXPECT_EQ(answer.body, R"({"error":"this server has no OIDC login configured"})");
  }
  // A count of zero shows that the routes answer from the absent configuration without contacting
  // the provider.
  EXPECT_EQ(provider_.discoveries(), 0);
}

TEST_F(OidcRoutesTest, UnreachableProviderAnswersBadGatewayAndIsAskedAgainLater) {
  // A loopback port where no provider is expected to listen, so discovery should fail quickly at
  // the connection.
  state_.oidc->issuer = "https://127.0.0.1:1";
  ConsoleResponse answer = handle_oidc_route(get("/auth/oidc/login"), state_);
  EXPECT_EQ(answer.status, "502 Bad Gateway");
  EXPECT_NE(answer.body.find("OIDC discovery https://127.0.0.1:1/.well-known/openid-configuration: "),
            std::string::npos)
      << answer.body;
  state_.oidc->issuer = provider_.base_url();
  // The earlier failure is not held against later logins: with a reachable issuer set, the same
  // server state works at once.
  EXPECT_EQ(handle_oidc_route(get("/auth/oidc/login"), state_).status, "302 Found");
}

TEST(OidcLoginTable, FullTableGivesWayOldestFirstAndAgedLoginsAreDropped) {
  OidcLoginTable table;
  auto t0 = std::chrono::steady_clock::now();
  // Inserts one login more than the table holds, each a millisecond younger than the last, so that
  // "s0" is plainly the oldest and has to make room.
  for (std::size_t i = 0; i < kMaxPendingOidcLogins + 1; ++i)
    remember_oidc_login(table, PendingLogin{"s" + std::to_string(i), "n", "v", "b",
                                            t0 + std::chrono::milliseconds(i)},
                        t0 + std::chrono::milliseconds(i));
  EXPECT_EQ(table.logins.size(), kMaxPendingOidcLogins);
  EXPECT_FALSE(take_oidc_login(table, "s0", t0).has_value());
  EXPECT_TRUE(take_oidc_login(table, "s1", t0).has_value());
  // Taking a login removes it, so the same state cannot be used twice.
  EXPECT_FALSE(take_oidc_login(table, "s1", t0).has_value());
  // Every remaining login is aged out by a use 300 s after the newest.
  auto later = t0 + std::chrono::milliseconds(kMaxPendingOidcLogins) + kOidcLoginLifetime;
  // The newest login was made kMaxPendingOidcLogins milliseconds after t0, so at this time it is
  // exactly one lifetime old, and that already counts as expired.
  EXPECT_FALSE(take_oidc_login(table, "s2", later).has_value());
  // Asking for "s2" cleared the others as well: expired logins are swept on use, so no timer is
  // needed.
  EXPECT_TRUE(table.logins.empty());
}

}  // namespace
}  // namespace sorbel
