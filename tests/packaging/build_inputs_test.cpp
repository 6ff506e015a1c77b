// The build's command line, the DuckDB program it packs, and its encrypted secrets file.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "engine/base/base64_text.h"
#include "engine/context/credentials/bundle_secrets.h"
#include "engine/packaging/artifact_build.h"
#include "engine/packaging/build_duckdb.h"
#include "engine/packaging/build_secrets_file.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;

struct BuildArgsCase {
  std::string_view name;
  std::vector<std::string> args;
  std::string error;  // empty: accepted
};

class BuildArgs : public testing::TestWithParam<BuildArgsCase> {};

// Handles both kinds of case: an empty `error` means the command line must be accepted, any other
// text must be the exact message.
TEST_P(BuildArgs, Refuses) {
  auto parsed = parse_build_args(GetParam().args);
  if (GetParam().error.empty()) {
    EXPECT_TRUE(parsed.has_value()) << parsed.error();
  } else {
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), GetParam().error);
  }
}

// `capital_os` lacks the required flags too, yet the complaint is about its value: values are
// checked while the arguments are read, missing flags afterwards. `--workspace=w` is not split at
// the equals sign. The system and the secrets mode come from fixed lists, while the architecture
// is free text, so `arm 64` passes.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, BuildArgs,
    testing::Values(
        BuildArgsCase{"nothing", {}, "build: --workspace is required"},
        BuildArgsCase{"no_out", {"--workspace", "w", "--pipeline-id", "p"}, "build: --out is required"},
        BuildArgsCase{"no_pipeline", {"--workspace", "w", "--out", "o"}, "build: --pipeline-id is required"},
        BuildArgsCase{"flag_without_value", {"--workspace"}, "--workspace needs a value"},
        BuildArgsCase{"capital_os", {"--target-os", "Linux"}, "--target-os must be windows|linux|macos, got Linux"},
        BuildArgsCase{"bad_secrets", {"--secrets", "vault"}, "--secrets must be env|passphrase, got vault"},
        BuildArgsCase{"unknown", {"--workspace", "w", "--verbose"}, "unknown build argument: --verbose"},
        BuildArgsCase{"joined_value", {"--workspace=w"}, "unknown build argument: --workspace=w"},
        BuildArgsCase{"all_flags",
                      {"--workspace", "w", "--pipeline-id", "p", "--out", "o", "--context", "c", "--secrets",
                       "passphrase", "--stub", "s", "--duckdb", "d", "--target-os", "macos", "--target-arch", "arm 64"},
                      ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BuildArgs, ValuesAreTakenWhateverTheyLookLikeAndTheLastWins) {
  // `--out` takes the next word as its value even when it looks like a flag, so `--stub` is first
  // the output name and is then replaced by `final`. It was never read as a flag, which is why
  // `stub` stays unset.
  auto parsed = parse_build_args(std::vector<std::string>{"--workspace", "w", "--pipeline-id", "p", "--out", "--stub",
                                                          "--out", "final", "--target-os", "windows"});
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(parsed->out, "final");
  EXPECT_FALSE(parsed->stub.has_value());
  EXPECT_EQ(parsed->target_os, BuildTargetOs::Windows);
  auto defaults = parse_build_args(std::vector<std::string>{"--workspace", "w", "--pipeline-id", "p", "--out", "--stub"});
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->out, "--stub");
  EXPECT_EQ(defaults->target_os, BuildTargetOs::Linux);
  EXPECT_EQ(defaults->secrets, BuildSecretsMode::Env);
  EXPECT_EQ(defaults->target_arch, "x86_64");
}

TEST(BuildDuckdb, ProbeOutputsAreRead) {
  // A version is a word starting with `v` and a digit: `vX` is passed over in favour of
  // `v2.0.0-dev12`, and the word `version` does not count.
  EXPECT_EQ(duckdb_version_word("v1.5.6 0b83e5d2f6\n"), "v1.5.6");
  EXPECT_EQ(duckdb_version_word("DuckDB vX then v2.0.0-dev12 x"), "v2.0.0-dev12");
  EXPECT_EQ(duckdb_version_word("version unknown"), std::nullopt);
  // The line is returned without its blanks and its carriage return, as a Windows program's output
  // would have them.
  EXPECT_EQ(first_nonblank_line("\n  \r\n  linux_amd64  \r\nnext\n"), "linux_amd64");
  EXPECT_EQ(first_nonblank_line(" \n\t\n"), std::nullopt);
}

// Puts a candidate in each of three places: the one named by the variable, the designer's data
// folder and the folder beside the runner.
class BuildDuckdbSearch : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("sorbel_build_duckdb_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "runner");
    fs::create_directories(root_ / "data" / kDesignerDataFolderName / "engines" / "duckdb");
    // The search asks whether a file exists and does not run it, so a single letter is content
    // enough.
    for (const fs::path& p : {root_ / "env-duckdb", root_ / "runner" / "duckdb", designer()}) std::ofstream(p) << "x";
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path designer() const { return root_ / "data" / kDesignerDataFolderName / "engines" / "duckdb" / "duckdb"; }
  fs::path root_;
};

