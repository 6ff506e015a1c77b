// The console's write routes as functions: accounts and API keys (the last administrator kept
// under every change), batch redrive, deployment names and their refusals, watermarks and the
// backfill actions with their refusals.

#include <gtest/gtest.h>

#include "engine/context/workspace/deployed_pipelines.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "console/identity/access.h"
#include "console/identity/tokens.h"
#include "console/routes/admin.h"
#include "console/routes/backfill_tasks.h"
#include "console/routes/saved_state.h"
#include "console/routes/workspace.h"
#include "engine/incremental/backfill_store.h"
#include "engine/incremental/watermarks.h"
#include "engine/orchestration/schedules/schedule_store.h"
#include "engine/orchestration/work/batch_redrive.h"
#include "tests/console/console_workspace_support.h"
#include "tests/e2e/e2e_support.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;
using testing_support::ConsoleWorkspace;
using OJson = nlohmann::ordered_json;

// Fills a request from plain values, so the tests call the route functions directly without a
// server or a socket. Members other than these four keep their defaults.
ConsoleRequest write_route_request(std::string method, std::string path, std::string body,
                             std::map<std::string, std::string> query = {}) {
  ConsoleRequest request;
  request.method = std::move(method);
  request.path = std::move(path);
  request.body = std::move(body);
  request.query = std::move(query);
  return request;
}

// Parses into ordered JSON; a body that isn't JSON throws, which GoogleTest reports as a failure
// of the running test.
OJson write_answer_json(const ConsoleResponse& response) { return OJson::parse(response.body); }

// Gives a fixed text when the answer holds no error, so a comparison against an expected refusal
// fails readably instead of throwing on the missing member.
std::string write_answer_error(const ConsoleResponse& response) {
  auto body = write_answer_json(response);
  return body.contains("error") ? body["error"].get<std::string>() : std::string("(no error)");
}

// A workspace whose state has an open credential store, as `serve` builds it.
class WriteRoutesWorkspace : public ::testing::Test {
 protected:
  void SetUp() override {
    auto access = prepare_console_access(ws.root(), "127.0.0.1", std::nullopt);
    // A fatal failure in SetUp keeps the test body from running, which matters because access()
    // dereferences the value stored on the next line.
    ASSERT_TRUE(access.has_value()) << access.error();
    ws.state().access = std::move(*access);
  }
  ConsoleServerState& state() { return ws.state(); }
  ConsoleAccess& access() { return *ws.state().access; }

  // Sends the label and role unchanged and returns the raw response, so the same helper serves
  // successes and refusals. Adding a label that already exists replaces that account's role and
  // token.
  ConsoleResponse add_account(const std::string& label, const std::string& role) {
    OJson body = {{"label", label}, {"role", role}};
    return add_account_route(write_route_request("POST", "/api/admin/users", body.dump()), state());
  }
  ConsoleResponse remove_account(const std::string& label) {
    OJson body = {{"label", label}};
    return remove_account_route(write_route_request("DELETE", "/api/admin/users", body.dump()), state());
  }
  // Whether the browser session of cookie `key` (its secret "s-{key}") still signs in.
  bool has_session(const std::string& key) {
    // This helper reads the store itself and not through a route, so it takes the store's mutex
    // first.
    std::lock_guard lock(access().store_mu);
    // The result has two layers: the outer one says whether the lookup worked, the inner one
    // whether a session was found. Only a failed lookup is reported here as a test failure; a
    // missing session is a plain false.
    auto found = find_session(*access().store, browser_session_hash({key, "s-" + key}));
    EXPECT_TRUE(found.has_value());
    return found && found->has_value();
  }
  // The secret must be built as in has_session, "s-" before the key, or the hash computed there
  // would not match the stored session.
  bool open_session(const std::string& key, const std::string& label, ConsoleRole role) {
    return store_browser_session(access(), {key, "s-" + key}, label, role).has_value();
  }
  std::vector<std::pair<std::string, ConsoleRole>> roles() {
    auto listed = list_account_roles(access());
    // A failed listing is recorded as a failure but still returns an empty vector, so the caller's
    // comparison can go on.
    EXPECT_TRUE(listed.has_value());
    return listed.value_or(std::vector<std::pair<std::string, ConsoleRole>>{});
  }

  // GoogleTest builds a new fixture object for each test, so no account, key or session carries
  // over from one test to the next.
  ConsoleWorkspace ws;
};

using ConsoleAccountRoutes = WriteRoutesWorkspace;

TEST_F(ConsoleAccountRoutes, RolesAreReadLooselyAndCheckedBeforeTheLabel) {
  // The role is matched without regard to case or surrounding spaces: "Operator " is accepted and
  // answered as "operator".
  ConsoleResponse added = add_account("  ana ", "Operator ");
  ASSERT_EQ(added.status, "200 OK") << added.body;
  OJson body = write_answer_json(added);
  EXPECT_EQ(body["label"], "  ana ");  // answered as sent, stored trimmed
  EXPECT_EQ(body["role"], "operator");
  EXPECT_EQ(body["token"].get<std::string>().size(), 43u);
  EXPECT_EQ(roles(), (std::vector<std::pair<std::string, ConsoleRole>>{{"ana", ConsoleRole::Operator}}));

  // Both members are bad here. The role's message is the one that comes back, which pins the order
  // of the two checks.
  ConsoleResponse root = add_account("   ", "root");
  EXPECT_EQ(root.status, "400 Bad Request");
  EXPECT_EQ(write_answer_error(root), "role must be viewer, operator or admin");
  ConsoleResponse blank = add_account("   ", "admin");
  EXPECT_EQ(write_answer_error(blank), "an account needs a name");
  // An unparsable body is treated like one without members: the absent role gets past the role
  // check and the absent label is what is refused.
  ConsoleResponse unparsable = add_account_route(write_route_request("POST", "/api/admin/users", "{nope"), state());
  EXPECT_EQ(write_answer_error(unparsable), "an account needs a name");
  // Still only "ana": none of the three refusals stored an account.
  EXPECT_EQ(roles().size(), 1u);
}

