// The editor's run_pipeline, settings_load_context_vars and run_history commands through the
// command endpoint, with real runs of a small CSV pipeline: the answer's form, receipts and
// history entries by pipeline id, secrets masked in the answer, and a run cancelled while it
// waits for its pool.

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/exec/run_records/lock.h"
#include "engine/orchestration/resource_pools.h"
#include "engine/records/run_receipts.h"
#include "tests/console/editor_bridge_support.h"
#include "tests/support/test_files.h"

namespace sorbel::testing_bridge {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing_support::read_file;
using testing_support::write_file;

class EditorRunCommands : public EditorBridgeTest {
 protected:
  void SetUp() override {
    EditorBridgeTest::SetUp();
    write_file(root_ / "in.csv", "id,name\n1,a\n2,b\n3,c\n");
  }

  // A copy from `source` to out.csv; absolute paths, since DuckDB reads relative ones from the
  // test program's folder.
  ordered_json copy_pipeline(const std::string& source, const std::string& pool = "") {
    ordered_json doc = {
        {"nodes",
         {{{"id", "src"}, {"position", {{"x", 0}, {"y", 0}}},
           {"data", {{"label", "In"}, {"componentId", "src.csv"}, {"properties", {{"path", source}}}}}},
          {{"id", "out"}, {"position", {{"x", 1}, {"y", 0}}},
           {"data", {{"label", "Out"}, {"componentId", "snk.csv"},
                     {"properties", {{"path", (root_ / "out.csv").string()}}}}}}}},
        {"edges", {{{"id", "e1"}, {"source", "src"}, {"target", "out"}}}}};
    if (!pool.empty()) doc["resourcePool"] = pool;
    return doc;
  }

  std::vector<ordered_json> receipts() {
    std::vector<ordered_json> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(receipts_dir(state_.workspace), ec))
      if (entry.path().extension() == ".json") out.push_back(ordered_json::parse(read_file(entry.path())));
    return out;
  }

  ordered_json history(const std::string& id) {
    return body_of(command("run_history", ordered_json{{"pipelineId", id}}.dump()));
  }
};

TEST_F(EditorRunCommands, RunAnswersItsResultAndEntersTheNamedHistory) {
  ordered_json body = {{"pipeline", copy_pipeline((root_ / "in.csv").string())}, {"pipelineId", "orders"}};
  ConsoleResponse ok = command("run_pipeline", body.dump(), BridgeCaller::Admin);
  ASSERT_EQ(ok.status, "200 OK") << ok.body;
  ordered_json result = body_of(ok);
  std::vector<std::string> keys;
  for (const auto& [key, value] : result.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "duration_ms", "nodes", "preview"})) << result;
  EXPECT_EQ(result["status"], "ok");
  EXPECT_EQ(result["nodes"]["src"]["rows"], 3);
  EXPECT_TRUE(fs::exists(root_ / "out.csv"));

  // A failing run is still a successful command, and is recorded too.
  body["pipeline"] = copy_pipeline((root_ / "missing.csv").string());
  ConsoleResponse failed = command("run_pipeline", body.dump(), BridgeCaller::Admin);
  ASSERT_EQ(failed.status, "200 OK") << failed.body;
  EXPECT_EQ(body_of(failed)["status"], "error");
  EXPECT_TRUE(body_of(failed).contains("error"));

  ordered_json runs = history("orders");
  ASSERT_EQ(runs.size(), 2u) << runs;
  EXPECT_EQ(runs[0]["status"], "error");  // newest first
  EXPECT_EQ(runs[1]["status"], "ok");

  auto written = receipts();
  ASSERT_EQ(written.size(), 2u);
  for (const auto& r : written) {
    EXPECT_EQ(r["state"], "finished");
    EXPECT_EQ(r["trigger"], "web");
    EXPECT_EQ(r["pipelinePath"], (state_.workspace / "pipelines" / "orders.json").string());
    // The run goes by the pipeline's own name, not the editor's default label.
    EXPECT_TRUE(r["runId"].get<std::string>().starts_with("run-web-orders-")) << r["runId"];
    EXPECT_EQ(r["pipelineName"], "orders");
  }
  EXPECT_TRUE(state_.runs.entries.empty());
}

