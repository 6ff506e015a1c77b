/*
 * Binds a recording function as the prewarm of dbt stages and checks which stages StagePrewarms
 * warms, that wait_for returns once a stage is warm, and that leaving the scope stops what still
 * runs. The recorder and the test share the globals below.
 */
#include "engine/exec/loop/stage_prewarm.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/exec/exec_test_support.h"

namespace sorbel {
namespace {

// Guards seen, which prewarms fill while the test reads it. stopped is atomic and needs no lock.
std::mutex seen_mutex;
std::set<std::string> seen;
std::atomic<int> stopped{0};

// Records the stage it warms; the stage named "slow" runs until it is told to stop.
void recording_prewarm(const std::atomic<bool>* stop, const std::string& database, const JsonValue& settings) {
  const std::string node = (*settings)["node"].get<std::string>();
  {
    std::lock_guard lock(seen_mutex);
    seen.insert(node + "@" + database);
  }
  // The lock is already released here, so the endless stage does not block the others.
  if (node != "slow") return;
  while (!stop->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stopped.fetch_add(1);
}

PlanStage dbt_stage(const std::string& node) {
  PlanStage s;
  s.node_id = node;
  s.native = NativeStage{"run_dbt_transform", JsonValue(Json{{"node", node}})};
  return s;
}

TEST(StagePrewarms, WarmEveryBoundStageButTheFirstAndStopWhatIsLeftAtTheEnd) {
  ASSERT_TRUE(bind_stage_prewarm("run_dbt_transform", recording_prewarm));
  // Clears the variable, so the test runs with the default, which is on.
  testing_support::EnvOverride on("SORBEL_DBT_PREWARM", std::nullopt);
  PlanStage plain;
  plain.node_id = "sql";
  const std::vector<PlanStage> stages = {dbt_stage("first"), plain, dbt_stage("second"), dbt_stage("slow")};
  seen.clear();
  stopped = 0;
  auto start = std::chrono::steady_clock::now();
  {
    StagePrewarms prewarms;
    prewarms.start(stages, "db");
    std::atomic<bool> cancel{false};
    prewarms.wait_for("second", &cancel);
    // "slow" may still be recording itself, so reading needs the lock.
    std::lock_guard lock(seen_mutex);
    EXPECT_TRUE(seen.contains("second@db"));
    EXPECT_FALSE(seen.contains("first@db"));
  }  // "slow" is never reached: the end of the run stops it.
  // Exact right after the scope, so the destructor must wait for the stopped stage.
  EXPECT_EQ(stopped.load(), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  // Switched off, or in a plan that publishes a DuckLake group, nothing starts.
  seen.clear();
  {
    testing_support::EnvOverride off("SORBEL_DBT_PREWARM", "0");
    StagePrewarms prewarms;
    prewarms.start(stages, "db");
  }
  std::vector<PlanStage> publishing = stages;
  PlanStage lake;
  lake.component_id = "snk.ducklake";
  lake.publish_group = "g";
  publishing.push_back(lake);
  {
    StagePrewarms prewarms;
    prewarms.start(publishing, "db");
  }
  EXPECT_TRUE(seen.empty());
  // The binding outlives this test, so it is taken back for later ones.
  bind_stage_prewarm("run_dbt_transform", nullptr);
}

}  // namespace
}  // namespace sorbel
