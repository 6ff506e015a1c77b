// Every route of the console, walked on the real `sorbel-runner serve` with no credentials and
// with each role: who is let in, what a refusal says, and the audit line each request leaves.
// Also the neighbours of each route (another method, a trailing slash), a foreign Origin and a
// Host from the local network.
#include <httplib.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/serve_banner.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/loopback_peer.h"

namespace sorbel::e2e {
namespace {

using nlohmann::json;
using testing_peers::free_loopback_port;

enum class WalkRole { None, Viewer, Operator, Admin };

const char* walk_role_name(WalkRole role) {
  switch (role) {
    case WalkRole::None: return "none";
    case WalkRole::Viewer: return "viewer";
    case WalkRole::Operator: return "operator";
    case WalkRole::Admin: return "admin";
  }
  return "?";
}

struct WalkRoute {
  std::string method;
  std::string path;
  std::string action;
  WalkRole minimum;
};

// The authorised API: method, path, the action its audit line names and the least role.
const std::vector<WalkRoute>& authorised_routes() {
  static const std::vector<WalkRoute> routes = {
      {"GET", "/", "console.open", WalkRole::Viewer},
      {"GET", "/index.html", "console.open", WalkRole::Viewer},
      {"GET", "/api/whoami", "session.whoami", WalkRole::Viewer},
      {"GET", "/metrics", "metrics.read", WalkRole::Viewer},
      {"GET", "/api/summary", "summary.read", WalkRole::Viewer},
      {"GET", "/api/pipelines", "pipelines.list", WalkRole::Viewer},
      {"GET", "/api/pipeline", "pipeline.read", WalkRole::Viewer},
      {"GET", "/api/params", "params.read", WalkRole::Viewer},
      {"GET", "/api/runs", "runs.read", WalkRole::Viewer},
      {"GET", "/api/log", "log.read", WalkRole::Viewer},
      {"GET", "/api/run/status", "run.status", WalkRole::Viewer},
      {"GET", "/api/schedules", "schedules.read", WalkRole::Viewer},
      {"GET", "/api/plans", "plans.read", WalkRole::Viewer},
      {"GET", "/api/catalog", "catalog.read", WalkRole::Viewer},
      {"GET", "/api/batches", "batches.read", WalkRole::Viewer},
      {"GET", "/api/batch", "batch.read", WalkRole::Viewer},
      {"GET", "/api/backfills", "backfills.read", WalkRole::Viewer},
      {"GET", "/api/watermarks", "watermarks.read", WalkRole::Viewer},
      {"GET", "/api/audit", "audit.read", WalkRole::Admin},
      {"GET", "/api/admin/users", "admin.users.read", WalkRole::Admin},
      {"GET", "/api/admin/keys", "admin.keys.read", WalkRole::Admin},
      {"DELETE", "/api/session", "session.sign_out", WalkRole::Viewer},
      {"DELETE", "/api/run", "pipeline.cancel", WalkRole::Operator},
      {"DELETE", "/api/plans", "plan.remove", WalkRole::Operator},
      {"DELETE", "/api/admin/users", "admin.users.remove", WalkRole::Admin},
      {"DELETE", "/api/watermarks", "watermark.clear", WalkRole::Operator},
      {"POST", "/api/run", "pipeline.run", WalkRole::Operator},
      {"POST", "/api/run/async", "pipeline.run", WalkRole::Operator},
      {"POST", "/api/schedules", "schedule.write", WalkRole::Operator},
      {"POST", "/api/plans", "plan.write", WalkRole::Operator},
      {"POST", "/api/plans/run", "plan.run", WalkRole::Operator},
      {"POST", "/api/catalog", "catalog.rebuild", WalkRole::Operator},
      {"POST", "/api/batch/redrive", "batch.redrive", WalkRole::Operator},
      {"POST", "/api/deploy", "pipeline.deploy", WalkRole::Admin},
      {"POST", "/api/admin/users", "admin.users.add", WalkRole::Admin},
      {"POST", "/api/admin/keys", "admin.keys.add", WalkRole::Admin},
      {"POST", "/api/admin/keys/revoke", "admin.keys.revoke", WalkRole::Admin},
      {"POST", "/api/watermarks", "watermark.write", WalkRole::Operator},
      {"POST", "/api/backfills", "backfill.write", WalkRole::Operator},
  };
  return routes;
}

struct WalkAnswer {
  int status = 0;
  std::string body;
  std::string content_type;
};

// One console started with an account per role; requests go out with that role's token.
class ConsoleRouteWalk : public testing::Test {
 protected:
  void SetUp() override {
    for (WalkRole role : {WalkRole::Viewer, WalkRole::Operator, WalkRole::Admin}) {
      const std::string name = walk_role_name(role);
      ProcResult made = run_runner({"console", "add-user", name + "-user", "--role", name, "--workspace",
                                    dir.path().string()},
                                   dir.path());
      ASSERT_EQ(made.code, 0) << made.err;
      std::smatch m;
      ASSERT_TRUE(std::regex_search(made.out, m, std::regex("Bearer ([A-Za-z0-9_-]+)"))) << made.out;
      tokens[role] = m[1].str();
    }
    port = free_loopback_port();
    server = std::make_unique<BackgroundProgram>(
        "/usr/bin/setpriv",
        std::vector<std::string>{"--pdeathsig", "KILL", runner_bin().string(), "serve", "--port",
                                 std::to_string(port), "--workspace", dir.path().string()},
        dir.path(), EnvChanges{{"SORBEL_CONSOLE_TOKEN", std::nullopt}}, dir.path() / "s.out",
        dir.path() / "s.err");
    ASSERT_TRUE(wait_until([&] { return testing_peers::serve_banner_printed(read_text(dir.path() / "s.err")); },
                           std::chrono::seconds(20)))
        << read_text(dir.path() / "s.err");
  }
  void TearDown() override {
    if (server) server->signal(SIGKILL);
  }

