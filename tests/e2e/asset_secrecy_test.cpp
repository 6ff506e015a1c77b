// A DuckLake catalog kept in PostgreSQL is named by a connection string that carries its
// password. Every face that answers about assets, walked on the real programs, names the
// catalog by its place (host and database) and never shows the password: the console's catalog
// routes with a viewer's and an operator's token, the editor's catalog and history commands,
// the MCP server's lineage and freshness tools, the catalog, affected and freshness commands, and
// the catalog file on disk; a catalog saved while its ids still carried the password is served
// without it. The editor's file reads mask an XML file's secrets below admin.

#include <httplib.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_support.h"
#include "tests/mcp/mcp_server_process.h"
#include "tests/support/git_repo.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/serve_banner.h"

namespace sorbel::e2e {
namespace {

using nlohmann::json;
using testing_peers::free_loopback_port;

constexpr std::string_view kLakePassword = "hunter2-lake";
// What every face shows of the catalog: where it is, without who connects or how.
constexpr std::string_view kLakePlace = "postgres:host=db.internal dbname=lake";

// orders.csv -> the DuckLake table, through a catalog whose path holds the password; and the
// table read back through the same catalog, its password a placeholder, into out.csv.
constexpr const char* kLakeWriter = R"({"nodes": [
  {"id": "in", "type": "source", "position": {"x": 0, "y": 0},
   "data": {"label": "Orders", "componentId": "src.csv", "properties": {"path": "orders.csv"}}},
  {"id": "lake", "type": "sink", "position": {"x": 1, "y": 0},
   "data": {"label": "Lake", "componentId": "snk.ducklake", "schema": [{"name": "id"}],
            "properties": {"path": "postgres:host=db.internal dbname=lake user=etl password=hunter2-lake",
                           "tableName": "orders"}}}],
  "edges": [{"id": "e1", "source": "in", "target": "lake"}]})";
constexpr const char* kLakeReader = R"({"nodes": [
  {"id": "lake", "type": "source", "position": {"x": 0, "y": 0},
   "data": {"label": "Lake", "componentId": "src.ducklake",
            "properties": {"path": "postgres:host=db.internal dbname=lake user=etl password=${ENV:LAKE_PASSWORD}",
                           "tableName": "orders"}}},
  {"id": "out", "type": "sink", "position": {"x": 1, "y": 0},
   "data": {"label": "Out", "componentId": "snk.csv", "properties": {"path": "out.csv"}}}],
  "edges": [{"id": "e1", "source": "lake", "target": "out"}]})";

// The catalog as a build made it while ids still carried the password.
constexpr const char* kLakeOldCatalog = R"({"pipelines": [{"id": "lake_write", "name": "lake_write", "nodeCount": 2}],
  "assets": [{"id": "postgres:host=db.internal dbname=lake password=hunter2-lake", "kind": "file"}],
  "touches": [{"pipelineId": "lake_write", "nodeId": "lake", "componentId": "snk.ducklake", "direction": "write",
               "asset": "postgres:host=db.internal dbname=lake password=hunter2-lake"}],
  "unresolved": []})";

constexpr const char* kLakeAppXml = R"(<?xml version="1.0"?>
<configuration>
  <lake host="db.internal" password="hunter2-xml-attr"/>
  <Password>hunter2-xml-element</Password>
  <appSettings><add key="LakePassword" value="hunter2-xml-pair"/></appSettings>
</configuration>
)";

struct SecrecyAnswer {
  int status = 0;
  std::string body;
};

