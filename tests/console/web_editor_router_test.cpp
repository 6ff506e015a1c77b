#include "console/editor/router.h"

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <utility>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "console/identity/accounts.h"
#include "console/identity/credential_store.h"
#include "engine/records/audit_log.h"
#include "tests/support/test_files.h"

namespace fs = std::filesystem;

namespace sorbel {
namespace {

using testing_support::read_file;
using testing_support::write_file;

enum class WebCaller { None, Viewer, Operator, Admin };

class WebEditorRouterTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "sorbel-web-router-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = fs::canonical(pattern);
    fs::create_directories(root_ / "ws");
    fs::create_directories(root_ / "dist" / "assets");
    write_file(root_ / "dist" / "index.html", "<html>editor</html>");
    write_file(root_ / "dist" / "assets" / "app.js", "console.log(1)");
    write_file(root_ / "dist" / "assets" / "app.JS", "upper");
    write_file(root_ / "secret.txt", "beside the front-end folder");
    state_.workspace = root_ / "ws";
    state_.dist = root_ / "dist";
    state_.duckdb_program = "duckdb";
    state_.listen_host = "127.0.0.1";
    state_.access = std::make_unique<ConsoleAccess>();
    state_.access->workspace = state_.workspace;
    auto store = open_console_store(state_.workspace);
    ASSERT_TRUE(store.has_value()) << store.error();
    state_.access->store.emplace(std::move(*store));
    for (auto [caller, role] : {std::pair{WebCaller::Viewer, ConsoleRole::Viewer},
                                std::pair{WebCaller::Operator, ConsoleRole::Operator},
                                std::pair{WebCaller::Admin, ConsoleRole::Admin}}) {
      std::string key = std::string("session-key-of-") + console_role_name(role);
      ASSERT_TRUE(store_browser_session(*state_.access, {key, "secret-" + key},
                                        std::string("user-") + console_role_name(role), role));
      cookies_[static_cast<int>(caller)] = "sorbel_console=" + key;
      secrets_[static_cast<int>(caller)] = "secret-" + key;
    }
  }
  void TearDown() override {
    state_.access.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  ConsoleResponse route(std::string method, std::string path, WebCaller caller = WebCaller::Operator,
                        std::string body = {}, std::optional<std::string> origin = std::nullopt,
                        std::string host = "127.0.0.1:8080") {
    ConsoleRequest r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.body = std::move(body);
    r.host = std::move(host);
    r.origin = std::move(origin);
    // What the editor's front end sends with every change.
    if (r.method != "GET") r.content_type = "application/json";
    r.peer = "127.0.0.1:5000";
    if (caller != WebCaller::None) {
      r.cookie = cookies_[static_cast<int>(caller)];
      r.session_secret = secrets_[static_cast<int>(caller)];
    }
    return route_web_request(r, state_);
  }

  std::vector<AuditEntry> audit() {
    auto page = read_audit_entries(state_.workspace, AuditFilter{});
    return page ? page->entries : std::vector<AuditEntry>{};
  }

  fs::path root_;
  WebEditorState state_;
  std::string cookies_[4];
  std::string secrets_[4];
};

struct WebRouteCase {
  const char* name;
  const char* method;
  const char* path;
  WebCaller caller;
  const char* body;
  const char* status;
  const char* content_type;
  const char* answer;             // the exact body
  const char* audit_action;       // the newest audit line, or nullptr for none
  const char* audit_outcome;
};

class WebRouteTable : public WebEditorRouterTest, public testing::WithParamInterface<WebRouteCase> {};

TEST_P(WebRouteTable, Answers) {
  const WebRouteCase& c = GetParam();
  write_file(state_.workspace / ".sorbel" / "keysafe.txt", "not key material");
  ConsoleResponse answer = route(c.method, c.path, c.caller, c.body);
  EXPECT_EQ(answer.status, c.status);
  EXPECT_EQ(answer.content_type, c.content_type);
  EXPECT_EQ(answer.body, c.answer);
  auto entries = audit();
  if (!c.audit_action) {
    EXPECT_TRUE(entries.empty());
  } else {
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].action, c.audit_action);
    EXPECT_EQ(entries[0].outcome, c.audit_outcome);
    EXPECT_EQ(entries[0].target, std::string(c.audit_action) == "session.sign_in" ? "editor" : c.path);
  }
}

