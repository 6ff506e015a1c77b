// The console's write routes through a real `sorbel-runner serve`: accounts and API keys signed
// in with and taken away, the last administrator kept, deployments and their refused names, a
// batch redriven, watermarks set and cleared, and a backfill whose slices run on the server.

#include <httplib.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_support.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/test_files.h"

namespace sorbel::e2e {
namespace {

using testing_peers::free_loopback_port;
using WriteJson = nlohmann::ordered_json;

void put_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  testing_support::write_file(path, text);
}

struct WriteAnswer {
  int status = 0;
  std::string body;
  WriteJson json() const { return WriteJson::parse(body, nullptr, false); }
};

class ConsoleWriteRoutes : public testing::Test {
 protected:
  // Starts the console with a shared admin token; setpriv ties the server's life to this test.
  void SetUp() override {
    port = free_loopback_port();
    server = std::make_unique<BackgroundProgram>(
        "/usr/bin/setpriv",
        std::vector<std::string>{"--pdeathsig", "KILL", runner_bin().string(), "serve", "--port",
                                 std::to_string(port), "--token", kAdminToken},
        dir.path(), EnvChanges{{"SORBEL_CONSOLE_TOKEN", std::nullopt}, {"SORBEL_ENVIRONMENT", std::nullopt}},
        dir.path() / "s.out", dir.path() / "s.err");
    ASSERT_TRUE(wait_until([&] { return call("GET", "/healthz", "", "").status == 200; },
                           std::chrono::seconds(20)))
        << read_text(dir.path() / "s.err");
  }
  void TearDown() override {
    if (server) server->signal(SIGKILL);
  }

  WriteAnswer call(const std::string& method, const std::string& path, const std::string& body,
                   const std::string& token = kAdminToken) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(60, 0);
    httplib::Request req;
    req.method = method;
    req.path = path;
    if (!token.empty()) req.set_header("Authorization", "Bearer " + token);
    if (method != "GET") req.set_header("Content-Type", "application/json"), req.body = body;
    auto res = client.send(req);
    if (!res) return {};
    return {res->status, res->body};
  }
  WriteAnswer post(const std::string& path, const WriteJson& body, const std::string& token = kAdminToken) {
    return call("POST", path, body.dump(), token);
  }
  std::string whoami(const std::string& token) {
    WriteAnswer a = call("GET", "/api/whoami", "", token);
    return a.status == 200 ? a.json()["label"].get<std::string>() + "/" + a.json()["role"].get<std::string>()
                           : std::to_string(a.status);
  }
  fs::path ws() const { return fs::canonical(dir.path()); }

  static constexpr const char* kAdminToken = "shared-admin-token";
  TempDir dir;
  int port = 0;
  std::unique_ptr<BackgroundProgram> server;
};

