// sorbel-mcp against the official MCP TypeScript SDK's client over stdio: the SDK must accept
// every reply the server writes (protocol version, result shapes, error objects).
//
// The SDK comes from tests/tools/package-lock.json, installed by scripts/setup.sh into
// third_party/test-tools; SORBEL_TEST_TOOLS_DIR names another folder holding the same install.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "tests/e2e/e2e_support.h"
#include "tests/mcp/mcp_server_process.h"

namespace sorbel::mcp_test {
namespace {

fs::path sdk_tools_dir() {
  if (const char* dir = std::getenv("SORBEL_TEST_TOOLS_DIR"); dir && *dir) return dir;
  return fs::path(SORBEL_SOURCE_DIR) / "third_party" / "test-tools";
}

// What the pipeline file scenario of sdk_client.mjs saw: a created pipeline that validates,
// lists and reads back through the SDK.
void expect_sdk_pipeline_files(const Json& files) {
  const std::string ws = files["workspace"].get<std::string>();
  const Json& created = files["created"];
  EXPECT_EQ(created["isError"], false) << created;
  EXPECT_EQ(created["relativePath"], "pipelines/daily.json");
  EXPECT_EQ(json_to_compact(created["value"]),
            R"({"ok":true,"id":"daily","path":")" + ws + R"(/pipelines/daily.json","registeredInRepository":true,)"
            R"("validation":{"ok":true,"stageCount":2}})");
  EXPECT_EQ(json_to_compact(files["validated"]), R"({"isError":false,"ok":true,"stageCount":2})");
  EXPECT_EQ(json_to_compact(files["listed"]), R"({"isError":false,"count":1,"first":{"file":")" + ws +
                                                   R"(/pipelines/daily.json","name":"Daily Orders","nodeCount":2,"edgeCount":1}})");
  EXPECT_EQ(json_to_compact(files["read"]), R"({"isError":false,"name":"Daily Orders","id":"daily","nodes":2})");
  EXPECT_EQ(json_to_compact(files["listedByWorkspace"]), R"({"isError":false,"count":1})");
  EXPECT_EQ(json_to_compact(files["misspelt"]),
            R"({"isError":false,"ok":false,"errors":["In (src.csv / src): src.csv does not read hasHeadr. Did you mean hasHeader?",)"
            R"("Out (snk.csv / out): snk.csv does not read delimeter. Did you mean delimiter?"]})");
  EXPECT_EQ(json_to_compact(*parse_json_text(e2e::read_text(fs::path(ws) / "repository.json"))),
            R"([{"id":"daily","name":"Daily Orders","type":"pipeline"}])");
}

TEST(McpSdkClient, ListsReadsPromptsAndCallsTools) {
  const fs::path tools = sdk_tools_dir();
  ASSERT_TRUE(fs::exists(tools / "node_modules" / "@modelcontextprotocol" / "sdk" / "package.json"))
      << "the MCP SDK is missing from " << tools << ": run scripts/setup.sh";
  e2e::TempDir dir;
  auto r = e2e::run_program("/usr/bin/node",
                            {(fs::path(SORBEL_SOURCE_DIR) / "tests" / "mcp" / "sdk_client.mjs").string(),
                             tools.string(), mcp_server_bin().string(), e2e::duckdb_bin().string()},
                            dir.path());
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  auto seen_text = parse_json_text(r.out);
  ASSERT_TRUE(seen_text) << r.out;
  const Json& seen = *seen_text;
  ASSERT_FALSE(seen.contains("failure")) << seen["failure"].get<std::string>();
  EXPECT_EQ(json_to_compact(seen["serverVersion"]), R"({"name":"sorbel-mcp","version":"0.0.1"})");
  EXPECT_EQ(seen["instructionsLength"], 957);
  ASSERT_EQ(seen["toolNames"].size(), 33u);
  EXPECT_EQ(seen["toolNames"][0], "list_components");
  EXPECT_EQ(seen["toolNames"][32], "create_connection");
  EXPECT_EQ(seen["withRequired"], 18);
  // What a tool needs when it is a choice, and which tools change nothing, as the SDK reads them.
  EXPECT_EQ(json_to_compact(seen["runPipelineAnyOf"]), R"([{"required":["pipeline"]},{"required":["path"]}])");
  EXPECT_EQ(seen["readOnly"], 22);
  EXPECT_EQ(json_to_compact(seen["wrongType"]),
            R"({"isError":true,"text":"'kind' must be one of source, transform, sink, control, quality, custom, got \"Source\" - did you mean \"source\"?"})");
  EXPECT_EQ(seen["catalogComponentCount"], 417);
  EXPECT_EQ(seen["catalogMimeType"], "application/json");
  EXPECT_EQ(seen["formatLength"], 989);
  EXPECT_EQ(seen["promptStart"], "Build a Sorbel pipeline that: copy orders\n\n");
  EXPECT_EQ(json_to_compact(seen["ping"]), "{}");
  EXPECT_EQ(json_to_compact(seen["listComponents"]), R"({"isError":false,"count":417})");
  EXPECT_EQ(seen["componentSchemaId"], "src.csv");
  expect_sdk_pipeline_files(seen["pipelineFiles"]);
  // A failing tool is an ordinary reply: here the runner finds no tests in the server's folder.
  EXPECT_EQ(json_to_compact(seen["toolError"]),
            R"({"isError":true,"text":"the test harness returned nothing readable (exit 2): sorbel-runner test: nothing given and no *.test.json under ./tests"})");
  EXPECT_EQ(seen["unknownTool"]["code"], -32602);
  EXPECT_NE(seen["unknownTool"]["message"].get<std::string>().find("unknown tool: List_Components"), std::string::npos)
      << seen["unknownTool"];
  EXPECT_EQ(seen["serverStderr"], "");
}

