// The authorisation gate: which requests pass without credentials, which are refused before
// any work (not set up, foreign origin or host, unauthenticated, role too low, throttled), and
// the audit line each decision leaves.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "console/identity/tokens.h"
#include "console/server/gate.h"
#include "engine/records/audit_log.h"
#include "tests/e2e/e2e_support.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;
using e2e::TempDir;

// The hash of amy's token. The parameters m=256, t=2, p=1 travel inside the string and are tiny
// for Argon2, so each check stays fast. The throttle test presents "password" as a bearer token
// and must be admitted, so hash and token have to change together.
constexpr std::string_view kGatePasswordHash =
    "$argon2id$v=19$m=256,t=2,p=1$c29tZXNhbHQ$nf65EOgLrQMR/uIPnA4rEsF5h7TKyQwu9U1bMCHGi/4";

// Derives a session's secret from its cookie key, so that the stored row and the request header
// agree without a shared table: "s-viewer" gives "secret-s-viewer". make_state hashes this value
// and gate_request sends it; if either used another rule, no session would be recognised.
std::string gate_session_secret(std::string_view cookie_key) { return "secret-" + std::string(cookie_key); }

struct GateHeader {
  std::string name;
  std::string value;
};

// Builds the request through parse_console_request, so a target such as "/api/run?file=p.json" is
// split as the parser does it. Two headers may be added that the caller did not list: the session
// secret beside a session cookie, and a JSON content type on anything but GET. The default peer is
// loopback; the throttle test passes other addresses.
ConsoleRequest gate_request(std::string method, std::string target, std::vector<GateHeader> headers = {},
                            std::string body = "", std::string peer = "127.0.0.1:50000") {
  ConsoleRequestHead head;
  head.method = std::move(method);
  head.target = std::move(target);
  bool typed = false;
  for (auto& h : headers) {
    // Set before the empty value is skipped, so {"Content-Type", ""} both leaves the header out
    // and stops the JSON default below from being added. With the two lines swapped, that case
    // would be sent as application/json.
    typed = typed || h.name == "Content-Type";
    if (h.name == "Content-Type" && h.value.empty()) continue;  // a request without one
    head.headers.emplace_back(h.name, h.value);
    // "sorbel_console=" is 15 characters long, so the cut leaves the cookie key with its "s-":
    // "sorbel_console=s-admin" gives "s-admin" and the secret "secret-s-admin". Any other cookie
    // goes out without a secret.
    if (h.name == "Cookie" && h.value.starts_with("sorbel_console=s-"))
      head.headers.emplace_back("X-Sorbel-Session", gate_session_secret(h.value.substr(15)));
  }
  // What the console's page sends with every change.
  if (!typed && head.method != "GET") head.headers.emplace_back("Content-Type", "application/json");
  head.peer = std::move(peer);
  return parse_console_request(head, std::move(body));
}

// The session of a role as the console's page presents it: the cookie, and its secret as a
// header (gate_request adds it beside a "gate-session:" cookie).
GateHeader gate_session(std::string_view role) {
  // The role must be spelled as console_role_name spells it, because make_state builds the stored
  // key from that name. A misspelt role still makes a well-formed cookie, but one with no row
  // behind it.
  return {"Cookie", "sorbel_console=s-" + std::string(role)};
}

// A claimed console bound to 127.0.0.1 with one account (token "password") and a session per
// role ("s-viewer", "s-operator", "s-admin").
class ConsoleGate : public testing::Test {
 protected:
  // Done here and not in a constructor because the ASSERT macros need a function returning void.
  // After a fatal failure in here gtest does not run the test body, so no test works on a
  // half-built state.
  void SetUp() override { make_state("127.0.0.1", true); }