constexpr const char* kWebJson = "application/json";
constexpr const char* kWebHtml = "text/html; charset=utf-8";
constexpr const char* kWebText = "text/plain";
constexpr const char* kWebKeys = R"({"error":"that path holds key material and is not reachable through the file API"})";
constexpr const char* kWebEscapes = R"({"error":"path escapes the workspace"})";
constexpr const char* kWebSettings =
    R"({"error":"that path holds the workspace's own settings (.sorbel) and is not reachable through the file API"})";

INSTANTIATE_TEST_SUITE_P(
    Routes, WebRouteTable,
    testing::Values(
        WebRouteCase{"editor_route_gets_index", "GET", "/pipelines/orders", WebCaller::Operator, "",
                     "200 OK", kWebHtml, "<html>editor</html>", nullptr, nullptr},
        WebRouteCase{"asset", "GET", "/assets/app.js", WebCaller::Operator, "", "200 OK",
                     "text/javascript; charset=utf-8", "console.log(1)", nullptr, nullptr},
        WebRouteCase{"extension_case_counts", "GET", "/assets/app.JS", WebCaller::Operator, "", "200 OK",
                     "application/octet-stream", "upper", nullptr, nullptr},
        WebRouteCase{"outside_dist_gets_index", "GET", "/../secret.txt", WebCaller::Operator, "",
                     "200 OK", kWebHtml, "<html>editor</html>", nullptr, nullptr},
        WebRouteCase{"get_of_file_api_is_static", "GET", "/api/fs/read", WebCaller::Operator, "",
                     "200 OK", kWebHtml, "<html>editor</html>", nullptr, nullptr},
        WebRouteCase{"viewer_cannot_open", "GET", "/", WebCaller::Viewer, "", "403 Forbidden", kWebText,
                     "this needs the operator role; you have viewer", "editor.open", "denied"},
        WebRouteCase{"connection_needs_admin", "POST", "/api/cmd/connection_encrypt_payload",
                     WebCaller::Operator, "{}", "403 Forbidden", kWebText,
                     "this needs the admin role; you have operator", "editor.api", "denied"},
        WebRouteCase{"operator_reaches_bridge", "POST", "/api/cmd/ping", WebCaller::Operator, "",
                     "200 OK", kWebJson, R"("pong")", "editor.api", "allowed"},
        WebRouteCase{"admin_reaches_bridge_with_unknown_connection_name", "POST",
                     "/api/cmd/connection_test", WebCaller::Admin, "", "404 Not Found", kWebJson,
                     R"({"error":"unknown command: connection_test"})", "editor.api", "allowed"},
        WebRouteCase{"empty_command_name", "POST", "/api/cmd/", WebCaller::Operator, "",
                     "404 Not Found", kWebJson, R"({"error":"unknown command: "})", "editor.api", "allowed"},
        WebRouteCase{"fs_escape", "POST", "/api/fs/read", WebCaller::Operator, R"({"path":"../x"})",
                     "400 Bad Request", kWebJson, kWebEscapes, "editor.api", "allowed"},
        WebRouteCase{"fs_absolute_outside", "POST", "/api/fs/read", WebCaller::Operator,
                     R"({"path":"/etc/passwd"})", "400 Bad Request", kWebJson, kWebEscapes, "editor.api", "allowed"},
        WebRouteCase{"fs_key_file", "POST", "/api/fs/read", WebCaller::Operator,
                     R"({"path":".sorbel/keys/secret.key"})", "400 Bad Request", kWebJson, kWebKeys,
                     "editor.api", "allowed"},
        WebRouteCase{"fs_keys_by_dotdot_and_case", "POST", "/api/fs/read", WebCaller::Operator,
                     R"({"path":"pipelines\\..\\.Sorbel/Keys"})", "400 Bad Request", kWebJson, kWebKeys,
                     "editor.api", "allowed"},
        WebRouteCase{"fs_anything_in_the_settings_folder", "POST", "/api/fs/exists", WebCaller::Operator,
                     R"({"path":".sorbel/keysafe.txt"})", "400 Bad Request", kWebJson, kWebSettings,
                     "editor.api", "allowed"},
        WebRouteCase{"fs_write_needs_admin", "POST", "/api/fs/write", WebCaller::Operator,
                     R"({"path":"pipelines/p.json","content":"{}"})", "403 Forbidden", kWebText,
                     "this needs the admin role; you have operator", "editor.api", "denied"},
        WebRouteCase{"fs_mkdir_needs_admin", "POST", "/api/fs/mkdir", WebCaller::Operator,
                     R"({"path":"pipelines"})", "403 Forbidden", kWebText,
                     "this needs the admin role; you have operator", "editor.api", "denied"},
        WebRouteCase{"fs_remove_needs_admin", "POST", "/api/fs/remove", WebCaller::Operator,
                     R"({"path":"pipelines"})", "403 Forbidden", kWebText,
                     "this needs the admin role; you have operator", "editor.api", "denied"},
        WebRouteCase{"fs_unknown_op", "POST", "/api/fs/frobnicate", WebCaller::Operator,
                     R"({"path":"a.txt"})", "404 Not Found", kWebJson,
                     R"({"error":"unknown fs op: frobnicate"})", "editor.api", "allowed"},
        WebRouteCase{"fs_path_checked_first", "POST", "/api/fs/frobnicate", WebCaller::Operator,
                     "not json", "400 Bad Request", kWebJson, R"({"error":"path required"})",
                     "editor.api", "allowed"},
        WebRouteCase{"fs_readdir_missing", "POST", "/api/fs/readdir", WebCaller::Operator,
                     R"({"path":"nowhere"})", "200 OK", kWebJson, "[]", "editor.api", "allowed"},
        WebRouteCase{"inspect_needs_format", "POST", "/api/inspect", WebCaller::Operator,
                     R"({"options":{}})", "400 Bad Request", kWebJson,
                     R"({"error":"inspect: missing format"})", "editor.api", "allowed"},
        WebRouteCase{"setup_is_a_sign_in_without_token", "GET", "/setup", WebCaller::None, "",
                     "401 Unauthorized", kWebJson, R"({"error":"that token was not accepted"})",
                     "session.sign_in", "unauthenticated"},
        WebRouteCase{"no_credentials_api", "POST", "/api/cmd/ping", WebCaller::None, "",
                     "401 Unauthorized", kWebJson, R"({"error":"sign in to use the editor"})",
                     "editor.api", "unauthenticated"},
        WebRouteCase{"health", "GET", "/healthz", WebCaller::None, "", "200 OK",
                     "text/plain; charset=utf-8", "ok", nullptr, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WebEditorRouterTest, UnauthenticatedPageGetsTheSignInForm) {
  ConsoleResponse answer = route("GET", "/", WebCaller::None);
  EXPECT_EQ(answer.status, "401 Unauthorized");
  EXPECT_EQ(answer.content_type, "text/html; charset=utf-8");
  EXPECT_NE(answer.body.find("/api/session"), std::string::npos);
  ASSERT_EQ(audit().size(), 1u);
  EXPECT_EQ(audit()[0].outcome, "unauthenticated");
}

TEST_F(WebEditorRouterTest, SignInFromOwnPageSetsTheCookieAndForeignOriginIsBlocked) {
  auto token = add_console_account(state_.workspace, "ann", ConsoleRole::Operator);
  ASSERT_TRUE(token.has_value()) << token.error();
  reload_accounts(*state_.access);
  const std::string body = nlohmann::json{{"token", *token}}.dump();

  ConsoleResponse blocked = route("POST", "/api/session", WebCaller::None, body, "https://evil.example");
  EXPECT_EQ(blocked.status, "403 Forbidden");
  EXPECT_EQ(blocked.body, "blocked: cross-origin or non-local request");
  EXPECT_TRUE(audit().empty());

  ConsoleResponse signed_in = route("POST", "/api/session", WebCaller::None, body, "http://127.0.0.1:8080");
  ASSERT_EQ(signed_in.status, "200 OK") << signed_in.body;
  // The session's secret, for the front end to send as X-Sorbel-Session beside the cookie.
  EXPECT_TRUE(std::regex_match(signed_in.body,
                               std::regex(R"re(\{"label":"ann","role":"operator","session":"[A-Za-z0-9_-]{43}"\})re")))
      << signed_in.body;
  ASSERT_EQ(signed_in.headers.size(), 1u);
  EXPECT_TRUE(signed_in.headers[0].starts_with("Set-Cookie: sorbel_console="));
  auto entries = audit();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].actor, "ann");
  EXPECT_EQ(entries[0].outcome, "allowed");

  // The new session opens the editor.
  ConsoleRequest page;
  page.method = "GET";
  page.path = "/";
  page.cookie = signed_in.headers[0].substr(std::string("Set-Cookie: ").size(),
                                            signed_in.headers[0].find(';') - std::string("Set-Cookie: ").size());
  EXPECT_EQ(route_web_request(page, state_).status, "200 OK");
}

