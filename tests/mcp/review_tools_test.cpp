// The change review tools: diff sides given inline or as files (whose connections are merged),
// the static and live trust report, and schema drift of real CSV files through the real
// `duckdb`, in process and once through the built server.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "mcp/tools/governance/review_tools.h"
#include "secrets/connection_file.h"
#include "tests/e2e/e2e_support.h"
#include "tests/mcp/mcp_server_process.h"

namespace sorbel::mcp {
namespace {

Json review_ok(const ToolOutcome& outcome) {
  EXPECT_TRUE(outcome.has_value()) << (outcome ? "" : outcome.error());
  return outcome ? *outcome.value() : Json();
}

std::string review_error_of(const ToolOutcome& outcome) {
  EXPECT_FALSE(outcome.has_value());
  return outcome ? std::string("(a result)") : outcome.error();
}

// A CSV source at `path` with the declared `schema` feeding a CSV sink.
std::string review_pipeline(const std::string& path, const std::string& schema, const std::string& extra_props = "") {
  return R"({"name": "orders", "nodes": [
    {"id": "src", "type": "source", "position": {"x": 0, "y": 0},
     "data": {"label": "Orders", "componentId": "src.csv", "properties": {"path": ")" + path + "\"" + extra_props +
         R"(}, "schema": )" + schema + R"(}},
    {"id": "out", "type": "sink", "position": {"x": 1, "y": 0},
     "data": {"label": "Out", "componentId": "snk.csv", "properties": {"path": "/nonexistent/out.csv"}}}],
   "edges": [{"id": "e", "source": "src", "target": "out", "sourceHandle": "main", "targetHandle": "main"}]})";
}

const std::string kReviewIdName = R"([{"name": "id", "type": "int64"}, {"name": "name", "type": "string"}])";

// A live check for a workspace publishes SORBEL_WORKSPACE for the rest of the process, as a
// run does; each test puts the value it found back, so that no later test sees a removed folder.
class ReviewToolsDir : public testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("SORBEL_WORKSPACE")) saved_workspace_ = old;
  }
  void TearDown() override {
    if (saved_workspace_) ::setenv("SORBEL_WORKSPACE", saved_workspace_->c_str(), 1);
    else ::unsetenv("SORBEL_WORKSPACE");
  }
  Json args_of(std::string_view text) { return *parse_json_text(text); }
  std::string file(const std::string& name, const std::string& text) {
    e2e::write_text(dir_.path() / name, text);
    return (dir_.path() / name).string();
  }
  e2e::TempDir dir_;
  std::optional<std::string> saved_workspace_;
};