  void make_state(std::string host, bool with_credentials) {
    if (with_credentials) {
      auto store = open_console_store(ws.path());
      ASSERT_TRUE(store.has_value());
      ASSERT_TRUE(upsert_account(*store, "amy", ConsoleRole::Admin, kGatePasswordHash).has_value());
      for (ConsoleRole role : {ConsoleRole::Viewer, ConsoleRole::Operator, ConsoleRole::Admin}) {
        const std::string name = console_role_name(role);
        // Only the hash of key and secret together is handed to the store, so a request has to
        // present both. The label, "viewer-user" for a viewer, is what the tests later expect as
        // identity and audit actor. The expiry is in seconds, one hour ahead, so no session runs
        // out during a test.
        ASSERT_TRUE(save_session_row(*store, browser_session_hash({"s-" + name, gate_session_secret("s-" + name)}),
                                     name + "-user", role, unix_now() + 3600)
                        .has_value());
      }
    }
    // gtest allows one stderr capture at a time and aborts on a second. The capture is therefore
    // closed before the ASSERT below, whose early return would otherwise leave it open.
    testing::internal::CaptureStderr();
    auto access = prepare_console_access(ws.path(), host, std::nullopt);
    setup_notice = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(access.has_value()) << access.error();
    state.workspace = ws.path();
    state.bind_host = host;
    state.access = std::move(*access);
    // Read through state.access, since the local access has been moved from by now.
    state.open = state.access->open;
  }

  // Reads the log afresh on each call, newest line first, which is why the tests look at front().
  // ASSERT cannot be used in a function that returns a value, so a failed read is recorded by
  // EXPECT and an empty list returned; the test is then already marked as failed, even if it goes
  // on to expect an empty log.
  std::vector<AuditEntry> audit() {
    auto page = read_audit_entries(ws.path(), AuditFilter{});
    EXPECT_TRUE(page.has_value());
    return page ? page->entries : std::vector<AuditEntry>{};
  }

  // Declared before state and so destroyed after it: the workspace object outlives everything the
  // state holds.
  TempDir ws;
  ConsoleServerState state;
  std::string setup_notice;
};

TEST(ConsolePublicRoutes, ExactlySevenPairs) {
  const std::vector<std::pair<std::string, std::string>> public_pairs = {
      {"POST", "/api/session"},      {"GET", "/healthz"},          {"GET", "/readyz"},
      {"GET", "/setup"},             {"POST", "/api/setup/claim"}, {"GET", "/auth/oidc/login"},
      {"GET", "/auth/oidc/callback"}};
  for (const auto& [method, path] : public_pairs) EXPECT_TRUE(is_public_route(method, path)) << method << path;
  // Near misses of the public pairs. The match is exact in method and path: case counts, a
  // trailing slash makes another path, HEAD is not GET, and a query must already be cut off, so
  // "/healthz?x" does not match.
  const std::vector<std::pair<std::string, std::string>> others = {
      {"GET", "/api/session"}, {"DELETE", "/api/session"}, {"GET", "/Setup"},  {"GET", "/setup/"},
      {"POST", "/healthz"},    {"HEAD", "/healthz"},       {"get", "/healthz"}, {"GET", "/healthz?x"},
      {"GET", "/auth/oidc"},   {"POST", "/api/setup/claim/"}};
  for (const auto& [method, path] : others) EXPECT_FALSE(is_public_route(method, path)) << method << path;
}

TEST(ConsolePublicRoutes, ActionTable) {
  struct Case {
    std::string method, path, action;
    ConsoleRole role;
  };
  // The last three rows fix the fallback: a method and path pair that is not in the table becomes
  // "unknown" and needs Admin. A new route left out of the table is thus closed to viewers and
  // operators. A known path with another method, such as PUT /api/run, falls back in the same way.
  const std::vector<Case> cases = {
      {"GET", "/", "console.open", ConsoleRole::Viewer},
      {"GET", "/api/audit", "audit.read", ConsoleRole::Admin},
      {"GET", "/metrics", "metrics.read", ConsoleRole::Viewer},
      {"DELETE", "/api/session", "session.sign_out", ConsoleRole::Viewer},
      {"DELETE", "/api/admin/users", "admin.users.remove", ConsoleRole::Admin},
      {"POST", "/api/run", "pipeline.run", ConsoleRole::Operator},
      {"POST", "/api/run/async", "pipeline.run", ConsoleRole::Operator},
      {"POST", "/api/plans/run", "plan.run", ConsoleRole::Operator},
      {"POST", "/api/deploy", "pipeline.deploy", ConsoleRole::Admin},
      {"POST", "/api/admin/keys/revoke", "admin.keys.revoke", ConsoleRole::Admin},
      {"PUT", "/api/run", "unknown", ConsoleRole::Admin},
      {"GET", "/api/runs/", "unknown", ConsoleRole::Admin},
      {"get", "/api/runs", "unknown", ConsoleRole::Admin},
  };
  for (const Case& c : cases) {
    const ConsoleAction action = console_action_of(c.method, c.path);
    EXPECT_EQ(action.name, c.action) << c.method << " " << c.path;
    EXPECT_EQ(action.minimum_role, c.role) << c.method << " " << c.path;
  }
}

