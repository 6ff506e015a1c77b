// What an agent cannot reach through the real sorbel-mcp: a pipeline's secrets (read_pipeline
// masks them, and a masked document is not written back), a workspace's protected files, and
// places outside the workspace that a linked connections/, state/ or logs/ folder points to.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/json/text.h"
#include "tests/e2e/e2e_support.h"
#include "tests/mcp/mcp_server_process.h"

namespace sorbel::mcp {
namespace {

namespace fs = std::filesystem;

struct ToolReply {
  bool is_error = false;
  std::string text;
};

// Each (tool, arguments) as one tools/call to one real server started in `cwd`, the replies by
// call in order.
std::vector<ToolReply> call_tools(const std::vector<std::pair<std::string, Json>>& calls, const fs::path& cwd) {
  std::string input;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    Json request = Json::object();
    request["jsonrpc"] = "2.0";
    request["id"] = i + 1;
    request["method"] = "tools/call";
    request["params"] = Json::object();
    request["params"]["name"] = calls[i].first;
    request["params"]["arguments"] = calls[i].second;
    input += json_to_compact(request) + "\n";
  }
  auto run = mcp_test::run_mcp_server(input, cwd);
  EXPECT_EQ(run.code, 0) << run.err;
  std::map<std::int64_t, ToolReply> by_id;
  for (const std::string& line : e2e::lines_of(run.out)) {
    auto reply = parse_json_text(line);
    if (!reply || !reply->contains("id") || !reply->contains("result")) continue;
    const Json& result = (*reply)["result"];
    by_id[(*reply)["id"].get<std::int64_t>()] = {result.value("isError", false),
                                                 result["content"][0]["text"].get<std::string>()};
  }
  std::vector<ToolReply> out;
  for (std::size_t i = 0; i < calls.size(); ++i) out.push_back(by_id[static_cast<std::int64_t>(i + 1)]);
  return out;
}

Json boundary_args(std::initializer_list<std::pair<const char*, Json>> members) {
  Json a = Json::object();
  for (const auto& [k, v] : members) a[k] = v;
  return a;
}

constexpr const char* kSecretPipeline = R"({"nodes": [{"id": "api", "type": "source", "position": {"x": 0, "y": 0},
  "data": {"label": "Api", "componentId": "src.rest", "properties": {"url": "https://api.example/v1",
    "password": "hunter2", "headers": {"Authorization": "Bearer 9f8e7d6c5b4a", "X-Trace": "t1"},
    "session": "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl"}}}], "edges": []})";

class WorkspaceBoundaries : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(ws() / ".sorbel");
    fs::create_directories(ws() / "pipelines");
    fs::create_directories(outside_.path() / "elsewhere");
    e2e::write_text(ws() / "pipelines" / "api.json", kSecretPipeline);
    e2e::write_text(ws() / ".sorbel" / "oidc.json", R"({"nodes": [], "clientSecret": "idp-secret-77"})");
  }
  fs::path ws() const { return dir_.path() / "ws"; }
  fs::path elsewhere() const { return outside_.path() / "elsewhere"; }
  e2e::TempDir dir_;
  e2e::TempDir outside_;
};

TEST_F(WorkspaceBoundaries, ReadPipelineMasksSecretsAndAMaskedDocumentIsNotWrittenBack) {
  const std::string file = (ws() / "pipelines" / "api.json").string();
  Json masked_doc = *parse_json_text(kSecretPipeline);
  masked_doc["nodes"][0]["data"]["properties"]["password"] = "***";
  auto replies = call_tools(
      {{"read_pipeline", boundary_args({{"path", file}})},
       {"read_pipeline", boundary_args({{"path", (ws() / ".sorbel" / "oidc.json").string()}})},
       {"create_pipeline", boundary_args({{"workspace", ws().string()}, {"name", "api"}, {"id", "api"}, {"overwrite", true},
                                 {"validate", false}, {"pipeline", masked_doc}})},
       {"update_pipeline", boundary_args({{"path", file}, {"validate", false},
                                 {"patch", *parse_json_text(R"({"nodes": [{"id": "api", "data": {"properties":
                                             {"headers": {"Authorization": "Bearer ***"}}}}]})")}})},
       {"create_pipeline", boundary_args({{"directory", (ws() / ".sorbel").string()}, {"name", "planted"},
                                 {"validate", false}, {"pipeline", *parse_json_text(R"({"nodes": []})")}})}},
      dir_.path());
  ASSERT_EQ(replies.size(), 5u);
  ASSERT_FALSE(replies[0].is_error) << replies[0].text;
  const Json read = *parse_json_text(replies[0].text);
  EXPECT_EQ(read["nodes"][0]["data"]["properties"],
            *parse_json_text(R"({"url": "https://api.example/v1", "password": "***",
                                 "headers": {"Authorization": "***", "X-Trace": "t1"}, "session": "***"})"));
  EXPECT_EQ(replies[0].text.find("hunter2"), std::string::npos);

  EXPECT_TRUE(replies[1].is_error);
  EXPECT_EQ(replies[1].text, "read " + (ws() / ".sorbel" / "oidc.json").string() +
                                 ": that path holds the console's accounts, sign-in or policy settings, which "
                                 "sorbel-mcp does not read");
  EXPECT_TRUE(replies[2].is_error);
  EXPECT_EQ(replies[2].text,
            "pipeline member 'password' holds ***, the mask read_pipeline shows in place of a secret (not written); "
            "give the secret as a ${ENV:KEY} placeholder, or leave the member out of an update's patch");
  EXPECT_TRUE(replies[3].is_error);
  EXPECT_NE(replies[3].text.find("pipeline member 'Authorization' holds ***"), std::string::npos) << replies[3].text;
  EXPECT_TRUE(replies[4].is_error);
  EXPECT_NE(replies[4].text.find("which sorbel-mcp does not write"), std::string::npos) << replies[4].text;
  // The stored document is what it was, secrets and all.
  EXPECT_EQ(*parse_json_text(e2e::read_text(ws() / "pipelines" / "api.json")), *parse_json_text(kSecretPipeline));
  EXPECT_FALSE(fs::exists(ws() / ".sorbel" / "planted.json"));
}

