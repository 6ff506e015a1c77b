// What a run may write, and what may run below admin: the targets of a run's nodes against the
// protected files and the workspace, the run's record folders, and the deployed pipelines.

#include "engine/context/workspace/run_targets.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/context/workspace/deployed_pipelines.h"
#include "tests/context/context_test_support.h"
#include "tests/exec/exec_test_support.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;
using testing_support::node;

struct RunTargetCase {
  const char* name;
  const char* component;
  const char* props;  // {ws} stands for the workspace's path
  bool below_admin;
  const char* refusal;  // the start of the refusal; nullptr: the run may write there
};

class RunTargets : public testing::TestWithParam<RunTargetCase> {
 protected:
  void SetUp() override {
    root = fs::canonical(scratch.path());
    fs::create_directories(root / "ws" / "out");
    fs::create_directories(root / "elsewhere");
    fs::create_directory_symlink(root / "ws" / ".sorbel", root / "ws" / "out" / "linked");
  }
  testing_support::ScratchDir scratch;
  fs::path root;
};

TEST_P(RunTargets, AreHeldToTheProtectedFilesAndBelowAdminToTheWorkspace) {
  const RunTargetCase& c = GetParam();
  std::string props = c.props;
  for (std::size_t at; (at = props.find("{ws}")) != std::string::npos;) props.replace(at, 4, (root / "ws").string());
  const std::vector<PipelineNode> nodes = {node("out", props, c.component)};
  auto refused = run_target_refusal(nodes, root / "ws", c.below_admin);
  if (c.refusal == nullptr) {
    EXPECT_EQ(refused, std::nullopt) << *refused;
  } else {
    ASSERT_TRUE(refused) << props;
    EXPECT_TRUE(refused->starts_with(c.refusal)) << *refused;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunTargets,
    testing::Values(
        RunTargetCase{"ordinary_file", "snk.csv", R"({"path": "{ws}/out/a.csv"})", true, nullptr},
        RunTargetCase{"climbing_into_settings", "snk.csv", R"({"path": "{ws}/out/../.sorbel/evil_orders.csv"})", false,
                   "node out: path"},
        RunTargetCase{"audit_log_for_an_admin_too", "snk.json", R"({"path": "{ws}/logs/audit.ndjson"})", false,
                   "node out: path"},
        RunTargetCase{"a_receipt", "snk.json", R"({"path": "{ws}/runs/receipts/r1.json"})", true, "node out: path"},
        RunTargetCase{"a_link_into_settings", "snk.csv", R"({"path": "{ws}/out/linked/keys/k"})", false,
                   "node out: path"},
        RunTargetCase{"git_hooks", "ctl.file", R"({"destination": "{ws}/.git/hooks/post-commit"})", false,
                   "node out: destination"},
        RunTargetCase{"dead_letters_into_state", "snk.postgres", R"({"deadLetterPath": "{ws}/state/x.jsonl"})", false,
                   "node out: deadLetterPath"},
        RunTargetCase{"outside_for_an_admin", "snk.csv", R"({"path": "/tmp/sorbel-admin-export.csv"})", false, nullptr},
        RunTargetCase{"outside_below_admin", "snk.csv", R"({"path": "/tmp/sorbel-admin-export.csv"})", true,
                   "node out: path /tmp/sorbel-admin-export.csv lies outside the workspace"},
        RunTargetCase{"pipelines_below_admin", "snk.json", R"({"path": "{ws}/pipelines/evil.json"})", true,
                   "node out: path"},
        RunTargetCase{"pipelines_for_an_admin", "snk.json", R"({"path": "{ws}/pipelines/made.json"})", false, nullptr},
        RunTargetCase{"object_store", "snk.csv", R"({"path": "s3://bucket/logs/x.csv"})", true, nullptr},
        RunTargetCase{"filled_during_the_run", "snk.csv", R"({"path": "{ws}/out/${total}.csv"})", true, nullptr},
        RunTargetCase{"source_is_not_a_target", "src.csv", R"({"path": "{ws}/logs/audit.ndjson"})", true, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// The part a chunked extract's slice writes into its staging folder is the engine's write;
// the same path from any other node is refused.
TEST(RunTargets, AChunkedExtractsPartIsTheEnginesWrite) {
  testing_support::ScratchDir scratch;
  const fs::path ws = fs::canonical(scratch.path());
  fs::create_directories(ws / ".sorbel" / "chunks" / "bf-1");
  const std::string props = R"({"path": ")" + (ws / ".sorbel" / "chunks" / "bf-1" / "part-0.writing").string() + R"("})";
  EXPECT_EQ(run_target_refusal({node("sorbel_chunk_part", props, "snk.parquet")}, ws, false), std::nullopt);
  EXPECT_NE(run_target_refusal({node("out", props, "snk.parquet")}, ws, false), std::nullopt);
}

// The file a sub-run hands its rows back in lies in the parent run's private folder, outside the
// workspace: below admin it is the engine's write, and no other file there is.
TEST(RunTargets, TheFileASubRunReturnsRowsInIsTheEnginesWrite) {
  testing_support::ScratchDir scratch;
  const fs::path root = fs::canonical(scratch.path());
  fs::create_directories(root / "ws");
  fs::create_directories(root / "run");
  const fs::path back = root / "run" / "sorbel-return-1-0-go.parquet";
  const auto target = [](const fs::path& path) { return node("back", Json{{"path", path.string()}}.dump(), "snk.parquet"); };
  EXPECT_EQ(run_target_refusal({target(back)}, root / "ws", true, {back}), std::nullopt);
  EXPECT_NE(run_target_refusal({target(root / "run" / "other.parquet")}, root / "ws", true, {back}), std::nullopt);
  EXPECT_NE(run_target_refusal({target(back)}, root / "ws", true), std::nullopt);
}

TEST(RunTargets, ADisabledNodeWritesNothing) {
  PipelineNode off = node("off", R"({"path": "logs/x.csv"})", "snk.csv");
  off.data.disabled = true;
  EXPECT_EQ(run_target_refusal({off}, std::nullopt, true), std::nullopt);
}

TEST(RunRecordFolders, ALinkOutOfTheWorkspaceIsRefused) {
  testing_support::ScratchDir scratch;
  const fs::path root = fs::canonical(scratch.path());
  fs::create_directories(root / "ws" / "kept");
  fs::create_directories(root / "elsewhere");
  EXPECT_EQ(run_record_folders_refusal(root / "ws"), std::nullopt);
  fs::create_directory_symlink(root / "ws" / "kept", root / "ws" / "state");  // inside: fine
  EXPECT_EQ(run_record_folders_refusal(root / "ws"), std::nullopt);
  fs::create_directory_symlink(root / "elsewhere", root / "ws" / "logs");
  auto refused = run_record_folders_refusal(root / "ws");
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->starts_with("the workspace's logs folder leads outside the workspace")) << *refused;
}

// Deployed: in the pipelines folder (the workspace's own, not a link to elsewhere), or recorded
// by an admin's deployment as its bytes stand now.
TEST(DeployedPipelines, TheFolderOrTheRecordAsTheFileStandsNow) {
  testing_support::ScratchDir scratch;
  const fs::path ws = fs::canonical(scratch.path());
  const std::string doc = R"({"nodes": []})";
  fs::create_directories(ws / "pipelines");
  fs::create_directories(ws / "out");
  testing_support::write_file(ws / "pipelines" / "a.json", doc);
  testing_support::write_file(ws / "out" / "evil.json", doc);
  testing_support::write_file(ws / "root.json", doc);
  EXPECT_TRUE(is_deployed_pipeline(ws, ws / "pipelines" / "a.json"));
  EXPECT_FALSE(is_deployed_pipeline(ws, ws / "out" / "evil.json"));
  EXPECT_FALSE(is_deployed_pipeline(ws, ws / "root.json"));
  EXPECT_FALSE(is_deployed_pipeline(ws, ws / "pipelines" / "missing.json"));

  ASSERT_TRUE(record_deployed_pipeline(ws, ws / "root.json", doc));
  EXPECT_TRUE(is_deployed_pipeline(ws, ws / "root.json"));
  // A later change by anyone else (a run's sink) undeploys it.
  testing_support::write_file(ws / "root.json", R"({"nodes": [1]})");
  EXPECT_FALSE(is_deployed_pipeline(ws, ws / "root.json"));
  EXPECT_FALSE(record_deployed_pipeline(ws, scratch.path().parent_path() / "x.json", doc));

  // A link named like the folder, or a file linked into it, is not the folder.
  fs::rename(ws / "pipelines", ws / "real");
  fs::create_directory_symlink(ws / "out", ws / "pipelines");
  EXPECT_FALSE(is_deployed_pipeline(ws, ws / "pipelines" / "evil.json"));
  fs::remove(ws / "pipelines");
  fs::rename(ws / "real", ws / "pipelines");
  fs::create_symlink(ws / "out" / "evil.json", ws / "pipelines" / "linked.json");
  EXPECT_FALSE(is_deployed_pipeline(ws, ws / "pipelines" / "linked.json"));
}

}  // namespace
}  // namespace sorbel