TEST_F(WebEditorRouterTest, FileApiWorksInsideTheWorkspaceAndNeverThroughLinks) {
  auto fs_call = [&](const char* op, nlohmann::json args) {
    return route("POST", std::string("/api/fs/") + op, WebCaller::Admin, args.dump());
  };
  EXPECT_EQ(fs_call("write", {{"path", "pipelines/new/p.json"}, {"content", "\xEF\xBB\xBF{}"}}).body,
            R"({"ok":true})");
  EXPECT_EQ(fs_call("read", {{"path", "pipelines/new/p.json"}}).body, R"({"content":"{}"})");
  EXPECT_EQ(fs_call("read", {{"path", state_.workspace.string() + "/pipelines/new/p.json"}}).body,
            R"({"content":"{}"})");
  EXPECT_EQ(fs_call("read", {{"path", "missing.json"}}).status, "404 Not Found");
  EXPECT_EQ(fs_call("mkdir", {{"path", "a/b"}}).body, R"({"ok":true})");

  // A link inside the workspace that leads out of it is outside, for every operation.
  fs::create_directory_symlink(root_ / "dist", state_.workspace / "out");
  fs::create_symlink(root_ / "secret.txt", state_.workspace / "secret-link.txt");
  EXPECT_EQ(fs_call("read", {{"path", "secret-link.txt"}}).body, kWebEscapes);
  EXPECT_EQ(fs_call("readdir", {{"path", "out"}}).body, kWebEscapes);
  EXPECT_EQ(fs_call("write", {{"path", "out/index.html"}, {"content", "x"}}).body, kWebEscapes);
  EXPECT_EQ(read_file(root_ / "dist" / "index.html"), "<html>editor</html>");
  // A link to the key folder is refused like the folder.
  fs::create_directories(state_.workspace / ".sorbel" / "keys");
  fs::create_directory_symlink(state_.workspace / ".sorbel" / "keys", state_.workspace / "k");
  EXPECT_EQ(fs_call("readdir", {{"path", "k"}}).body, kWebKeys);
  fs::remove(state_.workspace / "k");
  fs::remove(state_.workspace / "out");
  fs::remove(state_.workspace / "secret-link.txt");

  ConsoleResponse listing = fs_call("readdir", {{"path", "."}});
  ASSERT_EQ(listing.status, "200 OK");
  nlohmann::json entries = nlohmann::json::parse(listing.body);
  std::map<std::string, std::pair<bool, bool>> seen;
  for (const auto& e : entries) seen[e["name"]] = {e["isFile"], e["isDirectory"]};
  EXPECT_EQ(seen["pipelines"], std::make_pair(false, true));
  EXPECT_EQ(seen["a"], std::make_pair(false, true));

  // The workspace itself is never removed; a folder goes with its contents.
  ConsoleResponse whole = fs_call("remove", {{"path", "."}});
  EXPECT_EQ(whole.status, "400 Bad Request");
  EXPECT_TRUE(fs::exists(state_.workspace / "pipelines"));
  EXPECT_EQ(fs_call("remove", {{"path", "pipelines"}}).body, R"({"ok":true})");
  EXPECT_FALSE(fs::exists(state_.workspace / "pipelines"));
  EXPECT_EQ(fs_call("exists", {{"path", "pipelines"}}).body, R"({"exists":false})");
  EXPECT_EQ(fs_call("remove", {{"path", "pipelines"}}).status, "500 Internal Server Error");
}