// Here the gate itself is asked, so the callback may carry a query: parsing removes "?code=c"
// before the pair is looked up. The POST cases also rely on the content type that gate_request
// adds, since public API routes are held to JSON too.
TEST_F(ConsoleGate, PublicPairsPassWithoutAudit) {
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/api/session"}, {"GET", "/healthz"}, {"GET", "/readyz"}, {"GET", "/setup"},
           {"POST", "/api/setup/claim"}, {"GET", "/auth/oidc/login"}, {"GET", "/auth/oidc/callback?code=c"}}) {
    SCOPED_TRACE(method + " " + target);
    EXPECT_TRUE(std::holds_alternative<GatePublic>(authorize_console_request(gate_request(method, target), state)));
  }
  EXPECT_TRUE(audit().empty());
}

// The cases share one state and one growing log. The rule they trace is that an admitted read
// leaves no line, while a refusal or an admitted change leaves exactly one.
TEST_F(ConsoleGate, DecidesRolesAndAuditsRefusalsAndWrites) {
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    std::optional<std::string> role;  // the session used; none: no credentials
    std::string body;
    std::string status;  // "" when admitted
    std::string body_expected;
    // The audit line: action, target, outcome; empty action when none is written.
    std::string action, target_logged, outcome;
  };
  // The logged target is found in steps. A file or id in the query comes first, so ?file=p.json
  // beats a body naming q.json. Next comes the body: its file, or its id when there is no file. A
  // file that is not a string ends the search, so {"file":3,"id":"x"} logs the path "/api/run" and
  // not "x"; so does a body that is not JSON. Without credentials the body is not used at all,
  // though the query still is.
  const std::vector<Case> cases = {
      {"viewer reads runs", "GET", "/api/runs", "viewer", "", "", "", "", "", ""},
      {"operator reads audit", "GET", "/api/audit", "operator", "", "403 Forbidden",
       R"({"error":"this needs the admin role; you have operator"})", "audit.read", "/api/audit", "denied"},
      {"viewer cancels", "DELETE", "/api/run?id=r1", "viewer", "", "403 Forbidden",
       R"({"error":"this needs the operator role; you have viewer"})", "pipeline.cancel", "r1", "denied"},
      {"operator PUTs", "PUT", "/api/run", "operator", "", "403 Forbidden",
       R"({"error":"this needs the admin role; you have operator"})", "unknown", "/api/run", "denied"},
      {"admin PUTs", "PUT", "/api/run", "admin", "", "", "", "unknown", "/api/run", "allowed"},
      {"trailing slash needs admin", "GET", "/api/runs/", "viewer", "", "403 Forbidden",
       R"({"error":"this needs the admin role; you have viewer"})", "unknown", "/api/runs/", "denied"},
      {"run target from query", "POST", "/api/run?file=p.json", "operator", R"({"file":"q.json"})", "", "",
       "pipeline.run", "p.json", "allowed"},
      {"run target from body", "POST", "/api/run", "operator", R"({"file":"q.json"})", "", "",
       "pipeline.run", "q.json", "allowed"},
      {"file not a string decides", "POST", "/api/run", "operator", R"({"file":3,"id":"x"})", "", "",
       "pipeline.run", "/api/run", "allowed"},
      {"id from body", "POST", "/api/run/async", "operator", R"({"id":"x"})", "", "", "pipeline.run", "x",
       "allowed"},
      {"body not json", "POST", "/api/plans/run", "admin", "{", "", "", "plan.run", "/api/plans/run",
       "allowed"},
      {"viewer signs out", "DELETE", "/api/session", "viewer", "", "", "", "session.sign_out",
       "/api/session", "allowed"},
      {"no credentials, page", "GET", "/", std::nullopt, "", "401 Unauthorized", "", "console.open", "/",
       "unauthenticated"},
      {"no credentials, api", "GET", "/api/summary", std::nullopt, "", "401 Unauthorized",
       R"({"error":"sign in to use the console"})", "summary.read", "/api/summary", "unauthenticated"},
      {"no credentials, body never read", "POST", "/api/run", std::nullopt, R"({"file":"q.json"})",
       "401 Unauthorized", R"({"error":"sign in to use the console"})", "pipeline.run", "/api/run",
       "unauthenticated"},
      {"no credentials, query target", "POST", "/api/run?file=p.json", std::nullopt, "", "401 Unauthorized",
       R"({"error":"sign in to use the console"})", "pipeline.run", "p.json", "unauthenticated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log keeps the lines of the earlier cases, so each case is measured against the count
    // just before its request.
    const std::size_t before = audit().size();
    std::vector<GateHeader> headers = {{"Host", "127.0.0.1:8080"}};
    if (c.role) headers.push_back(gate_session(*c.role));
    GateOutcome outcome = authorize_console_request(gate_request(c.method, c.target, headers, c.body), state);
    if (c.status.empty()) {
      // The pointer refers into outcome, so outcome has to stay a named variable while it is used.
      // ASSERT ends the whole test on a null pointer, because the next line dereferences it.
      auto* admitted = std::get_if<GateAuthorised>(&outcome);
      ASSERT_NE(admitted, nullptr);
      // Reading c.role here needs every case with an empty status to name a role; an admitted case
      // without one would dereference an empty optional.
      EXPECT_EQ(admitted->identity.label, *c.role + "-user");
    } else {
      auto* answer = std::get_if<GateRespond>(&outcome);
      ASSERT_NE(answer, nullptr);
      EXPECT_EQ(answer->response.status, c.status);
      // Left empty for the page case, whose body is HTML and is checked by fragments below.
      if (!c.body_expected.empty()) {
        EXPECT_EQ(answer->response.body, c.body_expected);
      }
      // Without credentials the page and the API get the same 401 but different bodies: "/"
      // answers with the sign-in page, and an API path with a JSON error.
      if (c.method == "GET" && c.target == "/") {
        EXPECT_EQ(answer->response.content_type, "text/html; charset=utf-8");
        EXPECT_NE(answer->response.body.find("<title>Sorbel - Sign in</title>"), std::string::npos);
        EXPECT_NE(answer->response.body.find(R"(fetch("/api/session")"), std::string::npos);
      }
    }
    const std::vector<AuditEntry> entries = audit();
    if (c.action.empty()) {
      EXPECT_EQ(entries.size(), before);
      continue;
    }
    // Exactly one more line: two would mean that a request was logged twice on its way through the
    // gate.
    ASSERT_EQ(entries.size(), before + 1);
    const AuditEntry& line = entries.front();
    EXPECT_EQ(line.action, c.action);
    EXPECT_EQ(line.target, c.target_logged);
    EXPECT_EQ(line.outcome, c.outcome);
    // A caller without credentials is logged as "-" for both actor and role, never as an empty
    // string.
    EXPECT_EQ(line.actor, c.role ? *c.role + "-user" : "-");
    EXPECT_EQ(line.role, c.role ? *c.role : "-");
    EXPECT_EQ(line.detail, std::nullopt);
  }
}