TEST_F(ConsoleAccountRoutes, ReissuingReplacesTheTokenAndSignsTheOldOneOut) {
  const std::string first = write_answer_json(add_account("ana", "viewer"))["token"];
  ASSERT_TRUE(verify_account_token(access(), first));
  ASSERT_TRUE(open_session("session-of-ana", "ana", ConsoleRole::Viewer));
  // Checked before the reissue, so that the false at the end proves the session was ended and not
  // that it never existed.
  ASSERT_TRUE(has_session("session-of-ana"));
  // The same label again, now with another role: the route updates the one account and hands out a
  // new token.
  const std::string second = write_answer_json(add_account("ana", "operator"))["token"];
  EXPECT_FALSE(verify_account_token(access(), first));
  auto identity = verify_account_token(access(), second);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity.identity->role, ConsoleRole::Operator);
  // The browser session falls together with the old token; otherwise a browser signed in as a
  // viewer would outlive the credential it came from.
  EXPECT_FALSE(has_session("session-of-ana"));
}

TEST_F(ConsoleAccountRoutes, TheLastAdministratorIsNeverRemovedOrDowngraded) {
  // With a single administrator, both ways of losing the role are tried: removing the account and
  // adding it again with a lower role.
  const std::string admin_token = write_answer_json(add_account("root-a", "admin"))["token"];
  ConsoleResponse removed = remove_account("root-a");
  EXPECT_EQ(removed.status, "409 Conflict");
  EXPECT_EQ(write_answer_error(removed), "that is the last administrator; make someone else an admin first");
  ConsoleResponse downgraded = add_account("root-a", "viewer");
  EXPECT_EQ(downgraded.status, "409 Conflict");
  EXPECT_EQ(write_answer_error(downgraded), "that is the last administrator; make someone else an admin first");
  // Both refusals left the account and its token as they were.
  EXPECT_EQ(roles(), (std::vector<std::pair<std::string, ConsoleRole>>{{"root-a", ConsoleRole::Admin}}));
  // The downgrade goes through the route that issues tokens, so this also shows that the refusal
  // came before the old token was replaced.
  EXPECT_TRUE(verify_account_token(access(), admin_token));

  // A second administrator lifts the block on the first one, and nothing else about "root-a"
  // changes.
  ASSERT_EQ(add_account("root-b", "admin").status, "200 OK");
  ASSERT_TRUE(open_session("session-of-a", "root-a", ConsoleRole::Admin));
  ConsoleResponse now_removed = remove_account("root-a");
  ASSERT_EQ(now_removed.status, "200 OK") << now_removed.body;
  EXPECT_EQ(now_removed.body, R"({"removed":"root-a"})");
  // A removal takes the token and the open browser session with it, so neither can be used after
  // the account is gone.
  EXPECT_FALSE(verify_account_token(access(), admin_token));
  EXPECT_FALSE(has_session("session-of-a"));
  // The rule follows the current accounts and not a fixed one: "root-b" is now the last
  // administrator and is held in turn.
  EXPECT_EQ(remove_account("root-b").status, "409 Conflict");
}

TEST_F(ConsoleAccountRoutes, OtherRolesAndUnknownLabelsAreNotHeldByTheAdministratorTest) {
  ASSERT_EQ(add_account("olga", "operator").status, "200 OK");
  // The rule counts administrators and not accounts, so an operator can be removed even when no
  // account would be left.
  EXPECT_EQ(remove_account("olga").body, R"({"removed":"olga"})");  // the last account, no admin
  ConsoleResponse missing = remove_account("olga");
  EXPECT_EQ(missing.status, "404 Not Found");
  EXPECT_EQ(write_answer_error(missing), "no account with that name");
  ASSERT_EQ(add_account("root", "admin").status, "200 OK");
  // Labels compare exactly on removal: a padded label is another account.
  EXPECT_EQ(remove_account(" root").status, "404 Not Found");
}

TEST_F(ConsoleAccountRoutes, TwoRemovalsAtOnceLeaveOneAdministrator) {
  ASSERT_EQ(add_account("a", "admin").status, "200 OK");
  ASSERT_EQ(add_account("b", "admin").status, "200 OK");
  // Each thread writes only its own response, and both are read after the joins, so the responses
  // need no lock.
  ConsoleResponse ra, rb;
  std::thread ta([&] { ra = remove_account("a"); });
  std::thread tb([&] { rb = remove_account("b"); });
  ta.join();
  tb.join();
  // Adds the two comparisons as 0 or 1. Exactly one removal may win: if counting the
  // administrators and deleting the row were separate steps, both threads could see two
  // administrators and leave none.
  const int ok = (ra.status == "200 OK") + (rb.status == "200 OK");
  EXPECT_EQ(ok, 1) << ra.body << " " << rb.body;
  EXPECT_EQ(roles().size(), 1u);
}

// One value of expiresDays and the key lifetime in seconds it must lead to; an empty lifetime
// means the key never expires.
struct KeyExpiryCase {
  const char* name;
  // Kept as raw JSON text and not as a number, so that the table can also hold a fraction, a
  // quoted string or nothing.
  const char* expires_days;  // JSON text of the member, or nullptr when absent
  std::optional<std::int64_t> lifetime;
};

// The base already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class ConsoleKeyExpiry : public WriteRoutesWorkspace, public ::testing::WithParamInterface<KeyExpiryCase> {};