// A run of a workspace pipeline shares that pipeline's run lock with every other run of it:
// while one holds it, the editor's is refused with nothing written. A document alone takes no
// pipeline's lock. (The admin's runs: below admin an undeployed document is refused before.)
TEST_F(EditorRunCommands, ARunOfAPipelineThatRunsElsewhereIsRefused) {
  auto held = acquire_pipeline_run_lock(state_.workspace, "orders");
  ASSERT_TRUE(held) << held.error().message();
  ordered_json body = {{"pipeline", copy_pipeline((root_ / "in.csv").string())}, {"pipelineId", "orders.json"}};
  ConsoleResponse refused = command("run_pipeline", body.dump(), BridgeCaller::Admin);
  EXPECT_EQ(refused.status, "409 Conflict") << refused.body;
  EXPECT_TRUE(body_of(refused)["error"].get<std::string>().starts_with("orders is already running in this workspace"))
      << refused.body;
  EXPECT_TRUE(receipts().empty());
  body.erase("pipelineId");
  EXPECT_EQ(command("run_pipeline", body.dump(), BridgeCaller::Admin).status, "200 OK");
}

struct RunLabelCase {
  const char* name;
  const char* extra;           // members added to the body, JSON object text
  const char* receipt_key;     // pipelines/<key>.json
  const char* history;         // the history file that must exist, or nullptr for none at all
};

class EditorRunLabels : public EditorRunCommands, public testing::WithParamInterface<RunLabelCase> {};