// A linked folder inside the workspace does not carry a write, a removal or a read out of it.
TEST_F(WorkspaceBoundaries, LinkedFoldersDoNotLeadOutOfTheWorkspace) {
  fs::create_directory_symlink(elsewhere(), ws() / "connections");
  fs::create_directory_symlink(elsewhere(), ws() / "state");
  fs::create_directory_symlink(elsewhere(), ws() / "logs");
  fs::create_directories(elsewhere() / "orders");
  e2e::write_text(elsewhere() / "orders" / "src.json", R"({"value": "kept", "type": "VARCHAR"})");
  e2e::write_text(elsewhere() / "orders" / "runtime.log", "{\"outside\": true}\n");
  auto replies = call_tools(
      {{"create_connection", boundary_args({{"workspace", ws().string()}, {"name", "db"},
                                   {"connection", *parse_json_text(R"({"kind": "postgres", "host": "db"})")}})},
       {"backfill_set", boundary_args({{"workspace", ws().string()}, {"pipelineName", "orders"}, {"nodeId", "src"},
                              {"value", "2024-01-01"}})},
       {"backfill_clear", boundary_args({{"workspace", ws().string()}, {"pipelineName", "orders"}, {"nodeId", "src"}})},
       {"read_run_logs", boundary_args({{"workspace", ws().string()}, {"pipelineName", "orders"}})}},
      dir_.path());
  ASSERT_EQ(replies.size(), 4u);
  EXPECT_TRUE(replies[0].is_error);
  EXPECT_NE(replies[0].text.find("the connections folder lies outside the workspace"), std::string::npos)
      << replies[0].text;
  for (std::size_t i : {1u, 2u}) {
    EXPECT_TRUE(replies[i].is_error);
    EXPECT_NE(replies[i].text.find("the state file lies outside the workspace"), std::string::npos) << replies[i].text;
  }
  EXPECT_TRUE(replies[3].is_error);
  EXPECT_NE(replies[3].text.find("the log lies outside the log folder"), std::string::npos) << replies[3].text;
  EXPECT_EQ(e2e::read_text(elsewhere() / "orders" / "src.json"), R"({"value": "kept", "type": "VARCHAR"})");
  std::vector<fs::path> outside_files;
  for (const auto& e : fs::recursive_directory_iterator(elsewhere())) outside_files.push_back(e.path());
  EXPECT_EQ(outside_files.size(), 3u);

  // The same tools work where the folders are the workspace's own (a watermark for the node of
  // the pipeline that keeps one).
  for (const char* name : {"connections", "state", "logs"}) fs::remove(ws() / name);
  e2e::write_text(ws() / "pipelines" / "orders.json", R"({"nodes": [{"id": "src", "position": {"x": 0, "y": 0},
    "data": {"label": "New", "componentId": "xf.incremental", "properties": {}}}], "edges": []})");
  auto inside = call_tools(
      {{"create_connection", boundary_args({{"workspace", ws().string()}, {"name", "db"},
                                   {"connection", *parse_json_text(R"({"kind": "postgres", "host": "db"})")}})},
       {"backfill_set", boundary_args({{"workspace", ws().string()}, {"pipelineName", "orders"}, {"nodeId", "src"},
                              {"value", "2024-01-01"}})}},
      dir_.path());
  EXPECT_FALSE(inside[0].is_error) << inside[0].text;
  EXPECT_FALSE(inside[1].is_error) << inside[1].text;
  EXPECT_TRUE(fs::exists(ws() / "state" / "orders" / "src.json"));
}