TEST_P(ConsoleKeyExpiry, OnlyWholeDaysOfOneOrMoreSetAnExpiry) {
  // The body is left open here and closed after the optional member. The first case becomes
  // {"label":" etl ","role":"operator","expiresDays":30}.
  std::string body = R"({"label":" etl ","role":"operator")";
  if (GetParam().expires_days) body += std::string(R"(,"expiresDays":)") + GetParam().expires_days;
  body += "}";
  ConsoleResponse issued = add_api_key_route(write_route_request("POST", "/api/admin/keys", body), state());
  // Unusable expiry values don't refuse the request: the key is issued in each case, and only its
  // expiry differs.
  ASSERT_EQ(issued.status, "200 OK") << issued.body;
  OJson answer = write_answer_json(issued);
  EXPECT_EQ(answer["label"], " etl ");
  EXPECT_EQ(answer["role"], "operator");
  EXPECT_TRUE(answer["key"].get<std::string>().starts_with("sorbel_"));
  // The rows are read directly from the store, so the mutex is held from here to the end of the
  // test, after the route call has returned.
  std::lock_guard lock(access().store_mu);
  auto keys = list_api_keys(*access().store);
  ASSERT_TRUE(keys && keys->size() == 1);
  // The answer repeats the label as sent, while the stored row holds it trimmed, as with accounts.
  EXPECT_EQ((*keys)[0].label, "etl");
  if (!GetParam().lifetime) {
    EXPECT_FALSE((*keys)[0].expires_at);
  } else {
    ASSERT_TRUE((*keys)[0].expires_at);
    // The expiry counts from the request's clock reading, taken just before the row's.
    const std::int64_t lifetime = *(*keys)[0].expires_at - (*keys)[0].created_at;
    EXPECT_LE(lifetime, *GetParam().lifetime);
    // One second of slack covers a clock tick between the two readings: thirty days may show as
    // 2592000 or 2591999.
    EXPECT_GE(lifetime, *GetParam().lifetime - 1);
  }
}