// Blocked requests carry a valid admin session in most cases, to show that credentials do not lift
// the block. It also comes before the public routes are let through, as POST /api/session and GET
// /healthz show.
TEST_F(ConsoleGate, ForeignOriginAndLanHostAreBlocked) {
  struct Case {
    std::string method, target;
    std::vector<GateHeader> headers;
    bool blocked;
  };
  const std::vector<Case> cases = {
      // A public API route is origin-checked before it passes.
      {"POST", "/api/session", {{"Origin", "https://evil.example"}}, true},
      {"GET", "/api/runs", {{"Origin", "http://evil.example"}, gate_session("admin")}, true},
      {"GET", "/api/runs", {{"Origin", "http://localhost:8080"}, {"Host", "localhost:8080"}, gate_session("admin")}, false},
      // Another port of this machine is another origin, whether it says so in Origin or only
      // in Referer; so is the other loopback name.
      {"POST", "/api/run", {{"Origin", "http://127.0.0.1:9999"}, {"Host", "127.0.0.1:8080"}, gate_session("admin")}, true},
      {"POST", "/api/run", {{"Referer", "http://127.0.0.1:9999/x.html"}, {"Host", "127.0.0.1:8080"}, gate_session("admin")}, true},
      {"POST", "/api/run", {{"Origin", "http://localhost:8080"}, {"Host", "127.0.0.1:8080"}, gate_session("admin")}, true},
      {"DELETE", "/api/session", {{"Origin", "null"}, {"Host", "127.0.0.1:8080"}, gate_session("admin")}, true},
      // Outside the API the Origin is not tested...
      {"GET", "/", {{"Origin", "https://evil.example"}, gate_session("admin")}, false},
      // ...but on a loopback-bound server the Host is, on every path.
      {"GET", "/metrics", {{"Host", "rebound.example:8080"}, gate_session("admin")}, true},
      {"GET", "/healthz", {{"Host", "192.168.1.5:8080"}}, true},
      {"GET", "/api/runs", {{"Host", "192.168.1.5:8080"}, gate_session("admin")}, true},
      {"GET", "/api/runs", {{"Host", "[::1]:8080"}, gate_session("admin")}, false},
  };
  for (const Case& c : cases) {
    // Uses the first header to tell the cases apart, so each case needs at least one.
    SCOPED_TRACE(c.method + " " + c.target + " " + c.headers[0].value);
    GateOutcome outcome = authorize_console_request(gate_request(c.method, c.target, c.headers), state);
    auto* answer = std::get_if<GateRespond>(&outcome);
    if (!c.blocked) {
      // Only the block is ruled out here. The admitted cases use an admin session, so a 403 could
      // not come from a role that is too low.
      EXPECT_TRUE(answer == nullptr || answer->response.status != "403 Forbidden");
      continue;
    }
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->response.status, "403 Forbidden");
    // The status alone would not tell this refusal from one over a role, which is also 403 but has
    // a JSON body. The plain text type and the fixed body do.
    EXPECT_EQ(answer->response.content_type, "text/plain");
    EXPECT_EQ(answer->response.body, "blocked: cross-origin or non-local request");
  }
  // Holds because blocked requests are not logged and the admitted cases are all reads. An
  // admitted POST or DELETE added to the table would write a line and break this check.
  EXPECT_TRUE(audit().empty());
}