TEST_F(ConsoleWriteRoutes, AccountsAndKeysAreIssuedSignedInWithAndTakenAway) {
  WriteAnswer ana = post("/api/admin/users", {{"label", "ana"}, {"role", "Admin"}});
  ASSERT_EQ(ana.status, 200) << ana.body;
  const std::string ana_token = ana.json()["token"];
  EXPECT_EQ(whoami(ana_token), "ana/admin");

  // ana is the only administrator account: she can be neither made a viewer nor removed.
  WriteAnswer downgrade = post("/api/admin/users", {{"label", "ana"}, {"role", "viewer"}});
  EXPECT_EQ(downgrade.status, 409);
  EXPECT_EQ(downgrade.body, R"({"error":"that is the last administrator; make someone else an admin first"})");
  EXPECT_EQ(call("DELETE", "/api/admin/users", R"({"label":"ana"})").status, 409);
  EXPECT_EQ(whoami(ana_token), "ana/admin");

  ASSERT_EQ(post("/api/admin/users", {{"label", "bo"}, {"role", "admin"}}, ana_token).status, 200);
  WriteAnswer removed = call("DELETE", "/api/admin/users", R"({"label":"ana"})");
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.body, R"({"removed":"ana"})");
  EXPECT_EQ(whoami(ana_token), "401");

  WriteAnswer key = post("/api/admin/keys", {{"label", "etl"}, {"role", "operator"}, {"expiresDays", 30}});
  ASSERT_EQ(key.status, 200) << key.body;
  const std::string api_key = key.json()["key"];
  EXPECT_EQ(whoami(api_key), "etl/operator");
  // An operator key cannot manage keys: the gate answers before the route.
  EXPECT_EQ(post("/api/admin/keys/revoke", {{"label", "etl"}}, api_key).status, 403);
  WriteAnswer revoked = post("/api/admin/keys/revoke", {{"label", "etl"}});
  EXPECT_EQ(revoked.body, R"({"revoked":"etl","count":1})");
  EXPECT_EQ(whoami(api_key), "401");
  EXPECT_EQ(post("/api/admin/keys/revoke", {{"label", "etl"}}).status, 404);

  // The tokens and keys were shown once and went nowhere else.
  const std::string audit = read_text(dir.path() / "logs" / "audit.ndjson");
  const std::string err = read_text(dir.path() / "s.err");
  for (const std::string& secret : {ana_token, api_key, std::string(kAdminToken)}) {
    EXPECT_EQ(audit.find(secret), std::string::npos);
    EXPECT_EQ(err.find(secret), std::string::npos);
  }
  EXPECT_NE(audit.find(R"("admin.users.remove")"), std::string::npos) << audit;
}

TEST_F(ConsoleWriteRoutes, DeployWritesInsideTheWorkspaceOnly) {
  const WriteJson doc = {{"nodes", WriteJson::array()}};
  for (const char* name : {"../x", "/x", "C:x", "a//b", "a/./b", ".sorbel/x"}) {
    WriteAnswer refused = post("/api/deploy", {{"name", name}, {"pipeline", doc}});
    EXPECT_EQ(refused.status, 400) << name;
    EXPECT_EQ(refused.json()["error"], std::string(name) + " is not a name inside the workspace");
  }
  EXPECT_FALSE(fs::exists(dir.path().parent_path() / "x.json"));
  WriteAnswer first = post("/api/deploy", {{"name", " sales/daily "}, {"pipeline", doc},
                                           {"schedule", {{"enabled", true}, {"intervalMinutes", 5}}}});
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, R"({"deployed":"sales/daily","replaced":false,"schedule":{"saved":true,"enabled":false}})");
  EXPECT_TRUE(fs::exists(dir.path() / "sales" / "daily.json"));
  EXPECT_EQ(post("/api/deploy", {{"name", "sales/daily"}, {"pipeline", doc}}).json()["replaced"], true);
  // Deploying needs an administrator.
  WriteAnswer op = post("/api/admin/users", {{"label", "op"}, {"role", "operator"}});
  ASSERT_EQ(op.status, 200);
  EXPECT_EQ(post("/api/deploy", {{"name", "other"}, {"pipeline", doc}}, op.json()["token"]).status, 403);
  EXPECT_FALSE(fs::exists(dir.path() / "other.json"));
}

TEST_F(ConsoleWriteRoutes, RedriveClearsTheUnfinishedAttempts) {
  auto line = [](int index, const char* status) {
    return WriteJson({{"v", 1}, {"index", index}, {"status", status}, {"at", "2026-01-01T00:00:00+00:00"},
                      {"worker", "h/1"}})
        .dump();
  };
  put_file(dir.path() / "batches" / "orders.ndjson", "");
  put_file(dir.path() / "batches" / "orders.ledger.ndjson",
             line(0, "ok") + "\n" + line(1, "error") + "\n" + line(1, "error") + "\n" + line(2, "ok") + "\n");
  WriteAnswer redriven = post("/api/batch/redrive", {{"id", "orders"}});
  ASSERT_EQ(redriven.status, 200) << redriven.body;
  EXPECT_EQ(redriven.json()["cleared"], 2);
  EXPECT_EQ(read_text(dir.path() / "batches" / "orders.ledger.ndjson"), line(0, "ok") + "\n" + line(2, "ok") + "\n");
  EXPECT_EQ(post("/api/batch/redrive", {{"id", "orders"}}).json()["cleared"], 0);
  EXPECT_EQ(post("/api/batch/redrive", {{"id", "../orders"}}).status, 400);
}

