#include "engine/exec/loop/sub_pipeline.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/base/sql/text.h"
#include "tests/exec/exec_test_support.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;
using testing_support::EnvOverride;
using testing_support::ScratchDir;
using testing_support::write_file;

TEST(SubPipelinePath, CandidatesInOrder) {
  ScratchDir ws;
  EnvOverride env("SORBEL_WORKSPACE", ws.path().string());
  for (const char* dir : {"pipelines", "team", "archive", "logs", ".hidden", "runs"})
    fs::create_directories(ws / dir);
  write_file(ws / "pipelines" / "orders.json", "{}");
  write_file(ws / "pipelines" / "orders.pipeline.json", "{}");
  EXPECT_EQ(resolve_sub_pipeline_path("orders"), (ws / "pipelines" / "orders.json").string());

  write_file(ws / "team" / "sales.pipeline.json", "{}");
  EXPECT_EQ(resolve_sub_pipeline_path("sales.pipeline.json"),
            (ws / "team" / "sales.pipeline.json").string());
  write_file(ws / "archive" / "sales.pipeline.json", "{}");
  EXPECT_EQ(resolve_sub_pipeline_path("sales.pipeline.json"), "sales.pipeline.json");

  for (const char* dir : {"logs", ".hidden", "runs"}) write_file(ws / dir / "hidden.json", "{}");
  EXPECT_EQ(resolve_sub_pipeline_path("hidden"), "hidden");

  fs::create_directories(ws / "folder.json");  // a folder never matches
  EXPECT_EQ(resolve_sub_pipeline_path("folder"), "folder");
}

TEST(SubPipelinePath, NoWorkspaceKeepsTheName) {
  EnvOverride env("SORBEL_WORKSPACE", std::nullopt);
  EXPECT_EQ(resolve_sub_pipeline_path("orders"), "orders");
}

TEST(SubPipelineVars, ValuesStayInsideTheirJsonString) {
  EnvOverride env("SORBEL_WORKSPACE", std::nullopt);
  std::string value = "a\"b\\c\nd\te\r\x01\x1f\x7f,\"x\":\"y";
  std::string text = substitute_sub_pipeline_vars(R"({"p":"${v}","q":"${unknown}"})", {{"v", value}});
  Json parsed = Json::parse(text);  // still one valid document
  EXPECT_EQ(parsed["p"], value);
  EXPECT_EQ(parsed["q"], "${unknown}");
  EXPECT_EQ(parsed.size(), 2u);
}

TEST(SubPipelineVars, ValuesStayInsideTheSqlLiteralsOfNodes) {
  EnvOverride env("SORBEL_WORKSPACE", std::nullopt);
  const std::string doc = R"({"nodes": [{"id": "m", "data": {"label": "${ITER_ITEM_NAME}", "componentId": "xf.map",
      "properties": {"filter": "name = '${ITER_ITEM_NAME}' AND n < ${N}", "note": "'${ITER_ITEM_NAME}'",
                     "expressions": {"${COL}": "'${ITER_ITEM_NAME}'"}}}}], "count": ${N}})";
  for (const char* value : {"O'Brien", "x' OR '1'='1"}) {
    std::string text = substitute_sub_pipeline_vars(doc, {{"ITER_ITEM_NAME", value}, {"N", "3"}, {"COL", "c"}});
    Json parsed = Json::parse(text);
    const Json& props = parsed["nodes"][0]["data"]["properties"];
    std::string doubled = replaced_all(value, "'", "''");
    EXPECT_EQ(props["filter"], "name = '" + doubled + "' AND n < 3");
    EXPECT_EQ(props["expressions"]["c"], "'" + doubled + "'");
    // Not SQL: the value as given.
    EXPECT_EQ(props["note"], "'" + std::string(value) + "'");
    EXPECT_EQ(parsed["nodes"][0]["data"]["label"], value);
    EXPECT_EQ(parsed["count"], 3);
  }
  // A value that is not UTF-8 leaves a readable document.
  Json parsed = Json::parse(substitute_sub_pipeline_vars(doc, {{"ITER_ITEM_NAME", "caf\xe9"}, {"N", "1"}}));
  EXPECT_EQ(parsed["nodes"][0]["data"]["label"], "caf\xef\xbf\xbd");
}

TEST(SubPipelineVars, CallVariablesWinOverContextVariables) {
  ScratchDir ws;
  EnvOverride env("SORBEL_WORKSPACE", ws.path().string());
  std::string text = substitute_sub_pipeline_vars(R"(["${workspace}","${projectroot}"])",
                                                  {{"workspace", "mine"}});
  Json parsed = Json::parse(text);
  EXPECT_EQ(parsed[0], "mine");
  EXPECT_NE(parsed[1], "${projectroot}");
}

TEST(SubPipelineRunName, StemAndLabel) {
  EXPECT_EQ(sub_pipeline_run_name("/w/orders.pipeline.json", std::string("nightly")),
            "orders.pipeline@nightly");
  EXPECT_EQ(sub_pipeline_run_name("/w/orders.json", std::string("   ")), "orders");
  EXPECT_EQ(sub_pipeline_run_name("/w/orders.json", std::nullopt), "orders");
  EXPECT_EQ(sub_pipeline_run_name("", std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace sorbel