// Runs once without and once with a session, as a browser may ask at either time. A path unknown
// to the action table would otherwise be refused and logged, as GET /api/runs/ is for a viewer,
// and fill the log with lines nobody caused on purpose.
TEST_F(ConsoleGate, TheBrowsersOwnIconRequestIsNotFoundAndNotAudited) {
  for (const std::vector<GateHeader>& headers : {std::vector<GateHeader>{}, std::vector<GateHeader>{gate_session("viewer")}}) {
    GateOutcome outcome = authorize_console_request(gate_request("GET", "/favicon.ico", headers), state);
    ASSERT_TRUE(std::holds_alternative<GateRespond>(outcome));
    EXPECT_EQ(std::get<GateRespond>(outcome).response.status, "404 Not Found");
  }
  EXPECT_TRUE(audit().empty());
}

TEST_F(ConsoleGate, AChangeIsTakenOnlyAsJson) {
  struct Case {
    std::string method, target, content_type;
    bool refused;
  };
  // The first three types are those an HTML form can send to another site without a CORS
  // preflight. A POST without any type is refused too, whereas DELETE without one and GET with a
  // wrong one pass. The comparison ignores case and parameters, so "Application/JSON;
  // charset=utf-8" counts as JSON.
  const std::vector<Case> cases = {
      {"POST", "/api/run", "text/plain", true},
      {"POST", "/api/session", "application/x-www-form-urlencoded", true},
      {"POST", "/api/admin/users", "multipart/form-data; boundary=x", true},
      {"POST", "/api/run", "", true},
      {"DELETE", "/api/session", "", false},
      {"POST", "/api/run", "application/json", false},
      {"POST", "/api/run", "Application/JSON; charset=utf-8", false},
      {"GET", "/api/runs", "text/plain", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.content_type);
    // Origin and Host agree and the session is an admin's, so neither the origin check nor the
    // role check can answer before or instead of the content type check.
    std::vector<GateHeader> headers = {{"Origin", "http://127.0.0.1:8080"}, {"Host", "127.0.0.1:8080"},
                                       gate_session("admin")};
    // Added for every case, also when empty: the empty value is what keeps gate_request from
    // filling in JSON.
    headers.push_back({"Content-Type", c.content_type});
    GateOutcome outcome = authorize_console_request(gate_request(c.method, c.target, headers), state);
    auto* answer = std::get_if<GateRespond>(&outcome);
    if (!c.refused) {
      EXPECT_TRUE(answer == nullptr || answer->response.status != "415 Unsupported Media Type");
      continue;
    }
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->response.status, "415 Unsupported Media Type");
    EXPECT_EQ(answer->response.body, R"({"error":"send the request with Content-Type: application/json"})");
  }
}