// A workspace run of a pipeline file with the real duckdb, its run log, and a native step.
TEST(McpSdkClient, RunsAPipelineFileReadsItsLogAndRunsANativeStep) {
  const fs::path tools = sdk_tools_dir();
  ASSERT_TRUE(fs::exists(tools / "node_modules" / "@modelcontextprotocol" / "sdk" / "package.json"))
      << "the MCP SDK is missing from " << tools << ": run scripts/setup.sh";
  e2e::TempDir dir;
  const fs::path ws = dir.path() / "ws";
  e2e::write_text(ws / "pipelines" / "orders.json", R"~({"nodes": [
    {"id": "gen", "position": {"x": 0, "y": 0},
     "data": {"label": "Numbers", "componentId": "code.sql", "properties": {"sql": "SELECT range AS n FROM range(25)"}}},
    {"id": "out", "type": "sink", "position": {"x": 1, "y": 0},
     "data": {"label": "Out", "componentId": "snk.csv", "properties": {"path": ")~" + (ws / "out.csv").string() + R"("}}}],
    "edges": [{"id": "e1", "source": "gen", "target": "out"}]})");
  e2e::write_text(ws / "pipelines" / "broken.json", R"~({"nodes": [
    {"id": "gen", "position": {"x": 0, "y": 0},
     "data": {"label": "Numbers", "componentId": "code.sql", "properties": {"sql": "SELECT n FROM no_such_table"}}}],
    "edges": []})~");
  e2e::write_text(ws / "in.csv", "id,doc\n1,\"{\"\"a\"\":41}\"\n");
  // A stage of 7 s, more than twice the 3 s the client waits without progress.
  e2e::write_text(ws / "pipelines" / "slow.json", R"~({"nodes": [
    {"id": "gen", "position": {"x": 0, "y": 0},
     "data": {"label": "Numbers", "componentId": "code.sql", "properties": {"sql": "SELECT range AS n FROM range(3)"}}},
    {"id": "pause", "position": {"x": 1, "y": 0},
     "data": {"label": "Pause", "componentId": "ctl.wait", "properties": {"duration": 7000, "unit": "milliseconds"}}},
    {"id": "out", "type": "sink", "position": {"x": 2, "y": 0},
     "data": {"label": "Out", "componentId": "snk.csv", "properties": {"path": ")~" + (ws / "slow.csv").string() + R"("}}}],
    "edges": [{"id": "e1", "source": "gen", "target": "pause"}, {"id": "e2", "source": "pause", "target": "out"}]})");
  auto r = e2e::run_program("/usr/bin/node",
                            {(fs::path(SORBEL_SOURCE_DIR) / "tests" / "mcp" / "sdk_client.mjs").string(),
                             tools.string(), mcp_server_bin().string(), e2e::duckdb_bin().string(), ws.string()},
                            dir.path());
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  auto seen_text = parse_json_text(r.out);
  ASSERT_TRUE(seen_text) << r.out;
  const Json& seen = *seen_text;
  ASSERT_FALSE(seen.contains("failure")) << seen["failure"].get<std::string>();
  const Json& run = seen["runScenario"];
  EXPECT_EQ(json_to_compact(run["run"]), R"({"status":"ok","rows":25,"previewRows":20})");
  // Stages done of stages: the start, then each of the two stages.
  EXPECT_EQ(json_to_compact(run["progress"]),
            R"~([{"progress":0,"total":2,"message":"0 of 2 stages done"},)~"
            R"~({"progress":1,"total":2,"message":"1 of 2 stages done (gen ok)"},)~"
            R"~({"progress":2,"total":2,"message":"2 of 2 stages done (out ok)"}])~");
  EXPECT_EQ(run["failedRun"]["isError"], true) << run["failedRun"];
  EXPECT_TRUE(run["failedRun"]["firstLine"].get<std::string>().starts_with("run failed: Numbers (gen): "))
      << run["failedRun"];
  EXPECT_EQ(json_to_compact(run["unknownTarget"]),
            R"~({"isError":true,"firstLine":"target ghost: )~" + (ws / "pipelines" / "orders.json").string() +
                R"~( has no node with that id (its nodes: gen, out)"})~");
  EXPECT_EQ(run["logs"]["lineCount"], 1);
  EXPECT_TRUE(run["logs"]["runId"].is_string() && run["logs"]["runId"].get<std::string>().starts_with("run-mcp-orders-"))
      << run["logs"];
  EXPECT_EQ(json_to_compact(run["jq"]), R"({"status":"ok","columns":["id","doc","n"],"error":null})");
  // The slow run survives its client's short timeout: while its stage runs, progress comes at
  // least every few seconds, always growing, and the total stays the run's three stages.
  EXPECT_EQ(json_to_compact(run["slow"]), R"({"status":"ok"})");
  const Json& slow = run["slowProgress"];
  ASSERT_TRUE(slow.is_array() && slow.size() >= 5) << slow;
  double last = -1;
  int running = 0;
  for (const Json& p : slow) {
    EXPECT_GT(p["progress"].get<double>(), last) << slow;
    last = p["progress"].get<double>();
    EXPECT_EQ(p["total"], 3) << slow;
    if (p["message"].get<std::string>().find("pause running for ") != std::string::npos) ++running;
  }
  EXPECT_GE(running, 2) << slow;
  EXPECT_EQ(slow.back()["progress"], 3) << slow;
  EXPECT_TRUE(fs::exists(ws / "out.csv"));
  EXPECT_EQ(seen["serverStderr"], "");
}

}  // namespace
}  // namespace sorbel::mcp_test