// Not even an admin reads, replaces or removes the settings folder, the secrets files or the
// records through the file API: the accounts, the keys and the record of who did what.
TEST_F(WebEditorRouterTest, TheSettingsFolderAndTheRecordsAreNotReachable) {
  fs::create_directories(state_.workspace / "logs");
  write_file(state_.workspace / "logs" / "audit.ndjson", "{\"actor\":\"root\"}\n");
  fs::create_directories(state_.workspace / "runs" / "receipts");
  fs::create_directories(state_.workspace / "state" / "orders");
  fs::create_directories(state_.workspace / "team");
  write_file(state_.workspace / "team" / "secrets.env", "A=1\n");
  const std::string audit_before = read_file(state_.workspace / "logs" / "audit.ndjson");
  ASSERT_FALSE(audit_before.empty());
  struct Case {
    const char* op;
    const char* path;
  } cases[] = {{"remove", ".sorbel"},           {"remove", "./.SORBEL/"},        {"readdir", ".sorbel"},
               {"read", ".sorbel/console.db"},  {"read", ".sorbel/oidc.json"},   {"write", ".sorbel/policy.yaml"},
               {"mkdir", ".sorbel/keys/x"},     {"read", "sub/secrets.env"},     {"read", "logs/audit.ndjson"},
               {"write", "logs/audit.ndjson"},  {"remove", "logs"},              {"readdir", "runs/receipts"},
               {"write", "runs/orders.json"},   {"remove", "state/orders"},      {"remove", "team"}};
  for (const Case& c : cases) {
    ConsoleResponse answer = route("POST", std::string("/api/fs/") + c.op, WebCaller::Admin,
                                   nlohmann::json{{"path", c.path}, {"content", "{}"}}.dump());
    EXPECT_EQ(answer.status, "400 Bad Request") << c.op << " " << c.path << ": " << answer.body;
    EXPECT_NE(answer.body.find("is not reachable through the file API"), std::string::npos) << answer.body;
  }
  EXPECT_TRUE(fs::exists(state_.workspace / ".sorbel" / "console.db"));
  EXPECT_TRUE(fs::exists(state_.workspace / "team" / "secrets.env"));
  EXPECT_TRUE(fs::exists(state_.workspace / "state" / "orders"));
  EXPECT_FALSE(fs::exists(state_.workspace / "runs" / "orders.json"));
  // The file holds what it held, and the refused calls were recorded after it.
  EXPECT_TRUE(read_file(state_.workspace / "logs" / "audit.ndjson").starts_with(audit_before));
}