// Lifetimes are days times 86400, so 30 gives 2592000. The lambda turns each case name into the
// test's suffix, which has to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ConsoleKeyExpiry,
                         ::testing::Values(KeyExpiryCase{"thirty_days", "30", 2592000},
                                           KeyExpiryCase{"one_day", "1", 86400},
                                           KeyExpiryCase{"zero", "0", std::nullopt},
                                           KeyExpiryCase{"negative", "-1", std::nullopt},
                                           KeyExpiryCase{"fraction", "1.5", std::nullopt},
                                           KeyExpiryCase{"text", "\"30\"", std::nullopt},
                                           KeyExpiryCase{"absent", nullptr, std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConsoleAccountRoutes, KeysNeedANameAndRevokeCountsOnlyLiveOnes) {
  // Returns the whole response, so that the same lambda serves the two refusals and the two keys
  // issued after them.
  auto issue = [&](const std::string& body) {
    return add_api_key_route(write_route_request("POST", "/api/admin/keys", body), state());
  };
  // No role is sent here, yet the label is what is refused: for keys, too, an absent role passes
  // the role check, while "owner" on the next line does not.
  EXPECT_EQ(write_answer_error(issue(R"({"label":"  "})")), "a key needs a name, so it can be recognised later");
  EXPECT_EQ(write_answer_error(issue(R"({"label":"x","role":"owner"})")), "role must be viewer, operator or admin");
  ASSERT_EQ(issue(R"({"label":"etl"})").status, "200 OK");
  // A label is not unique among keys: the second "etl" is added beside the first, even with
  // another role.
  ASSERT_EQ(issue(R"({"label":"etl","role":"admin"})").status, "200 OK");
  auto revoke = [&](const std::string& body) {
    return revoke_api_key_route(write_route_request("POST", "/api/admin/keys/revoke", body), state());
  };
  // One call revokes each live key under the label, here both, whatever their roles.
  EXPECT_EQ(revoke(R"({"label":"etl"})").body, R"({"revoked":"etl","count":2})");
  // The revoked keys no longer count, so a repeat is answered as an unknown name and not as a
  // success with a count of 0.
  ConsoleResponse again = revoke(R"({"label":"etl"})");
  EXPECT_EQ(again.status, "404 Not Found");
  EXPECT_EQ(write_answer_error(again), "no live key with that name");
  // An empty body is not a separate error: without a label, no live key matches.
  EXPECT_EQ(revoke("").status, "404 Not Found");
}

// --- batch redrive -------------------------------------------------------------------------

std::string redrive_ledger_line(int index, const char* status) {
  // The day is index + 1 after a literal zero, so index 2 gives 2026-01-03; the date stays valid
  // only up to index 8. The doubled braces are fmt's escape for single ones.
  return fmt::format(R"({{"v":1,"index":{},"status":"{}","at":"2026-01-0{}T00:00:00+00:00","worker":"h/1"}})",
                     index, status, index + 1);
}

TEST(BatchRedrive, KeepsTheFinishedAttemptsInTheirOrder) {
  ConsoleWorkspace ws;
  const fs::path ledger = ws.root() / "batches" / "orders.ledger.ndjson";
  // The batch's input file stands beside the ledger and is counted at the end of the test.
  ws.put("batches/orders.ndjson", "");
  // Five attempts with one unreadable line between them. The "error" and "retry" attempts are the
  // two to clear, and the three "ok" lines must survive.
  ws.put("batches/orders.ledger.ndjson",
         redrive_ledger_line(0, "ok") + "\n" + redrive_ledger_line(1, "error") + "\nnot json\n" + redrive_ledger_line(2, "ok") +
             "\n" + redrive_ledger_line(3, "retry") + "\n" + redrive_ledger_line(4, "ok") + "\n");
  auto cleared = redrive_batch(ws.root(), "orders");
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_EQ(*cleared, 2u);  // the unreadable line is not counted, but it goes
  // The kept lines are compared as text, so they must come through unchanged and in their order,
  // not parsed and written anew in another form.
  EXPECT_EQ(e2e::read_text(ledger),
            redrive_ledger_line(0, "ok") + "\n" + redrive_ledger_line(2, "ok") + "\n" + redrive_ledger_line(4, "ok") + "\n");
  // Nothing was left beside the ledger.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(ws.root() / "batches")) ++files;
  // The input file and the ledger. A temporary file left over from the rewrite would make it
  // three.
  EXPECT_EQ(files, 2u);
}

TEST(BatchRedrive, NothingToClearLeavesTheLedgerUntouched) {
  ConsoleWorkspace ws;
  // With no failed attempt there is no rewrite, so the unreadable line stays here, while in the
  // test above it was dropped along with the cleared ones.
  const std::string text = redrive_ledger_line(0, "ok") + "\ngarbage\n";
  ws.put("batches/done.ledger.ndjson", text);
  auto cleared = redrive_batch(ws.root(), "done");
  ASSERT_TRUE(cleared);
  EXPECT_EQ(*cleared, 0u);
  EXPECT_EQ(e2e::read_text(ws.root() / "batches" / "done.ledger.ndjson"), text);
  // A batch without a ledger counts as having nothing to clear. It is no error, and no empty
  // ledger is created for it.
  auto none = redrive_batch(ws.root(), "never-ran");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  EXPECT_FALSE(fs::exists(ws.root() / "batches" / "never-ran.ledger.ndjson"));
}

TEST(BatchRedrive, RouteRefusesIdsThatAreNoPlainName) {
  ConsoleWorkspace ws;
  // Lies where "../outside" would lead from the batches folder and holds a failed attempt, so a
  // redrive that followed the id would visibly change it.
  ws.put("outside.ledger.ndjson", redrive_ledger_line(0, "error") + "\n");
  // No id, an id that is no string and a body that doesn't parse are all answered as a missing id.
  for (const char* body : {R"({})", R"({"id":5})", "not json"}) {
    ConsoleResponse r = redrive_batch_route(write_route_request("POST", "/api/batch/redrive", body), ws.state());
    EXPECT_EQ(r.status, "400 Bad Request");
    EXPECT_EQ(write_answer_error(r), "missing id") << body;
  }
  // The empty string is a string, so it passes the check for a missing id and is refused by the
  // name check instead.
  for (const char* id : {"../outside", "..", "a/b", "c:d", ""}) {
    OJson body = {{"id", id}};
    ConsoleResponse r = redrive_batch_route(write_route_request("POST", "/api/batch/redrive", body.dump()), ws.state());
    EXPECT_EQ(r.status, "400 Bad Request") << id;
    EXPECT_EQ(write_answer_error(r), fmt::format("batch id \"{}\" is not a plain file name", id));
  }
  // The failed attempt is still there, so none of the refused ids reached the file.
  EXPECT_EQ(e2e::read_text(ws.root() / "outside.ledger.ndjson"), redrive_ledger_line(0, "error") + "\n");

  ws.put("batches/b.ndjson", "");
  ws.put("batches/b.ledger.ndjson", redrive_ledger_line(0, "error") + "\n");
  ConsoleResponse r = redrive_batch_route(write_route_request("POST", "/api/batch/redrive", R"({"id":"b"})"), ws.state());
  ASSERT_EQ(r.status, "200 OK") << r.body;
  OJson answer = write_answer_json(r);
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["cleared"], 1);
  EXPECT_EQ(answer["status"]["id"], "b");
  // The status in the answer is taken after the clearing: the one failed attempt counts under
  // "cleared" and no longer under "failed".
  EXPECT_EQ(answer["status"]["failed"], 0);
}

// --- deploy ----------------------------------------------------------------------------------

constexpr const char* kDeployDoc = R"({"nodes":[]})";

// Keeps the deploy tests to a state and a body; the method and path are the same for all of them.
ConsoleResponse deploy_via_route(ConsoleServerState& state, const std::string& body) {
  return deploy_pipeline_route(write_route_request("POST", "/api/deploy", body), state);
}

// The name goes through JSON's own quoting, so backslashes in it still give a valid body. `extra`
// is pasted in unquoted after the pipeline and must therefore start with a comma and hold complete
// members.
std::string deploy_body(const std::string& name, const char* extra = "") {
  return fmt::format(R"({{"name":{},"pipeline":{}{}}})", OJson(name).dump(), kDeployDoc, extra);
}

// A body that must be refused with exactly this error text. `name` only labels the generated test.
struct RefusedDeployCase {
  const char* name;
  std::string body;
  std::string error;
};

class RefusedDeploy : public ::testing::TestWithParam<RefusedDeployCase> {};

TEST_P(RefusedDeploy, WritesNothing) {
  ConsoleWorkspace ws;
  ConsoleResponse r = deploy_via_route(ws.state(), GetParam().body);
  EXPECT_EQ(r.status, "400 Bad Request");
  EXPECT_EQ(write_answer_error(r), GetParam().error);
  // The whole workspace must still be empty, so the name, the pipeline and the schedule have to be
  // checked before the first folder or file is created.
  EXPECT_TRUE(fs::is_empty(ws.root()));
}