class AssetSecrecy : public testing::Test {
 protected:
  void SetUp() override {
    ws = fs::canonical(repo.path());
    repo.write("orders.csv", "id\n1\n2\n");
    repo.write("pipelines/lake_write.json", kLakeWriter);
    repo.write("pipelines/lake_read.json", kLakeReader);
    repo.write("config/app.xml", kLakeAppXml);
    repo.write("dist/index.html", "<html>editor</html>");
    // An owner's note that quotes the connection string: only the answers' own masking keeps
    // its password out of what they show.
    repo.write("owners.json", R"({"assets": [{"match": "postgres:*", "owner": "lake team",
      "description": "the lake at postgres:host=db.internal dbname=lake password=hunter2-lake"}]})");
    repo.commit("seed");
    for (const char* role : {"viewer", "operator", "admin"}) {
      ProcResult made = run_runner({"console", "add-user", std::string(role) + "-user", "--role", role,
                                    "--workspace", ws.string()},
                                   ws);
      ASSERT_EQ(made.code, 0) << made.err;
      std::smatch m;
      ASSERT_TRUE(std::regex_search(made.out, m, std::regex("Bearer ([A-Za-z0-9_-]+)"))) << made.out;
      tokens.emplace_back(role, m[1].str());
    }
    console_port = free_loopback_port();
    console = std::make_unique<BackgroundProgram>(
        "/usr/bin/setpriv",
        std::vector<std::string>{"--pdeathsig", "KILL", runner_bin().string(), "serve", "--port",
                                 std::to_string(console_port), "--workspace", ws.string()},
        ws, EnvChanges{{"SORBEL_CONSOLE_TOKEN", std::nullopt}}, logs.path() / "console.out", logs.path() / "console.err");
    ASSERT_TRUE(wait_until([&] { return testing_peers::serve_banner_printed(read_text(logs.path() / "console.err")); },
                           std::chrono::seconds(20)))
        << read_text(logs.path() / "console.err");
    // One after the other: both open the workspace's account store as they start.
    editor_port = free_loopback_port();
    editor = std::make_unique<BackgroundProgram>(
        "/usr/bin/setpriv",
        std::vector<std::string>{"--pdeathsig", "KILL", runner_bin().string(), "web", "--dist", "dist", "--port",
                                 std::to_string(editor_port), "--workspace", ws.string()},
        ws, EnvChanges{{"SORBEL_CONSOLE_TOKEN", std::nullopt}}, logs.path() / "editor.out", logs.path() / "editor.err");
    ASSERT_TRUE(wait_until([&] { return read_text(logs.path() / "editor.err").find("schedules") != std::string::npos; },
                           std::chrono::seconds(20)))
        << read_text(logs.path() / "editor.err");
  }
  void TearDown() override {
    if (console) console->signal(SIGKILL);
    if (editor) editor->signal(SIGKILL);
  }

  std::string token(std::string_view role) const {
    for (const auto& [name, value] : tokens)
      if (name == role) return value;
    return {};
  }
  SecrecyAnswer send(int port, const std::string& method, const std::string& path, std::string_view role,
              const std::string& body = "{}") {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(60, 0);
    httplib::Headers headers{{"Authorization", "Bearer " + token(role)}};
    auto res = method == "GET" ? client.Get(path, headers) : client.Post(path, headers, body, "application/json");
    if (!res) return {};
    return {res->status, res->body};
  }

  testing_support::GitRepo repo;
  TempDir logs;  // the servers' output, outside the workspace that git compares
  fs::path ws;
  std::vector<std::pair<std::string, std::string>> tokens;
  int console_port = 0, editor_port = 0;
  std::unique_ptr<BackgroundProgram> console, editor;
};

std::string secrecy_mcp_call(int id, const std::string& tool, const json& arguments) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
              {"params", {{"name", tool}, {"arguments", arguments}}}}
             .dump() +
         "\n";
}

