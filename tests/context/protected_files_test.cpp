// The workspace files no face serves, changes or removes: by the path's text, by where a link
// leads, for a path named without a workspace, and inside a folder about to be removed.

#include "engine/context/workspace/protected_files.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "engine/base/files/workspace_containment.h"
#include "tests/exec/exec_test_support.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;
using K = ProtectedFileKind;

struct ProtectedCase {
  std::string_view path;
  std::optional<ProtectedFileKind> kind;
};

TEST(ProtectedFiles, TheSettingsFolderWholeSecretsFilesAndTheRecords) {
  const std::vector<ProtectedCase> cases = {
      {".sorbel/keys/secret.key", K::KeyMaterial},
      {".sorbel/keys", K::KeyMaterial},
      {"pipelines/../.Sorbel/Keys", K::KeyMaterial},
      {".sorbel/secrets/x.enc", K::KeyMaterial},
      {"./.sorbel//keys/", K::KeyMaterial},
      {R"(.sorbel\keys\secret.key)", K::KeyMaterial},
      {"secrets.env", K::SecretValues},
      {"team/Secrets.ENV", K::SecretValues},
      {"secrets.enc", K::SecretValues},
      {".sorbel/console.db", K::AccessSettings},
      {".sorbel/console.db-wal", K::AccessSettings},
      {".sorbel/console-users.json.migrated", K::AccessSettings},
      {".sorbel/oidc.json", K::AccessSettings},
      {".sorbel/policy.yaml", K::AccessSettings},
      // The folder itself and whatever else it keeps: locks, backfills, releases.
      {".sorbel", K::WorkspaceSettings},
      {".SORBEL/", K::WorkspaceSettings},
      {"pipelines/../.sorbel", K::WorkspaceSettings},
      {".sorbel/keysafe.txt", K::WorkspaceSettings},
      {".sorbel/locks/orders.lock", K::WorkspaceSettings},
      {".sorbel/backfills/bf-1.json", K::WorkspaceSettings},
      // The audit log, run logs, history, receipts and saved state.
      {"logs/audit.ndjson", K::Records},
      {"logs", K::Records},
      {"Logs/orders/runtime.log", K::Records},
      {"runs/orders.json", K::Records},
      {"runs/receipts/r1.json", K::Records},
      {"state/orders/src.json", K::Records},
      {"x/../state", K::Records},
      // The repository: a remote's token in its settings, hooks that run as code.
      {".git/config", K::Repository},
      {".GIT/hooks/pre-commit", K::Repository},
      {"vendor/.git/config", std::nullopt},
      // Names alike elsewhere are ordinary files.
      {"pipelines/keys/p.json", std::nullopt},
      {"pipelines/logs/p.json", std::nullopt},
      {"pipelines/.sorbel/p.json", std::nullopt},
      {"logs.json", std::nullopt},
      {"secrets.env.example", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt}};
  for (const ProtectedCase& c : cases) EXPECT_EQ(protected_file_kind(c.path), c.kind) << c.path;
  EXPECT_EQ(protected_file_message(K::KeyMaterial),
            "that path holds key material and is not reachable through the file API");
  EXPECT_EQ(protected_file_message(K::Records),
            "that path holds the workspace's audit log, run records or saved state and is not reachable through "
            "the file API");
}

class ProtectedFilesOnDisk : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "ws" / ".sorbel" / "keys");
    fs::create_directories(dir_ / "ws" / "team" / "pipelines");
    std::ofstream(dir_.path() / "ws" / ".sorbel" / "keys" / "secret.key") << "k";
    std::ofstream(dir_.path() / "ws" / "plain.json") << "{}";
    std::ofstream(dir_.path() / "ws" / "team" / "pipelines" / "p.json") << "{}";
    ws_ = fs::canonical(dir_ / "ws");
  }
  testing_support::ScratchDir dir_;
  fs::path ws_;
};

TEST_F(ProtectedFilesOnDisk, ALinkIsJudgedByWhereItLeads) {
  fs::create_symlink(".sorbel/keys/secret.key", ws_ / "innocent.txt");
  auto linked = resolve_inside_workspace(ws_, "innocent.txt");
  ASSERT_TRUE(linked.has_value());
  EXPECT_EQ(protected_file_kind(ws_, *linked), K::KeyMaterial);
  auto plain = resolve_inside_workspace(ws_, "plain.json");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(protected_file_kind(ws_, *plain), std::nullopt);
  EXPECT_EQ(protected_file_kind(ws_, ws_), std::nullopt);
}

// Without a workspace named, the nearest folder holding .sorbel is the workspace; relative
// paths and links are resolved first.
TEST_F(ProtectedFilesOnDisk, WithoutAWorkspaceTheNearestSettingsFolderDecides) {
  EXPECT_EQ(protected_file_kind_anywhere(ws_ / ".sorbel" / "oidc.json"), K::AccessSettings);
  EXPECT_EQ(protected_file_kind_anywhere(ws_ / "team" / ".." / "logs" / "audit.ndjson"), K::Records);
  EXPECT_EQ(protected_file_kind_anywhere(ws_ / ".sorbel"), K::WorkspaceSettings);
  EXPECT_EQ(protected_file_kind_anywhere(ws_ / "team" / "pipelines" / "p.json"), std::nullopt);
  EXPECT_EQ(protected_file_kind_anywhere(ws_ / "plain.json"), std::nullopt);
  fs::create_symlink(ws_ / ".sorbel", dir_ / "elsewhere");
  EXPECT_EQ(protected_file_kind_anywhere(dir_ / "elsewhere" / "keys" / "secret.key"), K::KeyMaterial);
  // Outside any workspace only the names decide.
  EXPECT_EQ(protected_file_kind_anywhere(dir_ / "loose" / ".sorbel" / "x"), K::WorkspaceSettings);
  EXPECT_EQ(protected_file_kind_anywhere(dir_ / "loose" / "secrets.env"), K::SecretValues);
  EXPECT_EQ(protected_file_kind_anywhere(dir_ / "loose" / "logs" / "a.json"), std::nullopt);
}

TEST_F(ProtectedFilesOnDisk, AFolderHoldingAProtectedFileIsProtectedWhole) {
  std::ofstream(ws_ / "team" / "secrets.env") << "A=1";
  EXPECT_EQ(protected_file_inside(ws_, ws_ / "team"), K::SecretValues);
  EXPECT_EQ(protected_file_inside(ws_, ws_ / "team" / "pipelines"), std::nullopt);
  EXPECT_EQ(protected_file_inside(ws_, ws_ / ".sorbel"), K::WorkspaceSettings);
}

}  // namespace
}  // namespace sorbel