// Messages quote the trimmed name, as " x " shows. A backslash counts as a separator like a slash,
// each part must be non-empty, and no part may start with a dot, which keeps deployments out of
// .sorbel and other hidden folders.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedDeploy,
    ::testing::Values(
        RefusedDeployCase{"no_name", R"({"pipeline":{"nodes":[]}})", "a deployment needs a name"},
        RefusedDeployCase{"blank_name", deploy_body("   "), "a deployment needs a name"},
        RefusedDeployCase{"number_name", R"({"name":3,"pipeline":{"nodes":[]}})", "a deployment needs a name"},
        RefusedDeployCase{"no_pipeline", R"({"name":"x"})", "a deployment needs a pipeline"},
        RefusedDeployCase{"no_nodes", R"({"name":" x ","pipeline":{"edges":[]}})", "x is not a pipeline"},
        RefusedDeployCase{"nodes_not_array", R"({"name":"x","pipeline":{"nodes":{}}})", "x is not a pipeline"},
        RefusedDeployCase{"parent", deploy_body("../x"), "../x is not a name inside the workspace"},
        RefusedDeployCase{"absolute", deploy_body("/x"), "/x is not a name inside the workspace"},
        RefusedDeployCase{"backslash_root", deploy_body("\\x"), "\\x is not a name inside the workspace"},
        RefusedDeployCase{"drive", deploy_body("C:x"), "C:x is not a name inside the workspace"},
        RefusedDeployCase{"empty_part", deploy_body("a//b"), "a//b is not a name inside the workspace"},
        RefusedDeployCase{"dot_part", deploy_body("a/./b"), "a/./b is not a name inside the workspace"},
        RefusedDeployCase{"inner_parent", deploy_body("a/../../b"), "a/../../b is not a name inside the workspace"},
        RefusedDeployCase{"hidden_folder", deploy_body(".sorbel/policy"),
                          ".sorbel/policy is not a name inside the workspace"},
        RefusedDeployCase{"hidden_file", deploy_body("a\\.x"), "a\\.x is not a name inside the workspace"},
        RefusedDeployCase{"trailing_separator", deploy_body("a/"), "a/ is not a name inside the workspace"},
        RefusedDeployCase{"schedule_not_object", deploy_body("x", R"(,"schedule":[1])"),
                          "a deployment's schedule must be a JSON object"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConsoleDeploy, WritesTheDocumentAndReportsAReplacement) {
  ConsoleWorkspace ws;
  // The spaces around the name are dropped, and the slash makes a folder that did not exist
  // before.
  ConsoleResponse first = deploy_via_route(ws.state(), deploy_body(" sales/daily "));
  ASSERT_EQ(first.status, "200 OK") << first.body;
  EXPECT_EQ(first.body, R"({"deployed":"sales/daily","replaced":false,"schedule":null})");
  // Compared as parsed JSON, so the test does not depend on how the document is spaced in the
  // file.
  EXPECT_EQ(OJson::parse(e2e::read_text(ws.root() / "sales" / "daily.json")), OJson::parse(kDeployDoc));
  // "replaced" tells whether a document was already there; the same name a second time overwrites
  // it without an error.
  EXPECT_EQ(deploy_via_route(ws.state(), deploy_body("sales/daily")).body,
            R"({"deployed":"sales/daily","replaced":true,"schedule":null})");
  // The text after the last dot gives way to .json, so "daily.v2" is written to daily.json and no
  // file is called "daily.v2".
  ASSERT_EQ(deploy_via_route(ws.state(), deploy_body("daily.v2")).status, "200 OK");
  EXPECT_TRUE(fs::exists(ws.root() / "daily.json"));
  EXPECT_FALSE(fs::exists(ws.root() / "daily.v2"));
  // Only the documents: no temporary file stays beside them.
  std::size_t files = 0;
  // Written with an explicit iterator, because disable_recursion_pending belongs to the iterator
  // and a range-based loop doesn't expose it.
  for (auto it = fs::recursive_directory_iterator(ws.root()); it != fs::recursive_directory_iterator(); ++it) {
    // The console's own folder is neither counted nor entered, since the count is about what lies
    // beside the documents.
    if (it->path().filename() == ".sorbel") {
      it.disable_recursion_pending();
      continue;
    }
    ++files;
  }
  EXPECT_EQ(files, 3u);  // sales/, sales/daily.json, daily.json
  // Each is recorded as deployed, as it stands now: a change by anyone else undeploys it.
  EXPECT_TRUE(is_deployed_pipeline(ws.root(), ws.root() / "sales" / "daily.json"));
  EXPECT_TRUE(is_deployed_pipeline(ws.root(), ws.root() / "daily.json"));
  // The same JSON value in other bytes is enough to undeploy the document: the record holds for
  // the exact text and not for its meaning.
  e2e::write_text(ws.root() / "daily.json", R"({"nodes": []})");
  EXPECT_FALSE(is_deployed_pipeline(ws.root(), ws.root() / "daily.json"));
}

TEST(ConsoleDeploy, ALinkedFolderCannotLeadOutOfTheWorkspace) {
  ConsoleWorkspace ws;
  e2e::TempDir outside;
  fs::create_directory_symlink(outside.path(), ws.root() / "shared");
  // "evil" doesn't exist behind the link, so the check has to resolve the part of the path that
  // does exist before it creates the rest.
  ConsoleResponse r = deploy_via_route(ws.state(), deploy_body("shared/evil/p"));
  EXPECT_EQ(r.status, "400 Bad Request");
  EXPECT_NE(write_answer_error(r).find("leads outside the workspace"), std::string::npos) << r.body;
  // Not even the folder "evil" was made, so the refusal came before any directory was created
  // through the link.
  EXPECT_TRUE(fs::is_empty(outside.path()));
  // A link that stays inside the workspace is followed.
  fs::create_directory(ws.root() / "real");
  fs::create_directory_symlink(ws.root() / "real", ws.root() / "alias");
  ASSERT_EQ(deploy_via_route(ws.state(), deploy_body("alias/p")).status, "200 OK");
  // The document is found under the link's target, which shows that the link was followed and not
  // replaced by a folder of its own.
  EXPECT_TRUE(fs::exists(ws.root() / "real" / "p.json"));
}

TEST(ConsoleDeploy, ASavedScheduleAlwaysStartsDisabled) {
  ConsoleWorkspace ws;
  ConsoleResponse r =
      deploy_via_route(ws.state(), deploy_body("nightly", R"(,"schedule":{"enabled":true,"intervalMinutes":60,"id":"other"})"));
  ASSERT_EQ(r.status, "200 OK") << r.body;
  // The request asked for an enabled schedule; the answer states openly that it was saved
  // disabled, so a caller can't take it for running.
  EXPECT_EQ(r.body, R"({"deployed":"nightly","replaced":false,"schedule":{"saved":true,"enabled":false}})");
  auto schedules = load_schedules(ws.root());
  ASSERT_TRUE(schedules) << schedules.error();
  ASSERT_EQ(schedules->size(), 1u);
  // The schedule is tied to the deployment's name, and the "id" of "other" sent with it does not
  // change that.
  EXPECT_EQ((*schedules)[0].pipeline_id, "nightly");
  EXPECT_FALSE((*schedules)[0].enabled);
}

TEST(ConsoleDeploy, ARefusedScheduleLeavesTheEarlierDocument) {
  ConsoleWorkspace ws;
  // The note marks this text as the earlier document, because the deployment below would write one
  // without it.
  ws.put("p.json", R"({"nodes":[],"note":"earlier"})");
  ConsoleResponse replaced = deploy_via_route(ws.state(), deploy_body("p", R"(,"schedule":{"cron":"not a cron"})"));
  EXPECT_EQ(replaced.status, "400 Bad Request") << replaced.body;
  // A schedule that is refused must undo or prevent the replacement as well: document and schedule
  // are accepted together or not at all.
  EXPECT_EQ(e2e::read_text(ws.root() / "p.json"), R"({"nodes":[],"note":"earlier"})");
  ConsoleResponse fresh = deploy_via_route(ws.state(), deploy_body("q", R"(,"schedule":{"cron":"not a cron"})"));
  EXPECT_EQ(fresh.status, "400 Bad Request");
  // For a name that is new, the same rule means that no file is left behind.
  EXPECT_FALSE(fs::exists(ws.root() / "q.json"));
}

// --- watermarks ------------------------------------------------------------------------------

TEST(ConsoleWatermarkRoutes, SetAndClearWithTheirRefusals) {
  ConsoleWorkspace ws;
  ws.put("pipelines/orders.json", R"({"nodes":[]})");
  const std::map<std::string, std::string> file = {{"file", "pipelines/orders.json"}};
  // The query is a separate argument because the pipeline's file comes from the query, while the
  // node and its value come from the body.
  auto set = [&](const std::string& body, std::map<std::string, std::string> query) {
    return set_watermark_route(write_route_request("POST", "/api/watermarks", body, std::move(query)), ws.state());
  };
  struct Case {
    std::string body;
    std::map<std::string, std::string> query;
    std::string error;
  };
  // Each row breaks one rule, with the file checked first. A value or snapshot id of the wrong
  // kind, such as 7, -1 or 1.5, is treated as if it weren't there, so these rows share the text
  // for a missing one.
  const std::vector<Case> refused = {
      {R"({"node":"n","value":"1"})", {}, "missing file"},
      {R"({"node":"n","value":"1"})", {{"file", "nope.json"}}, "not found: nope.json"},
      {R"({"value":"1"})", file, "missing node"},
      {R"({"node":"n","value":"1","snapshot_id":3})", file, "give value or snapshot_id, not both"},
      {R"({"node":"n"})", file, "missing value or snapshot_id"},
      {R"({"node":"n","snapshot_id":-1})", file, "missing value or snapshot_id"},
      {R"({"node":"n","snapshot_id":1.5})", file, "missing value or snapshot_id"},
      {R"({"node":"n","value":7})", file, "missing value or snapshot_id"},
  };
  for (const Case& c : refused) {
    ConsoleResponse r = set(c.body, c.query);
    EXPECT_EQ(r.status, "400 Bad Request") << c.body;
    EXPECT_EQ(write_answer_error(r), c.error) << c.body;
  }
  // The state folder appears only with the first accepted watermark, so none of the refusals wrote
  // anything.
  EXPECT_FALSE(fs::exists(ws.root() / "state"));

  EXPECT_EQ(set(R"({"node":"n","value":"2026-01-01"})", file).body, R"({"ok":true,"node":"n"})");
  // A node's state is either a value or a snapshot id. This second kind is what the refusal
  // further down relies on.
  EXPECT_EQ(set(R"({"node":"cdc","snapshot_id":12})", file).body, R"({"ok":true,"node":"cdc"})");
  auto entries = list_watermarks(ws.root(), "orders");
  ASSERT_EQ(entries.size(), 2u);
  // "cdc" was set second but is listed first: entries come back ordered by node id.
  EXPECT_EQ(entries[0].node_id, "cdc");
  EXPECT_EQ(entries[0].kind, "snapshot");
  EXPECT_EQ(entries[1].node_id, "n");
  // A value sent as text is stored with the type VARCHAR, even when it looks like a date.
  EXPECT_EQ(entries[1].value_type, "VARCHAR");
  // State of another kind is not overwritten.
  ConsoleResponse other_kind = set(R"({"node":"cdc","value":"x"})", file);
  EXPECT_EQ(other_kind.status, "400 Bad Request");

  auto clear = [&](std::map<std::string, std::string> query) {
    return clear_watermark_route(write_route_request("DELETE", "/api/watermarks", "", std::move(query)), ws.state());
  };
  // The file alone is not enough: without a node the request is refused, and it does not clear the
  // whole pipeline.
  EXPECT_EQ(write_answer_error(clear(file)), "missing node");
  auto with_node = file;
  with_node["node"] = "n";
  EXPECT_EQ(clear(with_node).body, R"({"ok":true,"cleared":"n"})");
  with_node["node"] = "never-had-state";
  // Clearing a node that has no state succeeds too, so a repeated request does no harm.
  EXPECT_EQ(clear(with_node).body, R"({"ok":true,"cleared":"never-had-state"})");
  // Only "cdc" is left: "n" was cleared, and neither the refused overwrite nor the unknown node
  // added or removed an entry.
  ASSERT_EQ(list_watermarks(ws.root(), "orders").size(), 1u);
}

// --- backfills -------------------------------------------------------------------------------

constexpr const char* kDailyBackfillPipeline = R"({"parameters": {"window_start": {"default": "x"},
   "window_end": {"default": "y"}, "partition_key": {"default": "k"}},
 "partition": {"type": "time", "cadence": "day"},
 "nodes": [
  {"id": "src", "type": "source", "position": {"x": 0, "y": 0},
   "data": {"label": "In", "componentId": "src.csv", "properties": {"path": "in-${partition_key}.csv"}}}],
 "edges": []})";