TEST_F(ReviewToolsDir, DiffSideErrorsNameTheSideBeforeFirst) {
  EXPECT_EQ(review_error_of(diff_pipelines_tool(Json::object())), "provide 'before' (object) or 'beforePath' (string)");
  // A serialised document is not parsed.
  EXPECT_EQ(review_error_of(diff_pipelines_tool(args_of(R"({"before": "{\"nodes\": []}", "after": {}})"))),
            "provide 'before' (object) or 'beforePath' (string)");
  EXPECT_EQ(review_error_of(diff_pipelines_tool(args_of(R"({"before": {}, "afterPath": ""})"))),
            "provide 'after' (object) or 'afterPath' (string)");
  const std::string missing = (dir_.path() / "missing.json").string();
  Json args = args_of(R"({"before": {}})");
  args["afterPath"] = missing;
  EXPECT_EQ(review_error_of(diff_pipelines_tool(args)), "read " + missing + ": No such file or directory");
  args["afterPath"] = file("bad.json", "{\"nodes\": [}");
  EXPECT_TRUE(review_error_of(diff_pipelines_tool(args)).starts_with("parse " + args["afterPath"].get<std::string>() + ": "));
  args["afterPath"] = file("latin1.json", "{\"name\": \"caf\xe9\"}");
  EXPECT_TRUE(review_error_of(diff_pipelines_tool(args)).starts_with("read " + args["afterPath"].get<std::string>() + ": "));
}

TEST_F(ReviewToolsDir, IdenticalSidesChangeNothingAndOkComesLast) {
  const std::string doc = review_pipeline("/nonexistent/in.csv", kReviewIdName);
  Json args = Json::object();
  args["before"] = *parse_json_text(doc);
  // A byte-order mark in front of the file is dropped.
  args["afterPath"] = file("after.json", "\xef\xbb\xbf" + doc);
  Json report = review_ok(diff_pipelines_tool(args));
  EXPECT_EQ(json_to_compact(report),
            R"({"summary":{"nodesAdded":0,"nodesRemoved":0,"nodesChanged":0,"edgesAdded":0,"edgesRemoved":0,"planChanged":false},)"
            R"("nodes":{"added":[],"removed":[],"changed":[]},"edges":{"added":[],"removed":[]},"ok":true})");
  // A file holding an array is a side with no nodes: everything of the other side was removed.
  args["afterPath"] = file("array.json", "[1, 2]");
  Json emptied = review_ok(diff_pipelines_tool(args));
  EXPECT_EQ(emptied["summary"]["nodesRemoved"], 2);
  EXPECT_EQ(emptied["summary"]["edgesRemoved"], 1);
}

TEST_F(ReviewToolsDir, AFileSideMergesItsFoldersConnectionsAnInlineSideDoesNot) {
  ASSERT_TRUE(save_connection(dir_.path(), "pg", Json::parse(R"({"kind": "postgres", "host": "conn-host"})")));
  const std::string doc = R"({"nodes": [{"id": "pg", "type": "source", "position": {"x": 0, "y": 0},
    "data": {"label": "PG", "componentId": "src.postgres", "properties": {"connectionRef": "pg", "table": "t"}}}],
    "edges": []})";
  Json args = Json::object();
  args["before"] = *parse_json_text(doc);
  args["afterPath"] = file("pg.json", doc);
  Json report = review_ok(diff_pipelines_tool(args));
  ASSERT_EQ(report["nodes"]["changed"].size(), 1u) << report.dump(2);
  EXPECT_EQ(report["nodes"]["changed"][0]["node"], "pg");
  EXPECT_EQ(report["nodes"]["changed"][0]["propertiesChanged"], true);
  // Both sides from files in the same folder merge alike.
  args.erase("before");
  args["beforePath"] = args["afterPath"];
  EXPECT_EQ(review_ok(diff_pipelines_tool(args))["summary"]["nodesChanged"], 0);
}

TEST_F(ReviewToolsDir, StaticTrustReportStartsNothing) {
  // A declared email column reaching a sink ungoverned; a `duckdb` that does not exist and a
  // checkDrift that is not a boolean are never looked at.
  Json args = Json::object();
  args["pipeline"] = *parse_json_text(review_pipeline("/nonexistent/in.csv",
                                                      R"([{"name": "email", "type": "string"}])"));
  args["checkDrift"] = "true";
  args["duckdb"] = "/nonexistent/duckdb";
  Json report = review_ok(trust_report_tool(args));
  EXPECT_EQ(report["score"], 90);
  EXPECT_EQ(report["compiles"], true);
  EXPECT_EQ(report["drift"], nullptr);
  ASSERT_EQ(report["findings"].size(), 1u);
  EXPECT_EQ(report["findings"][0]["code"], "ungoverned_pii");

  Json invalid = args_of(R"({"pipeline": {"nodes": 5}})");
  EXPECT_TRUE(review_error_of(trust_report_tool(invalid)).starts_with("not a valid pipeline: "));
  EXPECT_EQ(review_error_of(trust_report_tool(Json::object())), "provide either 'pipeline' (object) or 'path' (string)");
}

TEST_F(ReviewToolsDir, LiveTrustReportCountsABreakingDrift) {
  file("in.csv", "id,title\n1,a\n");
  Json args = Json::object();
  args["pipeline"] = *parse_json_text(review_pipeline((dir_.path() / "in.csv").string(), kReviewIdName));
  args["checkDrift"] = true;
  args["duckdb"] = e2e::duckdb_bin().string();
  Json report = review_ok(trust_report_tool(args));
  ASSERT_EQ(report["findings"].size(), 1u) << report.dump(2);
  EXPECT_EQ(report["findings"][0]["code"], "schema_drift");
  EXPECT_EQ(report["score"], 88);
  EXPECT_EQ(report["drift"]["hasBreaking"], true);
  EXPECT_EQ(report["drift"]["sources"][0]["missingColumns"], Json::parse(R"(["name"])"));
}