TEST_F(BuildDuckdbSearch, TakesTheFirstThatExists) {
  // The members are, in order, the `--duckdb` value, the variable's value, the data folder and the
  // runner's folder. Each step below takes away the current winner, so the next place must answer.
  DuckdbSearch search{std::nullopt, (root_ / "env-duckdb").string(), root_ / "data", root_ / "runner"};
  EXPECT_EQ(find_build_duckdb(search), root_ / "env-duckdb");
  search.env_bin = (root_ / "missing").string();
  EXPECT_EQ(find_build_duckdb(search), designer());
  search.data_home = root_ / "no-data";
  EXPECT_EQ(find_build_duckdb(search), root_ / "runner" / "duckdb");
  search.runner_dir = root_ / "nowhere";
  EXPECT_EQ(find_build_duckdb(search), std::nullopt);
  // A missing --duckdb packs nothing, even with the variable set.
  search = {root_ / "missing", (root_ / "env-duckdb").string(), root_ / "data", root_ / "runner"};
  EXPECT_EQ(find_build_duckdb(search), std::nullopt);
}

TEST(BuildDuckdb, OurDuckdbNeedsItsLibraryAndAnswersTheProbes) {
  const fs::path program = fs::path(SORBEL_BIN_DIR) / "duckdb";
  // The program's bytes are passed in beside its path, which lets the checks below pair a real
  // path with content that is no ELF program.
  std::ifstream in(program, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto library = duckdb_shared_library(program, bytes);
  ASSERT_TRUE(library.has_value());
  EXPECT_EQ(library->filename(), "libduckdb.so");
  EXPECT_TRUE(fs::exists(*library));
  // Not an ELF program, or one that does not need the library: nothing.
  EXPECT_EQ(duckdb_shared_library(program, "#!/bin/sh\n"), std::nullopt);
  EXPECT_EQ(duckdb_shared_library("/bin/sh", std::string(4096, '\0')), std::nullopt);

  // This runs the program. The expected platform ties the test to 64-bit x86 Linux.
  DuckdbIdentity identity = probe_duckdb_identity(program);
  ASSERT_TRUE(identity.version.has_value());
  EXPECT_TRUE(identity.version->starts_with("v1."));
  EXPECT_EQ(identity.platform, "linux_amd64");
  // A program that cannot be started gives an identity without a version and no error of its own.
  EXPECT_EQ(probe_duckdb_identity("/nonexistent/duckdb").version, std::nullopt);
}

TEST(BundleSecretsFile, TheRunsReaderOpensWhatTheBuildWrites) {
  auto first = encrypt_bundle_secrets("A=1\nPASSWORD=p@ss word\n", "correct horse");
  auto second = encrypt_bundle_secrets("A=1\nPASSWORD=p@ss word\n", "correct horse");
  ASSERT_TRUE(first && second) << (first ? second.error() : first.error());
  EXPECT_NE(*first, *second);  // fresh salt and nonce each time
  auto raw = decode_base64(*first);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->substr(0, 4), "SRB2");
  // Magic, salt, nonce, text and tag: 4 + 16 + 12 + 23 + 16 = 71 bytes. The encrypted part is as
  // long as the text, without padding.
  EXPECT_EQ(raw->size(), 4 + 16 + 12 + std::string("A=1\nPASSWORD=p@ss word\n").size() + 16);

  fs::path workspace = fs::temp_directory_path() / ("sorbel_bundle_enc_" + std::to_string(::getpid()));
  fs::create_directories(workspace);
  std::ofstream(workspace / "secrets.enc") << *first;
  ::setenv("SORBEL_BUNDLE_PASSPHRASE", "correct horse", 1);
  // The plain secrets file named here does not exist, so the values can come from nowhere but
  // `secrets.enc`.
  auto opened = read_bundle_secrets(workspace, workspace / "no-secrets.env");
  ::setenv("SORBEL_BUNDLE_PASSPHRASE", "wrong horse", 1);
  // A wrong passphrase has to give an error: the tag does not fit, and garbled values must not
  // reach a run.
  auto refused = read_bundle_secrets(workspace, workspace / "no-secrets.env");
  ::unsetenv("SORBEL_BUNDLE_PASSPHRASE");
  // The folder and the variable are cleaned up before the results are checked, because a failing
  // ASSERT leaves the test at once.
  fs::remove_all(workspace);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(*opened, (SecretsMap{{"A", "1"}, {"PASSWORD", "p@ss word"}}));
  EXPECT_FALSE(refused.has_value());

  // No secrets: the file still exists and holds magic, salt, nonce and tag.
  auto empty = encrypt_bundle_secrets("", "p");
  ASSERT_TRUE(empty.has_value());
  // The sum from above with no text: 4 + 16 + 12 + 0 + 16 = 48.
  EXPECT_EQ(decode_base64(*empty)->size(), 48u);
}

}  // namespace
}  // namespace sorbel