TEST_F(ConsoleGate, LanBoundServerTakesLanHosts) {
  ConsoleServerState lan;
  auto access = prepare_console_access(ws.path(), "0.0.0.0", std::string("tok"));
  ASSERT_TRUE(access.has_value());
  lan.workspace = ws.path();
  lan.bind_host = "0.0.0.0";
  lan.access = std::move(*access);
  GateOutcome outcome = authorize_console_request(
      gate_request("GET", "/api/runs", {{"Host", "192.168.1.5:8080"}, gate_session("viewer")}), lan);
  EXPECT_TRUE(std::holds_alternative<GateAuthorised>(outcome));
  outcome = authorize_console_request(
      gate_request("GET", "/api/runs",
                   {{"Host", "192.168.1.5:8080"}, {"Origin", "http://192.168.1.5:8080"}, gate_session("viewer")}),
      lan);
  EXPECT_TRUE(std::holds_alternative<GateAuthorised>(outcome));
  outcome = authorize_console_request(
      gate_request("GET", "/api/runs",
                   {{"Host", "192.168.1.5:8080"}, {"Origin", "http://evil.example"}, gate_session("viewer")}),
      lan);
  ASSERT_TRUE(std::holds_alternative<GateRespond>(outcome));
}

// Needs an empty workspace of its own, since the fixture's already has an account. With no
// credentials stored, no token given and a loopback name, the gate does not judge the bearer
// token: even "wrong" is admitted to an admin route under the label "local".
TEST_F(ConsoleGate, OpenConsoleAdmitsEveryoneAsLocalAdmin) {
  TempDir fresh;
  ConsoleServerState open_state;
  auto access = prepare_console_access(fresh.path(), "localhost", std::nullopt);
  ASSERT_TRUE(access.has_value());
  open_state.workspace = fresh.path();
  open_state.bind_host = "localhost";
  open_state.access = std::move(*access);
  GateOutcome outcome = authorize_console_request(
      gate_request("POST", "/api/admin/users", {{"Authorization", "Bearer wrong"}}), open_state);
  auto* admitted = std::get_if<GateAuthorised>(&outcome);
  ASSERT_NE(admitted, nullptr);
  EXPECT_EQ(admitted->identity.label, "local");
}