// The route gets the caller's identity as an argument of its own. The default is an administrator,
// so only the test about roles has to pass one.
ConsoleResponse backfill_post(ConsoleServerState& state, const std::string& body,
                              ConsoleIdentity caller = {"root", ConsoleRole::Admin}) {
  return backfill_action_route(write_route_request("POST", "/api/backfills", body), state, caller);
}

void wait_for_backfill_worker(const std::string& id) {
  // Polls up to 600 times with 50 ms between, about 30 seconds, and leaves early once the worker
  // has ended.
  for (int i = 0; i < 600 && backfill_worker_running(id); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // A fatal assertion in a helper returns from the helper only, so after a timeout the calling
  // test still goes on.
  ASSERT_FALSE(backfill_worker_running(id)) << "the backfill worker of " << id << " did not end";
}

TEST(ConsoleBackfillRoutes, ActionsAndRequiredMembers) {
  ConsoleWorkspace ws;
  struct Case {
    std::string body, error;
  };
  // An empty body and a JSON null both count as an empty action. Actions are matched with their
  // case, so "Create" is unknown, and the refused text is quoted with its quotes, backslashes and
  // newline escaped.
  const std::vector<Case> refused = {
      {"", "unknown action \"\""},
      {"null", "unknown action \"\""},
      {R"({"action":"Create"})", "unknown action \"Create\""},
      {R"({"action":"a\"b\\c\n"})", "unknown action \"a\\\"b\\\\c\\n\""},
      {R"({"action":"create"})", "create needs a pipeline path"},
      {R"({"action":"create","pipeline":"../x.json"})", "path escapes workspace"},
      {R"({"action":"retry","id":3})", "retry needs an id"},
      {R"({"action":"cancel"})", "cancel needs an id"},
  };
  for (const Case& c : refused) {
    ConsoleResponse r = backfill_post(ws.state(), c.body);
    EXPECT_EQ(r.status, "400 Bad Request") << c.body;
    EXPECT_EQ(write_answer_error(r), c.error) << c.body;
  }
  // This id has a valid form and merely names no backfill, hence 404 and not the 400 of the rows
  // above.
  ConsoleResponse unknown = backfill_post(ws.state(), R"({"action":"cancel","id":"bf-none-1"})");
  EXPECT_EQ(unknown.status, "404 Not Found");
  // Cancelling must not create a record for an id it didn't find.
  EXPECT_FALSE(fs::exists(ws.root() / ".sorbel" / "backfills" / "bf-none-1.json"));
}