TEST_F(ConsoleWriteRoutes, WatermarksAreSetAndCleared) {
  put_file(dir.path() / "orders.json", R"({"nodes":[]})");
  WriteAnswer set = post("/api/watermarks?file=orders.json", {{"node", "src"}, {"value", "2026-01-01"}});
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(set.body, R"({"ok":true,"node":"src"})");
  EXPECT_EQ(post("/api/watermarks?file=orders.json", {{"node", "src"}, {"value", "1"}, {"snapshot_id", 4}}).body,
            R"({"error":"give value or snapshot_id, not both"})");
  WriteAnswer listed = call("GET", "/api/watermarks?file=orders.json", "");
  ASSERT_EQ(listed.json()["entries"].size(), 1u) << listed.body;
  EXPECT_EQ(call("DELETE", "/api/watermarks?file=orders.json&node=src", "").body, R"({"ok":true,"cleared":"src"})");
  EXPECT_EQ(call("GET", "/api/watermarks?file=orders.json", "").json()["entries"].size(), 0u);
}

// Each day reads in-<day>.csv, so a day whose file is missing fails until it is there.
const char* kConsoleDailyPipeline = kDailyPartitionPipeline;

TEST_F(ConsoleWriteRoutes, ABackfillRunsItsSlicesOnTheServerAndIsRetried) {
  put_file(dir.path() / "daily.json", kConsoleDailyPipeline);
  put_file(dir.path() / "in-2026-03-01.csv", "a\n1\n");
  WriteAnswer created = post("/api/backfills", {{"action", "create"}, {"pipeline", "daily.json"},
                                                {"from", "2026-03-01"}, {"to", "2026-03-02"}});
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(created.json()["partitions"], 2);
  const std::string id = created.json()["id"];

  auto states = [&] {
    WriteJson record = call("GET", "/api/backfills?id=" + id, "").json();
    std::string out;
    for (const auto& slice : record["partitions"]) out += slice["state"].get<std::string>() + " ";
    return out;
  };
  ASSERT_TRUE(wait_until([&] { return states() == "succeeded failed "; }, std::chrono::seconds(60))) << states();
  EXPECT_TRUE(fs::exists(dir.path() / "out-2026-03-01.csv"));

  put_file(dir.path() / "in-2026-03-02.csv", "a\n2\n");
  // The slices' states are saved before the worker lets go of the backfill: until it has, a
  // retry is refused as still running.
  auto retry_when_free = [&] {
    WriteAnswer answer;
    EXPECT_TRUE(wait_until([&] {
      answer = post("/api/backfills", {{"action", "retry"}, {"id", id}});
      return answer.status != 409;
    }, std::chrono::seconds(20))) << answer.body;
    return answer;
  };
  WriteAnswer retried = retry_when_free();
  ASSERT_EQ(retried.status, 200) << retried.body;
  EXPECT_EQ(retried.body, R"({"accepted":true,"id":")" + id + R"(","retried":1})");
  ASSERT_TRUE(wait_until([&] { return states() == "succeeded succeeded "; }, std::chrono::seconds(60))) << states();
  EXPECT_TRUE(fs::exists(dir.path() / "out-2026-03-02.csv"));
  EXPECT_EQ(retry_when_free().body, R"({"retried":0,"id":")" + id + R"("})");
}

}  // namespace
}  // namespace sorbel::e2e
