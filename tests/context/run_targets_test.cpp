// What a run may write its records into, and what may run below admin: the run's record folders
// and the deployed pipelines. (What a run's stages touch is judged in tests/plan/reach_check_test.)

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