TEST_F(ConsoleGate, UnclaimedServerOnlyOffersSetup) {
  TempDir fresh;
  ConsoleServerState unclaimed;
  // The fixture's own capture ended in SetUp, so a new one may start. The text is thrown away; the
  // capture only keeps it out of the test output.
  testing::internal::CaptureStderr();
  auto access = prepare_console_access(fresh.path(), "0.0.0.0", std::nullopt);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(access.has_value());
  unclaimed.workspace = fresh.path();
  unclaimed.bind_host = "0.0.0.0";
  unclaimed.access = std::move(*access);
  // Everything below depends on this mode, so the test stops here if the workspace or host led to
  // another one.
  ASSERT_EQ(current_access_mode(*unclaimed.access), AccessMode::Unclaimed);
  // /readyz and POST /api/session are public on a claimed console but get 503 here: the check for
  // an unclaimed server comes before the public routes are let through. The bearer token makes no
  // difference.
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/readyz"}, {"POST", "/api/session"}, {"GET", "/"}, {"GET", "/api/runs"}}) {
    SCOPED_TRACE(method + " " + target);
    GateOutcome outcome = authorize_console_request(
        gate_request(method, target, {{"Authorization", "Bearer x"}}), unclaimed);
    auto* answer = std::get_if<GateRespond>(&outcome);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->response.status, "503 Service Unavailable");
    EXPECT_EQ(answer->response.body,
              R"({"error":"this server has not been set up yet. Open /setup to claim it"})");
  }
  // A foreign Origin is no obstacle for these two, because they lie outside /api, where Origin is
  // not tested.
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/setup"}, {"GET", "/healthz"}}) {
    SCOPED_TRACE(method + " " + target);
    EXPECT_TRUE(std::holds_alternative<GatePublic>(authorize_console_request(
        gate_request(method, target, {{"Origin", "https://evil.example"}}), unclaimed)));
  }
  // The claim changes something: only the setup page's own request, as JSON, passes.
  EXPECT_TRUE(std::holds_alternative<GatePublic>(authorize_console_request(
      gate_request("POST", "/api/setup/claim", {{"Origin", "http://10.0.0.5:8080"}, {"Host", "10.0.0.5:8080"}}),
      unclaimed)));
  // Each request breaks one condition of the claim that passed above: the first has a foreign
  // Origin, the second the right Origin but a type other than JSON.
  for (const std::vector<GateHeader>& headers :
       {std::vector<GateHeader>{{"Origin", "https://evil.example"}, {"Host", "10.0.0.5:8080"}},
        std::vector<GateHeader>{{"Origin", "http://10.0.0.5:8080"}, {"Host", "10.0.0.5:8080"},
                                {"Content-Type", "text/plain"}}}) {
    GateOutcome outcome = authorize_console_request(gate_request("POST", "/api/setup/claim", headers), unclaimed);
    EXPECT_TRUE(std::holds_alternative<GateRespond>(outcome)) << headers[0].value;
  }
  // The refusals above leave no line either, so the log of an unclaimed server stays empty.
  auto page = read_audit_entries(fresh.path(), AuditFilter{});
  ASSERT_TRUE(page.has_value());
  EXPECT_TRUE(page->entries.empty());
}

TEST_F(ConsoleGate, HeadAloneDecidesWithoutWriting) {
  // An authenticated caller is admitted by the head with nothing written; the body-aware half
  // then writes the line with the body's target.
  ConsoleRequest head = gate_request("POST", "/api/run", {gate_session("operator")});
  // The first half works from the head alone and settles who is calling. Its identity is then
  // passed to the second half, which checks the role and writes the audit line.
  GateOutcome screened = screen_console_request_head(head, state);
  auto* admitted = std::get_if<GateAuthorised>(&screened);
  ASSERT_NE(admitted, nullptr);
  EXPECT_TRUE(audit().empty());
  ConsoleRequest whole = gate_request("POST", "/api/run", {gate_session("operator")}, R"({"file":"q.json"})");
  // admitted points into screened, so this call has to come before screened is assigned again
  // further down; after that the pointer must not be used.
  GateOutcome finished = authorize_authenticated_request(whole, state, admitted->identity);
  EXPECT_TRUE(std::holds_alternative<GateAuthorised>(finished));
  ASSERT_EQ(audit().size(), 1u);
  // The target comes from the body. The head alone would have given "/api/run".
  EXPECT_EQ(audit().front().target, "q.json");
  // A viewer's write is refused by the second half.
  ConsoleRequest viewer = gate_request("POST", "/api/run", {gate_session("viewer")});
  screened = screen_console_request_head(viewer, state);
  // A viewer's POST passes the first half although the role is too low, so admission by the head
  // must not be taken as permission to act.
  ASSERT_TRUE(std::holds_alternative<GateAuthorised>(screened));
  finished = authorize_authenticated_request(viewer, state, std::get<GateAuthorised>(screened).identity);
  ASSERT_TRUE(std::holds_alternative<GateRespond>(finished));
  EXPECT_EQ(std::get<GateRespond>(finished).response.status, "403 Forbidden");
}

