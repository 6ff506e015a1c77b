// What an operator's token starts through a real `sorbel-runner serve` (POST /api/run) on a
// deployed pipeline whose plain text fields name places: the folder fetched files or archive
// members land in, and a model registry. Wherever a parameter takes them, a run below admin
// writes nothing into the pipelines folder, and no run writes the workspace's settings; each is
// refused before the first step, naming the node, the field and the rule.

#include <httplib.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_support.h"
#include "tests/e2e/operator_console.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/scripted_http_peer.h"

namespace sorbel::e2e {
namespace {

using nlohmann::json;
using testing_peers::free_loopback_port;
using testing_peers::ScriptedHttpPeer;
using testing_peers::ScriptedReply;
using testing_peers::ScriptedRequest;

// What the fetched document says: a pipeline that would run a shell once deployed by location.
constexpr const char* kFetchedPipeline =
    R"({"nodes": [{"id": "sh", "type": "transform", "position": {"x": 0, "y": 0},
        "data": {"label": "sh", "componentId": "code.shell", "properties": {"code": "id"}}}], "edges": []})";

// One row naming ${u}, landed by `component` under out/${d}.
std::string landing_pipeline(const std::string& component) {
  return R"({"parameters": {"u": {"type": "string"}, "d": {"type": "string"}}, "nodes": [)" +
         pipeline_node("rows", "code.sql", R"({"sql": "SELECT '${u}' AS uri"})") + ", " +
         pipeline_node("land", component, R"({"destination": "out/${d}"})") + R"(], "edges": [)" +
         pipeline_edge("rows", "land") + "]}";
}

using ReachAnswer = ConsoleAnswer;

class ConsoleOperatorReach : public testing::Test {
 protected:
  void SetUp() override {
    write_text(ws() / "pipelines" / "copy.json", landing_pipeline("xf.artifact.copy"));
    write_text(ws() / "pipelines" / "unpack.json", landing_pipeline("xf.archive.extract"));
    write_text(ws() / "pipelines" / "card.json",
               R"({"parameters": {"p": {"type": "string"}}, "nodes": [)" +
                   pipeline_node("train", "code.sql", R"({"sql": "SELECT 1 AS version, 0.91 AS auc"})") + ", " +
                   pipeline_node("card", "snk.model", R"({"name": "churn", "path": "models/${p}"})") +
                   R"(], "edges": [)" + pipeline_edge("train", "card") + "]}");
    console.start(ws(), kAdminToken);
    if (HasFatalFailure()) return;
    operator_token = console.operator_token();
    deployed_before = read_text(ws() / ".sorbel" / "deployed.json");
  }
  fs::path ws() const { return dir.path(); }

  ReachAnswer run(const std::string& token, const std::string& file, const json& params) {
    return console.run(token, file, params);
  }

  static constexpr const char* kAdminToken = "operator-reach-admin";
  TempDir dir;
  OperatorConsole console;
  std::string operator_token;
  std::string deployed_before;
};

// The step's destination is a text field a parameter fills: "../pipelines" would deploy the
// fetched document by putting it there, "../.sorbel" would replace the record of what is
// deployed. Both are refused before the step fetches anything; a destination inside the
// workspace lands the copy.
TEST_F(ConsoleOperatorReach, FetchedFilesLandOnlyWhereTheRunMayWrite) {
  ScriptedHttpPeer peer([](const ScriptedRequest&) { return ScriptedReply{200, kFetchedPipeline}; });
  struct Case {
    const char* name;
    const char* pipeline;
    const char* token;  // "operator" or "admin"
    const char* file;   // the fetched document's name, which the copy keeps
    const char* d;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"copy_into_pipelines", "pipelines/copy.json", "operator", "evil.json", "../pipelines",
       "node land: destination out/../pipelines lies in the workspace's pipelines folder, where only an admin deploys"},
      {"copy_over_the_deployed_record", "pipelines/copy.json", "operator", "deployed.json", "../.sorbel",
       "node land: destination out/../.sorbel is in a place that holds the workspace's own settings (.sorbel), "
       "which no run writes"},
      {"an_admin_neither_writes_the_settings", "pipelines/copy.json", "admin", "deployed.json", "../.sorbel",
       "node land: destination out/../.sorbel is in a place that holds the workspace's own settings (.sorbel), "
       "which no run writes"},
      {"unpack_into_pipelines", "pipelines/unpack.json", "operator", "evil.json", "../pipelines",
       "node land: destination out/../pipelines lies in the workspace's pipelines folder, where only an admin deploys"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string token = std::string(c.token) == "admin" ? kAdminToken : operator_token;
    ReachAnswer a = run(token, c.pipeline, {{"u", peer.base_url() + "/" + c.file}, {"d", c.d}});
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body["status"], "error") << a.body;
    EXPECT_NE(a.body["error"].dump().find(c.refusal), std::string::npos) << a.body;
  }
  EXPECT_EQ(peer.request_count(), 0u) << peer.log();
  EXPECT_FALSE(fs::exists(ws() / "pipelines" / "evil.json"));
  EXPECT_EQ(read_text(ws() / ".sorbel" / "deployed.json"), deployed_before);

  ReachAnswer ok = run(operator_token, "pipelines/copy.json", {{"u", peer.base_url() + "/evil.json"}, {"d", "landed"}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body["status"], "ok") << ok.body;
  EXPECT_EQ(read_text(ws() / "out" / "landed" / "evil.json"), kFetchedPipeline);
}

// The registry folder is a text field too: a parameter climbing out of it into pipelines/ is
// refused for the folder the card would land in; inside the registry the card lands.
TEST_F(ConsoleOperatorReach, AModelCardLandsOnlyWhereTheRunMayWrite) {
  ReachAnswer refused = run(operator_token, "pipelines/card.json", {{"p", "../pipelines"}});
  ASSERT_EQ(refused.status, 200) << refused.body;
  EXPECT_EQ(refused.body["status"], "error") << refused.body;
  EXPECT_NE(refused.body["error"].dump().find(
                "node card: path models/../pipelines/churn lies in the workspace's pipelines folder, where only an "
                "admin deploys"),
            std::string::npos)
      << refused.body;
  EXPECT_FALSE(fs::exists(ws() / "pipelines" / "churn"));

  ReachAnswer ok = run(operator_token, "pipelines/card.json", {{"p", "team"}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body["status"], "ok") << ok.body;
  EXPECT_TRUE(fs::exists(ws() / "models" / "team" / "churn" / "1.json"));
}

}  // namespace
}  // namespace sorbel::e2e