  WalkAnswer send(const std::string& method, const std::string& path, WalkRole role,
                  httplib::Headers extra = {}) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(30, 0);
    httplib::Headers headers = std::move(extra);
    if (role != WalkRole::None) headers.emplace("Authorization", "Bearer " + tokens[role]);
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.headers = headers;
    if (method == "POST" || method == "PATCH" || method == "PUT")
      req.set_header("Content-Type", "application/json"), req.body = "{}";
    auto res = client.send(req);
    if (!res) return {};
    return {res->status, res->body, res->get_header_value("Content-Type")};
  }

  std::vector<json> audit_lines() {
    std::vector<json> lines;
    const fs::path log = dir.path() / "logs" / "audit.ndjson";
    if (!fs::exists(log)) return lines;
    for (const std::string& line : lines_of(read_text(log)))
      if (!line.empty()) lines.push_back(json::parse(line));
    return lines;
  }

  TempDir dir;
  int port = 0;
  std::map<WalkRole, std::string> tokens;
  std::unique_ptr<BackgroundProgram> server;
};

// What the routes that change something answer an empty object: the body names nothing they
// could change, so each refuses with its own status and text (the catalog rebuild needs no
// body; removing a plan of no id removes nothing; sign-out always succeeds).
struct WalkWriteAnswer {
  int status;
  std::string body;  // empty: not compared
};
const std::map<std::string, WalkWriteAnswer> kWalkWriteAnswers = {
    {"DELETE /api/session", {200, R"({"ok":true})"}},
    {"POST /api/catalog", {200, ""}},
    {"POST /api/batch/redrive", {400, ""}},
    {"POST /api/deploy", {400, ""}},
    {"POST /api/watermarks", {400, ""}},
    {"DELETE /api/watermarks", {400, ""}},
    {"POST /api/backfills", {400, ""}},
    {"POST /api/admin/users", {400, ""}},
    {"DELETE /api/admin/users", {404, ""}},
    {"POST /api/admin/keys", {400, ""}},
    {"POST /api/admin/keys/revoke", {404, ""}},
    {"POST /api/schedules", {400, R"({"error":"missing id"})"}},
    {"POST /api/plans", {400, ""}},
    {"DELETE /api/plans", {200, R"({"removed":""})"}},
    {"POST /api/plans/run", {404, R"({"error":"no plan with that id"})"}},
    {"POST /api/run", {400, R"({"error":"missing file"})"}},
    {"POST /api/run/async", {400, R"({"error":"missing file"})"}},
    {"DELETE /api/run", {400, R"({"error":"missing runId"})"}},
};

TEST_F(ConsoleRouteWalk, EveryRouteWithEveryRole) {
  for (const WalkRoute& route : authorised_routes()) {
    for (WalkRole role : {WalkRole::None, WalkRole::Viewer, WalkRole::Operator, WalkRole::Admin}) {
      SCOPED_TRACE(route.method + " " + route.path + " as " + walk_role_name(role));
      const std::size_t before = audit_lines().size();
      WalkAnswer a = send(route.method, route.path, role);
      std::vector<json> lines = audit_lines();
      std::optional<json> line;
      if (lines.size() == before + 1) line = lines.back();
      else ASSERT_EQ(lines.size(), before) << "more than one audit line for one request";

      if (role == WalkRole::None) {
        EXPECT_EQ(a.status, 401);
        if (route.method == "GET" && (route.path == "/" || route.path == "/index.html")) {
          EXPECT_EQ(a.content_type, "text/html; charset=utf-8");
        } else {
          EXPECT_EQ(a.body, R"({"error":"sign in to use the console"})");
        }
        ASSERT_TRUE(line);
        EXPECT_EQ((*line)["outcome"], "unauthenticated");
        EXPECT_EQ((*line)["actor"], "-");
      } else if (role < route.minimum) {
        EXPECT_EQ(a.status, 403);
        EXPECT_EQ(a.body, std::string(R"({"error":"this needs the )") + walk_role_name(route.minimum) +
                              " role; you have " + walk_role_name(role) + "\"}");
        ASSERT_TRUE(line);
        EXPECT_EQ((*line)["outcome"], "denied");
      } else {
        // Admitted: a view answers (200, or 400 for a missing parameter); a route that changes
        // something answers the empty body with its own refusal.
        if (route.method == "GET") {
          EXPECT_TRUE(a.status == 200 || a.status == 400) << a.status << " " << a.body;
          EXPECT_FALSE(line) << "a read that was let in leaves no audit line";
        } else {
          auto real = kWalkWriteAnswers.find(route.method + " " + route.path);
          ASSERT_NE(real, kWalkWriteAnswers.end());
          EXPECT_EQ(a.status, real->second.status) << a.body;
          if (!real->second.body.empty()) { EXPECT_EQ(a.body, real->second.body); }
          ASSERT_TRUE(line);
          EXPECT_EQ((*line)["outcome"], "allowed");
        }
      }
      if (line) {
        EXPECT_EQ((*line)["action"], route.action);
        EXPECT_EQ((*line)["target"], route.path);
        if (role != WalkRole::None) { EXPECT_EQ((*line)["actor"], std::string(walk_role_name(role)) + "-user"); }
      }
    }
  }
}

TEST_F(ConsoleRouteWalk, NeighboursOfARouteAreUnknownAndNeedAnAdmin) {
  // Another method on a route's path, a trailing slash, a method in lower case, and another
  // method on a public path: the gate names them "unknown" (admins only), and an admin gets 404.
  std::vector<std::pair<std::string, std::string>> neighbours;
  for (const WalkRoute& route : authorised_routes()) {
    neighbours.emplace_back("PATCH", route.path);
    if (route.path != "/") neighbours.emplace_back(route.method, route.path + "/");
  }
  for (const auto& pair : std::vector<std::pair<std::string, std::string>>{
           {"get", "/api/runs"}, {"PUT", "/healthz"}, {"GET", "/api/session"}, {"POST", "/readyz"},
           {"DELETE", "/setup"}, {"GET", "/api/setup/claim"}, {"POST", "/auth/oidc/login"},
           {"GET", "/Setup"}, {"GET", "/setup/"}})
    neighbours.push_back(pair);
  for (const auto& [method, path] : neighbours) {
    SCOPED_TRACE(method + " " + path);
    WalkAnswer viewer = send(method, path, WalkRole::Viewer);
    EXPECT_EQ(viewer.status, 403);
    EXPECT_EQ(viewer.body, R"({"error":"this needs the admin role; you have viewer"})");
    EXPECT_EQ(audit_lines().back()["action"], "unknown");
    WalkAnswer admin = send(method, path, WalkRole::Admin);
    EXPECT_EQ(admin.status, 404);
    EXPECT_EQ(admin.body, R"({"error":"not found"})");
  }
}

TEST_F(ConsoleRouteWalk, PublicPairsNeedNoCredentials) {
  // The seven public pairs answer without credentials and never with the gate's sign-in demand.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/api/session"}, {"GET", "/healthz"}, {"GET", "/readyz"}, {"GET", "/setup"},
           {"POST", "/api/setup/claim"}, {"GET", "/auth/oidc/login"}, {"GET", "/auth/oidc/callback"}}) {
    SCOPED_TRACE(method + " " + path);
    WalkAnswer a = send(method, path, WalkRole::None);
    EXPECT_NE(a.status, 0);
    EXPECT_NE(a.body, R"({"error":"sign in to use the console"})");
  }
  EXPECT_EQ(send("GET", "/healthz", WalkRole::None).body, "ok");
  // The console is claimed (it has accounts), and it has no OIDC login.
  EXPECT_EQ(send("GET", "/auth/oidc/login", WalkRole::None).status, 404);
}