TEST_F(AssetSecrecy, EveryAnswerAboutAssetsNamesThePlaceWithoutThePassword) {
  struct SecrecyShown {
    std::string face, text;
    bool names_the_place;  // the answer lists the catalog, so its place must show
  };
  std::vector<SecrecyShown> shown;
  auto answered = [&](std::string face, const SecrecyAnswer& a, bool names_the_place = true) {
    EXPECT_EQ(a.status, 200) << face << ": " << a.body;
    shown.push_back({std::move(face), a.body, names_the_place});
  };
  auto printed = [&](std::string face, const ProcResult& r, bool names_the_place = true) {
    EXPECT_LE(r.code, 1) << face << ": " << r.out << r.err;
    shown.push_back({std::move(face), r.out + r.err, names_the_place});
  };

  // The console, with a viewer's token (the first read builds the catalog) and an operator's.
  answered("console GET /api/catalog (viewer)", send(console_port, "GET", "/api/catalog", "viewer"));
  answered("console POST /api/catalog (operator)", send(console_port, "POST", "/api/catalog", "operator"));
  shown.push_back({".sorbel/catalog.json", read_text(ws / ".sorbel" / "catalog.json"), true});

  // The editor's catalog commands, with an operator's token, and the history of a pipeline
  // whose record lists the assets it touched.
  answered("editor workspace_catalog", send(editor_port, "POST", "/api/cmd/workspace_catalog", "operator"));
  answered("editor workspace_catalog_rebuild",
           send(editor_port, "POST", "/api/cmd/workspace_catalog_rebuild", "operator"));
  answered("editor workspace_catalog_annotate",
           send(editor_port, "POST", "/api/cmd/workspace_catalog_annotate", "operator",
                json{{"name", std::string(kLakePlace)}, {"owner", "lake team"}}.dump()));
  repo.write("runs/lake_write.json", R"([{"at": "2026-03-01T00:00:00+00:00", "status": "ok", "duration_ms": 5,
    "rows": 2, "node_count": 2, "trigger": "manual",
    "assets": [{"id": "postgres:host=db.internal dbname=lake password=hunter2-lake", "direction": "write", "rows": 2}]}])");
  answered("editor run_history", send(editor_port, "POST", "/api/cmd/run_history", "operator",
                                      json{{"pipelineId", "lake_write"}}.dump()));

  // The MCP server's tools over the same workspace.
  const std::string session =
      secrecy_mcp_call(1, "workspace_impact", {{"workspace", ws.string()}}) +
      secrecy_mcp_call(2, "workspace_impact", {{"workspace", ws.string()}, {"asset", std::string(kLakePlace)}}) +
      secrecy_mcp_call(3, "asset_freshness", {{"workspace", ws.string()}});
  auto mcp = mcp_test::run_mcp_server(session, ws, {}, {}, 3);
  ASSERT_EQ(mcp.code, 0) << mcp.err;
  int replies = 0;
  for (const std::string& line : lines_of(mcp.out)) {
    if (line.empty()) continue;
    const json reply = json::parse(line);
    EXPECT_EQ(reply["result"]["isError"], false) << line;
    shown.push_back({"mcp reply " + reply["id"].dump(), reply["result"]["content"][0]["text"].get<std::string>(), true});
    ++replies;
  }
  EXPECT_EQ(replies, 3) << mcp.out;

  // The commands, and a change of the writer that selects the reader through the lake.
  printed("catalog assets", run_runner({"catalog", "assets"}, ws));
  printed("catalog assets --json", run_runner({"catalog", "assets", "--json"}, ws));
  printed("catalog impact", run_runner({"catalog", "impact", std::string(kLakePlace)}, ws));
  printed("catalog owners", run_runner({"catalog", "owners"}, ws));
  printed("catalog orphans", run_runner({"catalog", "orphans"}, ws), false);
  printed("catalog diff", run_runner({"catalog", "diff", "HEAD"}, ws), false);
  printed("freshness", run_runner({"freshness", "--json"}, ws));
  repo.write("pipelines/lake_write.json", std::regex_replace(std::string(kLakeWriter), std::regex("orders.csv"), "orders2.csv"));
  printed("affected", run_runner({"affected", "--base", "HEAD"}, ws));

  // A catalog saved while its ids carried the password is served as it is now named.
  repo.write(".sorbel/catalog.json", kLakeOldCatalog);
  answered("console GET /api/catalog of an old catalog (viewer)", send(console_port, "GET", "/api/catalog", "viewer"));
  answered("editor workspace_catalog of an old catalog", send(editor_port, "POST", "/api/cmd/workspace_catalog", "operator"));

  for (const SecrecyShown& s : shown) {
    EXPECT_EQ(s.text.find(kLakePassword), std::string::npos) << s.face << ":\n" << s.text;
    if (s.names_the_place) {
      EXPECT_NE(s.text.find(kLakePlace), std::string::npos) << s.face << ":\n" << s.text;
    }
  }
  EXPECT_NE(shown.back().text.find(kLakePlace), std::string::npos);
}

// The editor's file reads: an operator reads an XML file without its secrets, the markup as it
// stands; a viewer may not read through the editor at all; an admin reads the file as written.
TEST_F(AssetSecrecy, AnXmlFileReadBelowAdminHidesItsSecrets) {
  const std::string body = json{{"path", "config/app.xml"}}.dump();
  SecrecyAnswer as_operator = send(editor_port, "POST", "/api/fs/read", "operator", body);
  ASSERT_EQ(as_operator.status, 200) << as_operator.body;
  EXPECT_EQ(json::parse(as_operator.body)["content"], R"(<?xml version="1.0"?>
<configuration>
  <lake host="db.internal" password="***"/>
  <Password>***</Password>
  <appSettings><add key="LakePassword" value="***"/></appSettings>
</configuration>
)");
  EXPECT_EQ(send(editor_port, "POST", "/api/fs/read", "viewer", body).status, 403);
  SecrecyAnswer as_admin = send(editor_port, "POST", "/api/fs/read", "admin", body);
  ASSERT_EQ(as_admin.status, 200) << as_admin.body;
  EXPECT_EQ(json::parse(as_admin.body)["content"], kLakeAppXml);
}

}  // namespace
}  // namespace sorbel::e2e