// The source's folder comes from a ${ENV:...} placeholder that only the workspace's secrets.env
// fills: with the workspace the source matches, without it the path stays unresolved. (The check
// reads only the workspace's own files, so the data lives in it.)
TEST_F(ReviewToolsDir, SchemaDriftResolvesThePipelineForItsWorkspace) {
  file("ws/data/in.csv", "id,name\n1,a\n");
  file("ws/secrets.env", "REVIEW_DRIFT_DATA=" + (dir_.path() / "ws" / "data").string() + "\n");
  ::unsetenv("REVIEW_DRIFT_DATA");
  Json args = Json::object();
  args["pipeline"] = *parse_json_text(review_pipeline("${ENV:REVIEW_DRIFT_DATA}/in.csv", kReviewIdName));
  args["duckdb"] = e2e::duckdb_bin().string();
  Json unresolved = review_ok(schema_drift_tool(args));
  EXPECT_EQ(unresolved["sources"][0]["status"], "unreadable") << unresolved.dump(2);

  args["workspace"] = (dir_.path() / "ws").string();
  Json report = review_ok(schema_drift_tool(args));
  EXPECT_EQ(json_to_compact(report),
            R"({"ok":true,"hasDrift":false,"hasBreaking":false,)"
            R"("sources":[{"nodeId":"src","label":"Orders","componentId":"src.csv","status":"match",)"
            R"("breaking":false,"missingColumns":[],"addedColumns":[],"typeChanges":[]}],)"
            R"("summary":{"sourcesChecked":1,"sourcesWithDrift":0,"breakingSources":0,"notIntrospectable":0,)"
            R"("unreadable":0,"noDeclaredSchema":0}})");
}

TEST_F(ReviewToolsDir, SchemaDriftReportsAConnectionThatCannotBeMerged) {
  e2e::write_text(dir_.path() / "connections/sf.json", "{not json");
  Json args = Json::object();
  args["pipeline"] = *parse_json_text(R"({"nodes": [{"id": "sf", "type": "source", "position": {"x": 0, "y": 0},
    "data": {"label": "SF", "componentId": "src.salesforce", "properties": {"connectionRef": "sf"}}}], "edges": []})");
  args["workspace"] = dir_.path().string();
  args["duckdb"] = e2e::duckdb_bin().string();
  const std::string error = review_error_of(schema_drift_tool(args));
  EXPECT_NE(error.find("sf"), std::string::npos) << error;
  args.erase("workspace");
  // Without a workspace no connection is looked up.
  EXPECT_TRUE(schema_drift_tool(args).has_value());
}

// Through the built server, with no DuckDB named anywhere: the `duckdb` beside sorbel-mcp reads
// the file.
TEST_F(ReviewToolsDir, SchemaDriftThroughTheServerFindsItsOwnDuckdb) {
  file("in.csv", "id,name,extra\n1,a,x\n");
  Json call = Json::object();
  call["jsonrpc"] = "2.0";
  call["id"] = 1;
  call["method"] = "tools/call";
  call["params"]["name"] = "schema_drift";
  call["params"]["arguments"]["pipeline"] = *parse_json_text(review_pipeline("in.csv", kReviewIdName));
  call["params"]["arguments"]["workspace"] = dir_.path().string();
  auto r = mcp_test::run_mcp_server(json_to_compact(call) + "\n", dir_.path(), {{"SORBEL_DUCKDB_BIN", std::nullopt}});
  ASSERT_EQ(r.code, 0) << r.err;
  Json reply = Json::parse(r.out);
  ASSERT_EQ(reply["result"]["isError"], false) << r.out;
  Json report = Json::parse(reply["result"]["content"][0]["text"].get<std::string>());
  EXPECT_EQ(report["hasDrift"], true);
  EXPECT_EQ(report["hasBreaking"], false);
  EXPECT_EQ(report["sources"][0]["addedColumns"], Json::parse(R"(["extra"])"));
}

}  // namespace
}  // namespace sorbel::mcp