TEST_F(ConsoleRouteWalk, ForeignOriginAndLanHostAreBlocked) {
  const std::string blocked = "blocked: cross-origin or non-local request";
  for (const WalkRoute& route : authorised_routes()) {
    SCOPED_TRACE(route.method + " " + route.path);
    if (route.path.starts_with("/api/")) {
      WalkAnswer foreign = send(route.method, route.path, WalkRole::Admin, {{"Origin", "http://evil.example"}});
      EXPECT_EQ(foreign.status, 403);
      EXPECT_EQ(foreign.body, blocked);
    }
    // DNS rebinding: a page of another site that resolves its name to this machine reaches
    // the console with its own Host, on every path of a loopback-bound console.
    WalkAnswer lan = send(route.method, route.path, WalkRole::Admin, {{"Host", "192.168.1.20:8080"}});
    EXPECT_EQ(lan.status, 403);
    EXPECT_EQ(lan.body, blocked);
  }
  // The console's own origin passes; another port of this machine is another origin, in
  // Origin or, without one, in Referer.
  EXPECT_EQ(send("GET", "/api/whoami", WalkRole::Admin, {{"Origin", "http://127.0.0.1:" + std::to_string(port)}}).status,
            200);
  EXPECT_EQ(send("GET", "/api/whoami", WalkRole::Admin, {{"Origin", "http://localhost:3000"}}).status, 403);
  EXPECT_EQ(send("POST", "/api/run", WalkRole::Admin, {{"Referer", "http://127.0.0.1:3000/page.html"}}).status, 403);
}

}  // namespace
}  // namespace sorbel::e2e