TEST(ConsoleBackfillRoutes, DryRunListsTheKeysAndSavesNothing) {
  ConsoleWorkspace ws;
  ws.put("daily.json", kDailyBackfillPipeline);
  ConsoleResponse r = backfill_post(
      ws.state(), R"({"action":"create","pipeline":"daily.json","from":"2026-01-01","to":"2026-01-03","dryRun":true})");
  ASSERT_EQ(r.status, "200 OK") << r.body;
  // Both ends of the range are included: the 1st to the 3rd at a daily cadence gives three keys.
  EXPECT_EQ(r.body, R"({"dryRun":true,"count":3,"partitions":["2026-01-01","2026-01-02","2026-01-03"]})");
  EXPECT_FALSE(fs::exists(ws.root() / ".sorbel" / "backfills"));
  // A range that runs backwards holds no keys and is refused. Without dryRun, this request would
  // otherwise have created a backfill with nothing in it.
  ConsoleResponse empty =
      backfill_post(ws.state(), R"({"action":"create","pipeline":"daily.json","from":"2026-01-03","to":"2026-01-01"})");
  EXPECT_EQ(empty.status, "400 Bad Request");
}

// A backfill runs its pipeline once per slice: below admin, only a deployed one.
TEST(ConsoleBackfillRoutes, AnOperatorBackfillsOnlyADeployedPipeline) {
  ConsoleWorkspace ws;
  // The document lies at the workspace root and not in the pipelines folder, so its place alone
  // doesn't make it deployed.
  ws.put("daily.json", kDailyBackfillPipeline);
  const std::string body = R"({"action":"create","pipeline":"daily.json","from":"2026-01-01","to":"2026-01-02","dryRun":true})";
  // The role is checked even for a dry run, which would start nothing.
  ConsoleResponse refused = backfill_post(ws.state(), body, {"otto", ConsoleRole::Operator});
  EXPECT_EQ(refused.status, "403 Forbidden");
  EXPECT_EQ(write_answer_error(refused),
            "daily.json is not a deployed pipeline (one in the pipelines folder, or deployed by an admin), and running "
            "it needs the admin role; you have operator");
  // Records the same text that was just written to the file, which has to match for the document
  // to count as deployed.
  ASSERT_TRUE(record_deployed_pipeline(ws.root(), ws.root() / "daily.json", kDailyBackfillPipeline));
  // The same body from the same operator now passes, so the record alone made the difference.
  EXPECT_EQ(backfill_post(ws.state(), body, {"otto", ConsoleRole::Operator}).status, "200 OK");
}