// An operator reads the workspace, with the secret members of a JSON document masked, and
// changes nothing.
TEST_F(WebEditorRouterTest, OperatorsReadDocumentsWithTheirSecretsMasked) {
  const std::string doc =
      R"({"nodes":[{"id":"db","data":{"properties":{"host":"h","password":"hunter2","dsn":"postgres://u:pw9@h/d"}}}]})";
  write_file(state_.workspace / "orders.json", doc);
  write_file(state_.workspace / "notes.txt", "host = h\npassword=plain text stays\n");
  auto read_as = [&](WebCaller who, const char* path) {
    return nlohmann::json::parse(
        route("POST", "/api/fs/read", who, nlohmann::json{{"path", path}}.dump()).body)["content"].get<std::string>();
  };
  const std::string masked = read_as(WebCaller::Operator, "orders.json");
  EXPECT_EQ(masked.find("hunter2"), std::string::npos) << masked;
  EXPECT_EQ(masked.find("pw9"), std::string::npos) << masked;
  EXPECT_EQ(nlohmann::json::parse(masked)["nodes"][0]["data"]["properties"]["password"], "***");
  EXPECT_EQ(nlohmann::json::parse(masked)["nodes"][0]["data"]["properties"]["host"], "h");
  EXPECT_EQ(read_as(WebCaller::Admin, "orders.json"), doc);
  // Any text, not only JSON: what the one rule takes for a secret is masked.
  EXPECT_EQ(read_as(WebCaller::Operator, "notes.txt"), "host = h\npassword=***\n");
  EXPECT_EQ(read_as(WebCaller::Admin, "notes.txt"), "host = h\npassword=plain text stays\n");
}

