// Finding the DuckDB program and publishing the workspace to child processes.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "engine/context/process_env.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;

class DuckdbResolution : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("sorbel-resolve-" + std::to_string(::getpid()));
    fs::create_directories(root_ / "env");
    fs::create_directories(root_ / "beside");
    std::ofstream(root_ / "env" / "duckdb") << "";
    std::ofstream(root_ / "beside" / "duckdb") << "";
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(DuckdbResolution, FirstRuleThatAppliesWins) {
  const fs::path env_bin = root_ / "env" / "duckdb";
  const fs::path beside_dir = root_ / "beside";
  const std::string missing = (root_ / "nowhere" / "duckdb").string();

  // An explicit path that exists is taken as it is.
  EXPECT_EQ(resolve_duckdb_bin_from(env_bin, std::nullopt, beside_dir).value(), env_bin);
  // The environment variable beats the program beside the runner.
  EXPECT_EQ(resolve_duckdb_bin_from(std::nullopt, env_bin.string(), beside_dir).value(), env_bin);
  // A variable naming a missing file is skipped silently.
  EXPECT_EQ(resolve_duckdb_bin_from(std::nullopt, missing, beside_dir).value(),
            beside_dir / "duckdb");
  // Nothing found anywhere: the bare name, left to the PATH search.
  EXPECT_EQ(resolve_duckdb_bin_from(std::nullopt, missing, root_ / "nowhere").value(),
            fs::path("duckdb"));
  EXPECT_EQ(resolve_duckdb_bin_from(std::nullopt, std::nullopt, std::nullopt).value(),
            fs::path("duckdb"));
}

TEST_F(DuckdbResolution, AMissingExplicitPathNeverFallsBack) {
  const std::string missing = (root_ / "nowhere" / "duckdb").string();
  auto r = resolve_duckdb_bin_from(fs::path(missing), (root_ / "env" / "duckdb").string(),
                                   root_ / "beside");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "--duckdb path does not exist: " + missing);
}

TEST(ProcessEnv, SettersReachTheEnvironmentExactlyAsWritten) {
  set_workspace_env("");
  set_log_dir_env("logs");
  EXPECT_EQ(get_env_var("SORBEL_WORKSPACE"), std::optional<std::string>(""));
  EXPECT_EQ(get_env_var("SORBEL_LOG_DIR"), std::optional<std::string>("logs"));
  ::unsetenv("SORBEL_WORKSPACE");
  EXPECT_EQ(get_env_var("SORBEL_WORKSPACE"), std::nullopt);
}

// A server's refusal fails one call: the message names the variable, never the value, and
// nothing is left set.
TEST(ProcessEnv, ARefusedVariableIsAnErrorNamingItWithoutTheValue) {
  auto refused = try_set_env_var("A=B", "s3cr3t-value");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("cannot set A=B: "), std::string::npos) << refused.error();
  EXPECT_EQ(refused.error().find("s3cr3t"), std::string::npos) << refused.error();
  EXPECT_EQ(get_env_var("A"), std::nullopt);

  ASSERT_TRUE(try_set_env_var("SORBEL_PROCESS_ENV_TEST", "v").has_value());
  EXPECT_EQ(get_env_var("SORBEL_PROCESS_ENV_TEST"), std::optional<std::string>("v"));
  ::unsetenv("SORBEL_PROCESS_ENV_TEST");

}

}  // namespace
}  // namespace sorbel
