// `sorbel-runner web`: the editor's analysis, catalog and status commands over real HTTP, as a
// new user of the editor meets them in a temporary workspace.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/e2e_support.h"
#include "tests/support/loopback_peer.h"

namespace sorbel::e2e {
namespace {

using testing_peers::free_loopback_port;
using testing_peers::loopback_raw_exchange;

// Starts the real web server as a separate process on a fresh workspace, then drives its commands
// with raw HTTP requests and checks the answers. SetUp must write the workspace files before
// launching the server, and it returns only once the server has logged that it is up, so a test
// can send requests at once. Tests go through command(), which returns the status line and body as
// plain text to be compared exactly or parsed as JSON. State carries over within the one test:
// later steps reuse the pipeline and asset id that earlier answers returned.
class WebEditorCommands : public testing::Test {
 protected:
  void SetUp() override {
    // Canonical, because the bootstrap answer is compared with this path as text, and a symlink in
    // the temporary directory's path could make the two spellings differ.
    ws = fs::canonical(dir.path());
    fs::create_directories(ws / "dist");
    write_text(ws / "dist" / "index.html", "<html>stub</html>");
    write_text(ws / "orders.csv", "id,seller\n1,ann\n2,bob\n");
    nlohmann::ordered_json pipeline = nlohmann::ordered_json::parse(R"({"nodes":[
      {"id":"in","type":"source","position":{"x":0,"y":0},
       "data":{"label":"Orders","componentId":"src.csv","properties":{"path":""}}},
      {"id":"out","type":"sink","position":{"x":200,"y":0},
       "data":{"label":"Staged","componentId":"snk.parquet","properties":{"path":""}}}],
      "edges":[{"id":"e1","source":"in","target":"out"}]})");
    // The absolute paths are known only at run time. Setting them through the JSON object lets
    // dump() escape them; the indexes rely on the node order above, source first and sink second.
    pipeline["nodes"][0]["data"]["properties"]["path"] = (ws / "orders.csv").string();
    pipeline["nodes"][1]["data"]["properties"]["path"] = (ws / "staged.parquet").string();
    write_text(ws / "load.json", pipeline.dump());

    port = free_loopback_port();
    // setpriv ties the server's life to this test process.
    server = std::make_unique<BackgroundProgram>(
        "/usr/bin/setpriv",
        std::vector<std::string>{"--pdeathsig", "KILL", runner_bin().string(), "web", "--port",
                                 std::to_string(port), "--dist", (ws / "dist").string(), "--workspace",
                                 ws.string()},
        ws, EnvChanges{{"SORBEL_CONSOLE_TOKEN", std::nullopt}}, dir.path() / "w.out", dir.path() / "w.err");
    // A fatal failure here skips the test body but still runs TearDown, which is why TearDown
    // checks the pointer before it signals.
    ASSERT_TRUE(wait_until([&] { return read_text(dir.path() / "w.err").find("web editor on") != std::string::npos; },
                           std::chrono::seconds(20)))
        << read_text(dir.path() / "w.err");
  }
  void TearDown() override {
    if (server) server->signal(SIGKILL);
  }

