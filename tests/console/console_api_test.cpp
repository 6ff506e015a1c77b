// The authorised API's dispatch: which method and path reach which answer, a handler for every
// route that changes the workspace, sign-out's cookie parsing and whoami.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "console/identity/tokens.h"
#include "console/server/api_router.h"
#include "tests/e2e/e2e_support.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;
using e2e::TempDir;

// Builds the state by hand so that tests can call handle_console_api directly, with no server
// listening; `bind_host` is plain data here. If the access cannot be prepared, the EXPECT fails
// the test and `access` is left unset.
std::unique_ptr<ConsoleServerState> api_state(const fs::path& ws, bool open) {
  auto state = std::make_unique<ConsoleServerState>();
  state->workspace = ws;
  state->bind_host = "127.0.0.1";
  state->open = open;
  auto access = prepare_console_access(ws, "127.0.0.1", std::nullopt);
  EXPECT_TRUE(access.has_value()) << (access ? "" : access.error());
  if (access) state->access = std::move(*access);
  return state;
}

// Sets the method and path and leaves the other fields at their defaults, so a test that needs a
// cookie or a session secret adds it afterwards.
ConsoleRequest api_request(std::string method, std::string path) {
  ConsoleRequest request;
  request.method = std::move(method);
  request.path = std::move(path);
  return request;
}

// Passed straight to the handler as the caller's identity, so these tests need no token and no
// sign-in.
const ConsoleIdentity kApiAdmin{"ops", ConsoleRole::Admin};

TEST(ConsoleApiDispatch, UnknownMethodsAndPathsAreNotFound) {
  TempDir dir;
  auto state = api_state(dir.path(), false);
  struct Case {
    std::string method, path;
  };
  // Near misses of real routes: a trailing slash, a lower-case method, an upper-case path, and
  // known paths under a method they do not serve. "/api/session", for instance, answers DELETE but
  // not GET. A wrong method gets the same 404 and body as an unknown path, not a 405.
  const std::vector<Case> cases = {
      {"GET", "/api/whoami/"},    {"get", "/api/whoami"},      {"PUT", "/api/run"},
      {"HEAD", "/api/whoami"},    {"PATCH", "/api/plans"},     {"POST", "/api/whoami"},
      {"POST", "/api/pipelines"}, {"DELETE", "/api/runs"},     {"GET", "/API/WHOAMI"},
      {"GET", "/api/session"},    {"GET", "/api/run/async"},   {"DELETE", "/api/session/"},
  };
  for (const auto& c : cases) {
    ConsoleResponse r = handle_console_api(api_request(c.method, c.path), *state, kApiAdmin);
    EXPECT_EQ(r.status, "404 Not Found") << c.method << " " << c.path;
    EXPECT_EQ(r.body, R"({"error":"not found"})") << c.method << " " << c.path;
  }
}

// Every route that changes the workspace or the credential store has its handler: none is left
// answering 501 "... is not available in this build yet".
TEST(ConsoleApiDispatch, EveryWriteRouteHasItsHandler) {
  TempDir dir;
  auto state = api_state(dir.path(), false);
  // Kept by hand: a new write route is not covered until it is added here.
  const std::vector<std::pair<std::string, std::string>> writes = {
      {"POST", "/api/backfills"},   {"POST", "/api/batch/redrive"},     {"POST", "/api/watermarks"},
      {"POST", "/api/catalog"},     {"POST", "/api/schedules"},         {"POST", "/api/plans"},
      {"POST", "/api/plans/run"},   {"POST", "/api/admin/users"},       {"POST", "/api/admin/keys"},
      {"POST", "/api/admin/keys/revoke"}, {"POST", "/api/deploy"},      {"POST", "/api/run"},
      {"POST", "/api/run/async"},   {"DELETE", "/api/watermarks"},      {"DELETE", "/api/plans"},
      {"DELETE", "/api/admin/users"}, {"DELETE", "/api/run"},
  };
  for (const auto& [method, path] : writes) {
    // The requests carry no body, so a handler may well refuse them. The test therefore rules out
    // one status, 501, and asks nothing more of the answer. All of them run in turn on the same
    // state.
    ConsoleResponse r = handle_console_api(api_request(method, path), *state, kApiAdmin);
    EXPECT_NE(r.status, "501 Not Implemented") << method << " " << path << ": " << r.body;
  }
}