TEST(ConsoleBackfillRoutes, RetryCancelAndTheRunningWorkerRefusal) {
  ConsoleWorkspace ws;
  ws.put("daily.json", kDailyBackfillPipeline);
  // A record as a finished worker leaves it: one slice succeeded, one failed, one interrupted.
  Backfill record;
  record.id = "bf-daily-1";
  record.pipeline = "daily";
  record.pipelinePath = (ws.root() / "daily.json").string();
  record.createdAt = "2026-01-01T00:00:00+00:00";
  record.maxConcurrent = 4;
  record.kind = BackfillKind::Partition;
  // The slices land in this order at indexes 0, 1 and 2; the check after the refused retry relies
  // on the failed one being at index 1.
  for (auto [key, st] : {std::pair{"2026-01-01", PartitionState::Succeeded},
                         std::pair{"2026-01-02", PartitionState::Failed},
                         std::pair{"2026-01-03", PartitionState::Interrupted}}) {
    PartitionRun slice;
    slice.key = key;
    slice.state = st;
    if (st == PartitionState::Failed) slice.error = "boom";
    record.partitions.push_back(slice);
  }
  // Saved directly and not created through the route, so no worker is started and the slice states
  // stay as set here.
  ASSERT_TRUE(save_backfill(ws.root(), record));

  // While a worker of this process holds the backfill, a retry is refused and changes nothing.
  ASSERT_TRUE(claim_backfill_worker(record.id));
  ConsoleResponse busy = backfill_post(ws.state(), R"({"action":"retry","id":"bf-daily-1"})");
  // Released right after the call, before the answer is checked, because the claim would make the
  // later retry be refused as well.
  release_backfill_worker(record.id);
  EXPECT_EQ(busy.status, "409 Conflict");
  EXPECT_NE(write_answer_error(busy).find("still running"), std::string::npos);
  // The failed slice is still Failed on disk: the refusal came before the retry reset anything.
  EXPECT_EQ(load_backfill(ws.root(), record.id)->partitions[1].state, PartitionState::Failed);

  ConsoleResponse cancelled = backfill_post(ws.state(), R"({"action":"cancel","id":"bf-daily-1"})");
  // Of the three slices, the failed and the interrupted one are cancelled; the one that succeeded
  // is finished work and is not counted.
  EXPECT_EQ(cancelled.body, R"({"cancelled":2,"id":"bf-daily-1"})");
  auto after = load_backfill(ws.root(), record.id);
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->pid);
  // Cancelling again is accepted and finds nothing left to cancel, so a repeated request does no
  // harm.
  EXPECT_EQ(backfill_post(ws.state(), R"({"action":"cancel","id":"bf-daily-1"})").body,
            R"({"cancelled":0,"id":"bf-daily-1"})");
  // Nothing failed or interrupted is left: the retry starts nothing and claims nothing.
  EXPECT_EQ(backfill_post(ws.state(), R"({"action":"retry","id":"bf-daily-1"})").body,
            R"({"retried":0,"id":"bf-daily-1"})");
  // A retry with nothing to do must not keep the claim, or the next action on this backfill would
  // be refused as still running.
  EXPECT_FALSE(backfill_worker_running(record.id));
  // The id becomes part of a file name, so one that leads out of the backfills folder is refused
  // for its form, whether or not a file is there.
  EXPECT_EQ(write_answer_error(backfill_post(ws.state(), R"({"action":"retry","id":"../x"})")),
            "backfill id \"../x\" is not a plain file name");
}

TEST(ConsoleBackfillRoutes, CreateSavesEveryPartitionRequestedWithTheDefaultConcurrency) {
  ConsoleWorkspace ws;
  ws.put("daily.json", kDailyBackfillPipeline);
  // No DuckDB program: the worker fails its slices, which is not this test's concern.
  ConsoleResponse r = backfill_post(
      ws.state(), R"({"action":"create","pipeline":"daily.json","from":"2026-02-01","to":"2026-02-02"})");
  ASSERT_EQ(r.status, "200 OK") << r.body;
  OJson answer = write_answer_json(r);
  EXPECT_EQ(answer["accepted"], true);
  EXPECT_EQ(answer["partitions"], 2);
  // The route picks the id, so the answer is the only place the test can get it from.
  const std::string id = answer["id"];
  // The worker goes on after the answer. It has to end before the record is read, and before the
  // workspace it works in goes out of scope.
  wait_for_backfill_worker(id);
  auto saved = load_backfill(ws.root(), id);
  ASSERT_TRUE(saved) << saved.error();
  // The request named no limit, so this is the default of 4 concurrent slices.
  EXPECT_EQ(saved->maxConcurrent, 4u);
  ASSERT_EQ(saved->partitions.size(), 2u);
  // Only the keys are checked and not the slice states, which depend on whether a DuckDB program
  // is available.
  EXPECT_EQ(saved->partitions[0].key, "2026-02-01");
}

}  // namespace
}  // namespace sorbel