  // (status line, body) of POST /api/cmd/{command}.
  std::pair<std::string, std::string> command(const std::string& name, const std::string& body) {
    // size() counts bytes, as Content-Length requires, so the two-byte é in the completion request
    // counts as two.
    const std::string answer = loopback_raw_exchange(
        port, "POST /api/cmd/" + name + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                  "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    // With no blank line in the answer the body is empty, and an empty answer gives two empty
    // strings, so a dead connection shows up as a failed status comparison.
    const auto head_end = answer.find("\r\n\r\n");
    return {answer.substr(0, answer.find("\r\n")),
            head_end == std::string::npos ? std::string() : answer.substr(head_end + 4)};
  }

  TempDir dir;
  fs::path ws;
  int port = 0;
  // Declared last so that it is destroyed first, before the directory it works in.
  std::unique_ptr<BackgroundProgram> server;
};

TEST_F(WebEditorCommands, ANewUserStartsAndWorksThroughTheCommands) {
  auto boot = command("web_bootstrap", "");
  EXPECT_EQ(boot.first, "HTTP/1.1 200 OK");
  EXPECT_EQ(boot.second, nlohmann::ordered_json({{"workspace", ws.string()}}).dump());
  // The body is deliberately not JSON: this command must answer without parsing it.
  auto status = command("engine_status", "not json");
  EXPECT_EQ(status.first, "HTTP/1.1 200 OK");
  auto engine = nlohmann::json::parse(status.second);
  // Compared literally, so this value has to change together with the DuckDB binary the tests use.
  EXPECT_EQ(engine[0]["version"], "1.5.6");
  EXPECT_EQ(engine[0]["path"], duckdb_bin().string());

  // Pasted SQL becomes a pipeline; that pipeline compiles.
  auto made = command("pipeline_from_sql", R"({"sql":"WITH a AS (SELECT * FROM orders) SELECT * FROM a"})");
  ASSERT_EQ(made.first, "HTTP/1.1 200 OK") << made.second;
  auto from_sql = nlohmann::json::parse(made.second);
  // Indexing a non-const JSON object adds a missing key as null, so this passes for an absent key
  // as well as an explicit null.
  EXPECT_TRUE(from_sql["keptWhole"].is_null());
  ASSERT_EQ(from_sql["pipeline"]["nodes"].size(), 3u) << made.second;
  auto compiled = command("compile_pipeline", nlohmann::json{{"pipeline", from_sql["pipeline"]}}.dump());
  EXPECT_EQ(compiled.first, "HTTP/1.1 200 OK") << compiled.second;
  auto refused = command("pipeline_from_sql", R"({"sql":"SELECT 1; SELECT 2"})");
  EXPECT_EQ(refused.first, "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(refused.second, R"({"error":"query: paste one SELECT; this has 2 statements"})");

  // A cursor inside a two-byte character answers like the cursor before it.
  const std::string completion_body = R"({"pipeline":{"nodes":[{"id":"q","type":"transform","position":{"x":0,"y":0},
    "data":{"label":"Q","componentId":"code.sql","properties":{"sql":"SELECT sé"}}}],"edges":[]},
    "nodeId":"q","inputs":[["orders",[{"name":"seller","type":"string"}]]],"cursor":9,"limit":1})";
  // "SELECT " fills bytes 0 to 6, s is byte 7 and é is bytes 8 and 9, so cursor 9 falls inside é.
  // It is treated as 8, leaving the prefix "s", which matches seller.
  auto completed = command("complete_node_sql", completion_body);
  EXPECT_EQ(completed.first, "HTTP/1.1 200 OK");
  EXPECT_EQ(completed.second, R"([{"text":"seller","kind":"column","detail":"String"}])");

  // The catalog: built, annotated, and an asset looked at live through its reading source.
  auto rebuilt = command("workspace_catalog_rebuild", "");
  ASSERT_EQ(rebuilt.first, "HTTP/1.1 200 OK") << rebuilt.second;
  std::string read_asset;
  const nlohmann::json view = nlohmann::json::parse(rebuilt.second);
  // Matches on the file name within the id, so the test doesn't depend on the id's full form; if
  // several match, the last one wins.
  for (const auto& asset : view["assets"])
    if (asset["id"].get<std::string>().find("orders.csv") != std::string::npos) read_asset = asset["id"].get<std::string>();
  ASSERT_FALSE(read_asset.empty()) << rebuilt.second;
  auto annotated = command("workspace_catalog_annotate",
                           nlohmann::json{{"name", read_asset}, {"owner", "data team"}}.dump());
  EXPECT_EQ(annotated.first, "HTTP/1.1 200 OK") << annotated.second;
  // Read from disk, to show the annotation was saved in the workspace and not just acknowledged.
  EXPECT_NE(read_text(ws / "owners.json").find("data team"), std::string::npos);
  auto inspected = command("workspace_catalog_inspect", nlohmann::json{{"asset", read_asset}}.dump());
  EXPECT_EQ(inspected.first, "HTTP/1.1 200 OK") << inspected.second;
  // These are the header columns of orders.csv, in file order.
  EXPECT_EQ(inspected.second, R"(["id","seller"])");
}

}  // namespace
}  // namespace sorbel::e2e