TEST_F(WebEditorRouterTest, InspectionDescribesASourceAndReportsItsFailure) {
  state_.duckdb_program = fs::path(SORBEL_BIN_DIR) / "duckdb";
  write_file(state_.workspace / "t.csv", "id,name\n1,a\n2,b\n");
  const std::string csv = (state_.workspace / "t.csv").string();
  ConsoleResponse answer = route("POST", "/api/inspect", WebCaller::Operator,
                                 nlohmann::json{{"format", "csv"}, {"options", {{"path", csv}}}}.dump());
  ASSERT_EQ(answer.status, "200 OK") << answer.body;
  nlohmann::json described = nlohmann::json::parse(answer.body);
  ASSERT_EQ(described["columns"].size(), 2u);
  EXPECT_EQ(described["columns"][0]["name"], "id");
  EXPECT_EQ(described["sampleRows"], nlohmann::json::parse(R"([{"id":1,"name":"a"},{"id":2,"name":"b"}])"));

  ConsoleResponse missing = route(
      "POST", "/api/inspect", WebCaller::Operator,
      nlohmann::json{{"format", "csv"}, {"options", {{"path", (state_.workspace / "none.csv").string()}}}}.dump());
  EXPECT_EQ(missing.status, "422 Unprocessable Entity");
  EXPECT_NE(missing.body.find("none.csv"), std::string::npos) << missing.body;

  // Its sample rows would show a protected file: such a path is not inspected.
  write_file(state_.workspace / ".sorbel" / "oidc.json", R"({"clientSecret": "idp-secret-77"})");
  for (const std::string& path : {std::string(".sorbel/oidc.json"), (state_.workspace / ".sorbel" / "oidc.json").string()}) {
    ConsoleResponse refused = route("POST", "/api/inspect", WebCaller::Operator,
                                    nlohmann::json{{"format", "json"}, {"options", {{"path", path}}}}.dump());
    EXPECT_EQ(refused.status, "400 Bad Request") << path;
    EXPECT_EQ(refused.body.find("idp-secret-77"), std::string::npos) << refused.body;
  }
}

TEST_F(WebEditorRouterTest, AFileWriteFromAnotherPortOrAsPlainTextIsRefused) {
  state_.access->open = true;  // no cookie needed: only the origin and the type stand in the way
  const std::string body = R"({"path":"planted.txt","content":"x"})";
  struct Case {
    std::optional<std::string> origin, referer, content_type;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:9999", std::nullopt, "application/json", "403 Forbidden"},
      {std::nullopt, "http://localhost:8081/attack.html", "application/json", "403 Forbidden"},
      {"http://127.0.0.1:8080", std::nullopt, "text/plain;charset=UTF-8", "415 Unsupported Media Type"},
      {"http://127.0.0.1:8080", std::nullopt, std::nullopt, "415 Unsupported Media Type"},
  };
  for (const Case& c : cases) {
    ConsoleRequest r;
    r.method = "POST";
    r.path = "/api/fs/write";
    r.body = body;
    r.host = "127.0.0.1:8080";
    r.origin = c.origin;
    r.referer = c.referer;
    r.content_type = c.content_type;
    r.peer = "127.0.0.1:5000";
    EXPECT_EQ(route_web_request(r, state_).status, c.status) << c.origin.value_or(c.referer.value_or(""));
  }
  EXPECT_FALSE(fs::exists(state_.workspace / "planted.txt"));
  ConsoleResponse own = route("POST", "/api/fs/write", WebCaller::None, body, "http://127.0.0.1:8080");
  EXPECT_EQ(own.status, "200 OK") << own.body;
  EXPECT_TRUE(fs::exists(state_.workspace / "planted.txt"));
}

TEST_F(WebEditorRouterTest, LoopbackServerRefusesAForeignHostOnEveryPath) {
  for (const char* path : {"/", "/healthz", "/assets/app.js"}) {
    ConsoleResponse answer = route("GET", path, WebCaller::Operator, "", std::nullopt, "rebound.example:8080");
    EXPECT_EQ(answer.status, "403 Forbidden") << path;
    EXPECT_EQ(answer.body, "blocked: cross-origin or non-local request");
  }
  EXPECT_EQ(route("GET", "/", WebCaller::Operator, "", std::nullopt, "[::1]:8080").status, "200 OK");
  EXPECT_EQ(route("GET", "/", WebCaller::Operator, "", std::nullopt, "localhost").status, "200 OK");
}

TEST_F(WebEditorRouterTest, AddressThatKeepsSendingWrongTokensWaits) {
  const std::string wrong = nlohmann::json{{"token", "not-a-token"}}.dump();
  ConsoleResponse answer;
  for (int i = 0; i < 10 && answer.status != "429 Too Many Requests"; ++i)
    answer = route("POST", "/api/session", WebCaller::None, wrong);
  ASSERT_EQ(answer.status, "429 Too Many Requests");
  ASSERT_FALSE(answer.headers.empty());
  EXPECT_TRUE(answer.headers[0].starts_with("Retry-After: ")) << answer.headers[0];
  // A signed-in browser from the same address still works.
  EXPECT_EQ(route("GET", "/", WebCaller::Operator).status, "200 OK");
}

}  // namespace
}  // namespace sorbel