// The label and role come from the identity argument and `open` from the state, so each answer
// mixes the two sources. The body is compared as text, which fixes the order of its fields.
TEST(ConsoleApiDispatch, WhoamiAnswersTheGatesIdentityAndTheOpenFlag) {
  TempDir dir;
  auto open_state = api_state(dir.path(), true);
  ConsoleResponse r = handle_console_api(api_request("GET", "/api/whoami"), *open_state,
                                         ConsoleIdentity{"local", ConsoleRole::Admin});
  EXPECT_EQ(r.status, "200 OK");
  EXPECT_EQ(r.body, R"({"label":"local","role":"admin","open":true})");

  // A second state on the same workspace while `open_state` is still alive, so its store is opened
  // twice at once.
  auto state = api_state(dir.path(), false);
  r = handle_console_api(api_request("GET", "/api/whoami"), *state, ConsoleIdentity{"ann", ConsoleRole::Viewer});
  EXPECT_EQ(r.body, R"({"label":"ann","role":"viewer","open":false})");
}

// Stores a session for `key` and tells whether it is still there after a sign-out whose
// Cookie header is `cookie`.
bool api_session_survives(const std::optional<std::string>& cookie, const std::string& key) {
  TempDir dir;
  auto state = api_state(dir.path(), false);
  {
    // The block ends the lock before handle_console_api is called, leaving the handler free to
    // take `store_mu` itself.
    std::lock_guard lock(state->access->store_mu);
    // The row is stored under a hash of the cookie's key and the session secret together. It
    // expires an hour ahead, so a session missing later was deleted and did not run out.
    EXPECT_TRUE(save_session_row(*state->access->store, browser_session_hash({key, "secret"}), "ann", ConsoleRole::Viewer,
                                 unix_now() + 3600)
                    .has_value());
  }
  ConsoleRequest request = api_request("DELETE", "/api/session");
  request.cookie = cookie;
  // Must equal the secret used for the stored row: with another one the hash differs and the
  // sign-out would not find the session.
  request.session_secret = "secret";
  // The session belongs to "ann" but the identity passed is "ops", so what gets deleted depends on
  // the cookie and not on who asks.
  ConsoleResponse r = handle_console_api(request, *state, kApiAdmin);
  // The answer is the same whether or not a session was deleted; the caller learns the difference
  // from the lookup below.
  EXPECT_EQ(r.status, "200 OK");
  EXPECT_EQ(r.body, R"({"ok":true})");
  EXPECT_TRUE(r.headers.empty());
  std::lock_guard lock(state->access->store_mu);
  // The result has two layers: the outer tells whether the lookup worked, the inner whether a row
  // was found. An absent session is thus a success holding nothing.
  auto found = find_session(*state->access->store, browser_session_hash({key, "secret"}));
  EXPECT_TRUE(found.has_value());
  return found && found->has_value();
}

TEST(ConsoleApiSignOut, DeletesOnlyTheSessionItsCookieNames) {
  struct Case {
    std::string name;
    std::optional<std::string> cookie;
    bool survives;
  };
  // Worked through for key "k1": "sorbel_console =  k1  " is trimmed on both sides of the equals
  // sign and deletes the session. With two console cookies "k1" is found in either position, so
  // stopping at the first or keeping just the last would fail a case. "k1=x" is split at its first
  // equals sign, giving the key "k1=x", which names no stored session.
  const std::vector<Case> cases = {
      {"no cookie header", std::nullopt, true},
      {"another cookie only", "theme=dark", true},
      {"unknown session key", "sorbel_console=nope", true},
      {"console cookie alone", "sorbel_console=k1", false},
      {"blanks around name and value after another cookie", "theme=dark;  sorbel_console =  k1  ", false},
      {"a stray console cookie sent first", "sorbel_console=other; sorbel_console=k1", false},
      {"a stray console cookie sent after", "sorbel_console=k1; sorbel_console=other", false},
      {"name is case-sensitive", "Sorbel_Console=k1", true},
      {"value holding an equals sign is kept whole", "sorbel_console=k1=x", true},
  };
  // Every case gets a workspace and store of its own, so a deletion in one cannot affect the next.
  for (const auto& c : cases) EXPECT_EQ(api_session_survives(c.cookie, "k1"), c.survives) << c.name;
}

}  // namespace
}  // namespace sorbel