TEST_P(EditorRunLabels, ReceiptPathAndHistoryFollowThePlainNames) {
  const RunLabelCase& c = GetParam();
  ordered_json body = ordered_json::parse(c.extra);
  body["pipeline"] = copy_pipeline((root_ / "in.csv").string());
  ConsoleResponse answer = command("run_pipeline", body.dump(), BridgeCaller::Admin);
  ASSERT_EQ(answer.status, "200 OK") << answer.body;
  auto written = receipts();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0]["pipelinePath"], (state_.workspace / "pipelines" / (std::string(c.receipt_key) + ".json")).string());
  std::vector<std::string> histories;
  for (const auto& entry : fs::directory_iterator(state_.workspace / "runs"))
    if (entry.is_regular_file()) histories.push_back(entry.path().filename().string());
  if (c.history)
    EXPECT_EQ(histories, (std::vector<std::string>{c.history}));
  else
    EXPECT_TRUE(histories.empty()) << histories.front();
  EXPECT_FALSE(fs::exists(root_ / "escaped.json"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EditorRunLabels,
    testing::Values(RunLabelCase{"nothing_named", "{}", "web", nullptr},
                    RunLabelCase{"name_only", R"({"pipelineName":"daily"})", "daily", nullptr},
                    RunLabelCase{"name_with_slash", R"({"pipelineName":"a/b"})", "web", nullptr},
                    RunLabelCase{"id_wins", R"({"pipelineName":"daily","pipelineId":"orders"})", "orders", "orders.json"},
                    RunLabelCase{"id_as_its_file", R"({"pipelineId":"pipelines/orders.json"})", "orders", "orders.json"},
                    RunLabelCase{"id_leading_out", R"({"pipelineId":"../escaped"})", "web", nullptr},
                    RunLabelCase{"id_not_text", R"({"pipelineId":7})", "web", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EditorRunCommands, BadDocumentsAndSecretsFailBeforeAnythingIsWritten) {
  ConsoleResponse junk = command("run_pipeline", "not json");
  EXPECT_EQ(junk.status, "400 Bad Request");
  EXPECT_TRUE(body_of(junk)["error"].get<std::string>().starts_with("bad pipeline: ")) << junk.body;

  write_file(state_.workspace / "secrets.enc", "sealed bundle");
  ::unsetenv("SORBEL_BUNDLE_PASSPHRASE");
  ConsoleResponse sealed = command("run_pipeline",
                                   ordered_json{{"pipeline", copy_pipeline((root_ / "in.csv").string())}}.dump(),
                                   BridgeCaller::Admin);
  EXPECT_EQ(sealed.status, "400 Bad Request");
  EXPECT_EQ(body_of(sealed)["error"], "secrets.enc present but SORBEL_BUNDLE_PASSPHRASE is not set");
  EXPECT_TRUE(receipts().empty());
  EXPECT_TRUE(state_.runs.entries.empty());
}

// The second secret is long enough that DuckDB's excerpt of the failing statement is cut inside
// it: the piece before the cut is a secret too.
TEST_F(EditorRunCommands, SecretValuesNeverReachTheAnswer) {
  for (const std::string& name : {std::string("hunter2-vault.csv"), "hunter2-" + std::string(200, 'v') + ".csv"}) {
    SCOPED_TRACE(name.size());
    const std::string secret_path = (root_ / name).string();
    write_file(state_.workspace / "secrets.env", "SOURCE_FILE=" + secret_path + "\n");
    ConsoleResponse answer =
        command("run_pipeline", ordered_json{{"pipeline", copy_pipeline("${ENV:SOURCE_FILE}")}}.dump(),
                BridgeCaller::Admin);
    ASSERT_EQ(answer.status, "200 OK") << answer.body;
    ordered_json result = body_of(answer);
    EXPECT_EQ(result["status"], "error");
    // The run did use the value: its SQL and error name the file by its placeholder instead.
    EXPECT_EQ(answer.body.find("hunter2"), std::string::npos) << answer.body;
    EXPECT_EQ(answer.body.find("vvvv"), std::string::npos) << answer.body;
    EXPECT_EQ(answer.body.find(root_.filename().string()), std::string::npos) << answer.body;
    EXPECT_NE(answer.body.find("SOURCE_FILE"), std::string::npos) << answer.body;
  }
}

TEST_F(EditorRunCommands, CancelWhileWaitingForThePoolEndsTheWait) {
  std::optional<PoolSlot> held = acquire_pool_slot(*state_.pools, "solo");
  ASSERT_TRUE(held && held->pool);
  // The operator's run of a deployed pipeline, which the operator may cancel and an admin's
  // cancel leaves alone.
  const ordered_json deployed = copy_pipeline((root_ / "in.csv").string(), "solo");
  fs::create_directories(state_.workspace / "pipelines");
  write_file(state_.workspace / "pipelines" / "orders.json", deployed.dump(2));
  auto running = std::async(std::launch::async, [&] {
    return command("run_pipeline", ordered_json{{"pipeline", deployed}, {"pipelineId", "orders"}}.dump());
  });
  // The run is registered before it waits for its slot.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(state_.runs.lock);
      if (!state_.runs.entries.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(running.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_EQ(command("cancel_pipeline", "", BridgeCaller::Admin).body, R"({"cancelled":0})");
  EXPECT_EQ(command("cancel_pipeline", "").body, R"({"cancelled":1})");
  // The stop ends the wait: the answer comes while the slot is still held elsewhere.
  ConsoleResponse answer = running.get();
  ASSERT_EQ(answer.status, "200 OK") << answer.body;
  EXPECT_EQ(body_of(answer)["status"], "cancelled");
  EXPECT_EQ(body_of(answer)["category"], "cancelled");
  EXPECT_FALSE(fs::exists(root_ / "out.csv"));
  EXPECT_EQ(pool_free_slots(*held->pool).first, 0u);
  release_pool_slot(*held->pool);
  EXPECT_EQ(pool_free_slots(*held->pool).first, 1u);
  EXPECT_TRUE(state_.runs.entries.empty());
  auto written = receipts();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0]["state"], "finished");
  EXPECT_EQ(written[0]["status"], "cancelled");
}

TEST_F(EditorRunCommands, RunWaitsForItsPoolAndRecordsTheWait) {
  std::optional<PoolSlot> held = acquire_pool_slot(*state_.pools, "solo");
  ASSERT_TRUE(held && held->pool);
  auto running = std::async(std::launch::async, [&] {
    return command("run_pipeline",
                   ordered_json{{"pipeline", copy_pipeline((root_ / "in.csv").string(), "solo")}}.dump(),
                   BridgeCaller::Admin);
  });
  EXPECT_EQ(running.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_TRUE(receipts().empty()) << "the receipt is written once the slot is taken";
  release_pool_slot(*held->pool);
  ConsoleResponse answer = running.get();
  EXPECT_EQ(body_of(answer)["status"], "ok") << answer.body;
  auto written = receipts();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0]["resourcePool"], "solo");
  EXPECT_GE(written[0]["queueMs"].get<std::uint64_t>(), 250u);
  EXPECT_EQ(pool_free_slots(*held->pool).first, 1u);
}

// Running a document is running code as the service: below admin, only a workspace pipeline
// exactly as its file holds it (member order aside) runs.
TEST_F(EditorRunCommands, OperatorsRunOnlyWhatIsDeployedAsWritten) {
  // An operator's run reads and writes only inside the workspace.
  fs::copy_file(root_ / "in.csv", state_.workspace / "in.csv", fs::copy_options::overwrite_existing);
  ordered_json deployed = copy_pipeline((state_.workspace / "in.csv").string());
  deployed["nodes"][1]["data"]["properties"]["path"] = (state_.workspace / "out.csv").string();
  fs::create_directories(state_.workspace / "pipelines");
  write_file(state_.workspace / "pipelines" / "orders.json", deployed.dump(2));
  ordered_json reordered = ordered_json::object();
  reordered["edges"] = deployed["edges"];
  reordered["nodes"] = deployed["nodes"];
  ConsoleResponse ok = command("run_pipeline", ordered_json{{"pipeline", reordered}, {"pipelineId", "orders"}}.dump());
  ASSERT_EQ(ok.status, "200 OK") << ok.body;
  EXPECT_EQ(body_of(ok)["status"], "ok") << ok.body;
  ASSERT_TRUE(fs::remove(state_.workspace / "out.csv"));

  ordered_json edited = deployed;
  edited["nodes"][1]["data"]["properties"]["path"] = (root_ / "elsewhere.csv").string();
  const std::string refusal = "running a pipeline that is not deployed as written needs the admin role; you have operator";
  for (const ordered_json& body : {ordered_json{{"pipeline", edited}, {"pipelineId", "orders"}},
                                   ordered_json{{"pipeline", deployed}, {"pipelineId", "other"}},
                                   ordered_json{{"pipeline", deployed}}}) {
    ConsoleResponse refused = command("run_pipeline", body.dump());
    EXPECT_EQ(refused.status, "403 Forbidden") << body;
    EXPECT_EQ(refused.body, refusal);
  }
  EXPECT_FALSE(fs::exists(state_.workspace / "out.csv"));
  EXPECT_FALSE(fs::exists(root_ / "elsewhere.csv"));
  EXPECT_EQ(receipts().size(), 1u);
  const std::string audit = read_file(state_.workspace / "logs" / "audit.ndjson");
  EXPECT_NE(audit.find(R"("actor":"ann")"), std::string::npos);
  EXPECT_NE(audit.find(R"("outcome":"denied")"), std::string::npos) << audit;

  // The admin runs the edited document.
  ConsoleResponse admin = command("run_pipeline", ordered_json{{"pipeline", edited}}.dump(), BridgeCaller::Admin);
  ASSERT_EQ(admin.status, "200 OK") << admin.body;
  EXPECT_TRUE(fs::exists(root_ / "elsewhere.csv"));
}

TEST_F(EditorRunCommands, HistoryRefusesNamesThatAreNotPlain) {
  EXPECT_EQ(history("never"), ordered_json::array());
  for (const char* body : {R"({"pipelineId":"."})", R"({"pipelineId":".."})", R"({"pipelineId":"a:b"})",
                           R"({"pipelineId":"a/b"})", R"({"pipelineId":""})", R"({"pipelineId":3})", "junk"}) {
    ConsoleResponse answer = command("run_history", body);
    EXPECT_EQ(answer.status, "400 Bad Request") << body;
    EXPECT_EQ(answer.body, R"({"error":"missing or invalid pipelineId"})");
  }
}

TEST_F(EditorRunCommands, ContextVariablesOfTheSettingsFile) {
  EXPECT_EQ(command("settings_load_context_vars", "").body, "{}");
  write_file(state_.workspace / "vars.env", "REGION=eu\nLIMIT=10\n");
  fs::create_directories(state_.workspace / ".sorbel");
  write_file(state_.workspace / ".sorbel" / "settings.json", R"({"context_file": "vars.env"})");
  ordered_json vars = body_of(command("settings_load_context_vars", "ignored", BridgeCaller::Admin));
  EXPECT_EQ(vars, (ordered_json{{"LIMIT", "10"}, {"REGION", "eu"}}));
  // The file says nothing of which values are secret: below admin only the names are told.
  EXPECT_EQ(body_of(command("settings_load_context_vars", "")),
            (ordered_json{{"LIMIT", "***"}, {"REGION", "***"}}));
}

}  // namespace
}  // namespace sorbel::testing_bridge