TEST_F(ConsoleGate, RepeatedWrongTokensFromOneAddressMustWait) {
  const std::string attacker = "10.0.0.9:4000";
  // Uses up exactly the failures that go unpunished, each with a different token. All of them must
  // still get 401; the request after the loop is the first to be held.
  for (int i = 0; i < SignInThrottle::kFreeFailures; ++i) {
    GateOutcome outcome = authorize_console_request(
        gate_request("GET", "/api/runs", {{"Authorization", "Bearer guess" + std::to_string(i)}}, "", attacker),
        state);
    ASSERT_TRUE(std::holds_alternative<GateRespond>(outcome));
    EXPECT_EQ(std::get<GateRespond>(outcome).response.status, "401 Unauthorized") << i;
  }
  // Even the right token now waits: the address is told when to come back.
  GateOutcome held = authorize_console_request(
      gate_request("GET", "/api/runs", {{"Authorization", "Bearer password"}}, "", attacker), state);
  auto* answer = std::get_if<GateRespond>(&held);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->response.status, "429 Too Many Requests");
  // ASSERT guards the index on the next line.
  ASSERT_EQ(answer->response.headers.size(), 1u);
  EXPECT_TRUE(answer->response.headers[0].starts_with("Retry-After: ")) << answer->response.headers[0];
  EXPECT_NE(answer->response.body.find("try again in"), std::string::npos);
  // The token that was sent must not be repeated in the answer.
  EXPECT_EQ(answer->response.body.find("password"), std::string::npos);
  // A held caller gets no outcome word of its own: the newest line still says "unauthenticated".
  EXPECT_EQ(audit().front().outcome, "unauthenticated");
  // Another address, and a signed-in browser at the same address, are not held up.
  GateOutcome other = authorize_console_request(
      gate_request("GET", "/api/runs", {{"Authorization", "Bearer password"}}, "", "10.0.0.10:4000"), state);
  // Also shows that "password" really is the right token, so the 429 above came from the address
  // and not from a bad credential.
  EXPECT_TRUE(std::holds_alternative<GateAuthorised>(other));
  GateOutcome browser = authorize_console_request(
      gate_request("GET", "/api/runs", {{"Authorization", "Bearer nope"}, gate_session("viewer")}, "", attacker),
      state);
  // The session cookie decides even though a wrong bearer token comes with it.
  EXPECT_TRUE(std::holds_alternative<GateAuthorised>(browser));
  // A valid API key from the held address is let through as well: it costs no Argon2 check.
  std::string key;
  {
    // The inner block closes the store before the gate is asked again; only the key is carried out
    // of it.
    auto store = open_console_store(ws.path());
    ASSERT_TRUE(store.has_value());
    auto made = add_api_key(*store, "ci", ConsoleRole::Operator, std::nullopt);
    ASSERT_TRUE(made.has_value()) << made.error();
    key = *made;
  }
  GateOutcome keyed = authorize_console_request(
      gate_request("GET", "/api/runs", {{"Authorization", "Bearer " + key}}, "", attacker), state);
  ASSERT_TRUE(std::holds_alternative<GateAuthorised>(keyed));
  // The label is the key's own name, which proves that the key was what admitted the caller.
  EXPECT_EQ(std::get<GateAuthorised>(keyed).identity.label, "ci");
}

}  // namespace
}  // namespace sorbel