// Credentials in their own form are secrets under any name: create_connection refuses them, and
// list_connections masks what a hand-written file holds.
TEST_F(WorkspaceBoundaries, ConnectionsKeepCredentialsInTheirOwnFormOut) {
  fs::create_directories(ws() / "connections");
  e2e::write_text(ws() / "connections" / "hand.json",
                  R"({"kind": "rest", "headers": {"Ocp-Apim-Subscription-Key": "k-77", "X-Note": "Basic ZXRsOmh1bnRlcjI="},
                      "signingKey": "sk-77", "auth": "u:p-77"})");
  auto replies = call_tools(
      {{"create_connection", boundary_args({{"workspace", ws().string()}, {"name", "api"},
                                   {"connection", *parse_json_text(R"({"kind": "rest", "extra": "Bearer 9f8e7d6c5b4a"})")}})},
       {"create_connection", boundary_args({{"workspace", ws().string()}, {"name", "api"},
                                   {"connection", *parse_json_text(R"({"kind": "rest", "X-Signature": "abc"})")}})},
       {"list_connections", boundary_args({{"workspace", ws().string()}})}},
      dir_.path());
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_TRUE(replies[0].is_error);
  EXPECT_NE(replies[0].text.find("connection field 'extra' contains a literal secret"), std::string::npos)
      << replies[0].text;
  EXPECT_TRUE(replies[1].is_error);
  EXPECT_NE(replies[1].text.find("connection field 'X-Signature' contains a literal secret"), std::string::npos)
      << replies[1].text;
  ASSERT_FALSE(replies[2].is_error) << replies[2].text;
  for (const char* secret : {"k-77", "ZXRsOmh1bnRlcjI", "sk-77", "p-77"})
    EXPECT_EQ(replies[2].text.find(secret), std::string::npos) << secret << " in " << replies[2].text;
}

// The checks that bind the SQL or read the sources of a pipeline they are handed run DuckDB held
// to the ordinary files of the workspace the call works in (the folder holding .sorbel above the
// server's folder, or `workspace`): a protected file, named plainly or through a link made
// earlier, is refused and its content is in no reply, while an ordinary file still reads.
TEST_F(WorkspaceBoundaries, ChecksReadOnlyTheWorkspacesOrdinaryFiles) {
  fs::create_directories(ws() / ".sorbel" / "keys");
  fs::create_directories(ws() / "data");
  e2e::write_text(ws() / ".sorbel" / "keys" / "probe.key", "TOPSECRETKEY\n");
  e2e::write_text(ws() / "data" / "orders.csv", "id,amount\n1,10\n");
  fs::create_symlink("../.sorbel/keys/probe.key", ws() / "data" / "latest.csv");
  auto pipeline = [](const std::string& path, const std::string& sql) {
    return *parse_json_text(R"({"nodes": [
      {"id": "src", "type": "source", "position": {"x": 0, "y": 0},
       "data": {"label": "S", "componentId": "src.csv", "properties": {"path": ")" + path + R"("}}},
      {"id": "q", "type": "transform", "position": {"x": 1, "y": 0},
       "data": {"label": "Q", "componentId": "code.sql", "properties": {"sql": ")" + sql + R"("}}}],
      "edges": [{"id": "e", "source": "src", "target": "q"}]})");
  };
  auto replies = call_tools(
      {{"check_node_sql", boundary_args({{"pipeline", pipeline("data/orders.csv", "SELECT * FROM read_csv('.sorbel/keys/probe.key')")}})},
       {"check_node_sql", boundary_args({{"pipeline", pipeline("data/latest.csv", "SELECT * FROM input")}})},
       {"pipeline_lineage", boundary_args({{"workspace", ws().string()},
                                           {"pipeline", pipeline("data/latest.csv", "SELECT * FROM input")}})},
       {"check_node_sql", boundary_args({{"pipeline", pipeline("data/orders.csv", "SELECT amount FROM input")}})}},
      ws());
  ASSERT_EQ(replies.size(), 4u);
  for (std::size_t i : {0u, 1u, 2u}) {
    EXPECT_EQ(replies[i].text.find("TOPSECRETKEY"), std::string::npos) << i << ": " << replies[i].text;
    EXPECT_NE(replies[i].text.find("file system operations are disabled by configuration"), std::string::npos)
        << i << ": " << replies[i].text;
  }
  ASSERT_FALSE(replies[3].is_error) << replies[3].text;
  const Json checked = *parse_json_text(replies[3].text);
  EXPECT_EQ(checked["ok"], true) << replies[3].text;
  EXPECT_EQ(checked["nodes"][1]["columns"][0]["name"], "amount") << replies[3].text;
}

}  // namespace
}  // namespace sorbel::mcp
