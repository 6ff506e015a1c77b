/*
 * Checks the environment folders of a workspace and the names allowed for them. The fixture writes
 * pointer files under .sorbel/environments, and the readers must return the trimmed release, no
 * release, or an error. SORBEL_ENVIRONMENT selects the current environment and goes through the
 * same name rules. The remaining tests pin which names are refused or accepted and how a refusal
 * shows them.
 */
#include "engine/context/workspace/environments.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace sorbel {
namespace {

namespace fs = std::filesystem;

class Environments : public testing::Test {
 protected:
  void SetUp() override {
    ws_ = fs::temp_directory_path() / ("sorbel_env_" + std::to_string(::getpid()));
    // Clears what an earlier run with the same process id may have left behind.
    fs::remove_all(ws_);
    fs::create_directories(ws_);
  }
  // The variable belongs to the whole process, so it is unset here or later tests would see the
  // last value.
  void TearDown() override {
    fs::remove_all(ws_);
    ::unsetenv("SORBEL_ENVIRONMENT");
  }
  void write(const std::string& env, const char* file, std::string_view text) {
    auto dir = ws_ / ".sorbel" / "environments" / env;
    fs::create_directories(dir);
    // Binary mode writes the bytes exactly as given, line ends included.
    std::ofstream(dir / file, std::ios::binary) << text;
  }
  fs::path ws_;
};

// A result has three outcomes: a release, success without one, and an error. A blank file and an
// environment that was never written both give success without a release.
TEST_F(Environments, ActiveReleaseIsTrimmedOrAbsent) {
  write("default", "active", "rel-42\n");
  write("prod", "active", "   \n");
  write("prod", "previous", " rel-1 ");
  EXPECT_EQ(read_active_environment(ws_, "default").value(), "rel-42");
  EXPECT_EQ(read_active_environment(ws_, "prod").value(), std::nullopt);
  EXPECT_EQ(read_previous_environment(ws_, "prod").value(), "rel-1");
  EXPECT_EQ(read_active_environment(ws_, "never-activated").value(), std::nullopt);
  EXPECT_EQ(environment_dir(ws_, "prod").value(), ws_ / ".sorbel" / "environments" / "prod");

  // A pointer file is a line; a huge one is refused, naming it, and never read whole.
  write("big", "active", std::string(1 << 20, 'a'));
  auto big = read_active_environment(ws_, "big");
  ASSERT_FALSE(big.has_value());
  EXPECT_NE(big.error().message().find((ws_ / ".sorbel" / "environments" / "big" / "active").string()),
            std::string::npos)
      << big.error().message();
}

// Unset falls back to "default", but set to an empty text is refused like any other bad name.
TEST_F(Environments, ProcessEnvironmentDefaultsAndIsChecked) {
  ::unsetenv("SORBEL_ENVIRONMENT");
  EXPECT_EQ(current_environment_name().value(), "default");
  ::setenv("SORBEL_ENVIRONMENT", "staging", 1);
  EXPECT_EQ(current_environment_name().value(), "staging");
  ::setenv("SORBEL_ENVIRONMENT", "../../etc", 1);
  auto refused = current_environment_name();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Config);
  EXPECT_EQ(refused.error().message(),
            "SORBEL_ENVIRONMENT: invalid environment name \"../../etc\": it must be one folder "
            "name, not empty, \".\" or \"..\", and without \"/\", \"\\\" or NUL");
  ::setenv("SORBEL_ENVIRONMENT", "", 1);
  EXPECT_FALSE(current_environment_name());
}

struct NameCase {
  std::string_view label;
  std::string_view name;
};

class BadEnvironmentNames : public testing::TestWithParam<NameCase> {};

// The workspace need not exist, because the name alone must cause the Config error.
TEST_P(BadEnvironmentNames, AreRefusedBeforeAnyPathIsBuilt) {
  EXPECT_FALSE(check_environment_name(GetParam().name));
  EXPECT_FALSE(environment_dir("/ws", GetParam().name));
  auto active = read_active_environment("/ws", GetParam().name);
  ASSERT_FALSE(active);
  EXPECT_EQ(active.error().kind(), ErrorKind::Config);
}

// The explicit length 3 keeps the NUL inside the name; without it the view would end at "a", a
// valid name. The separate label is needed because GoogleTest case names cannot hold these
// characters.
INSTANTIATE_TEST_SUITE_P(Cases, BadEnvironmentNames,
                         testing::Values(NameCase{"empty", ""}, NameCase{"dot", "."},
                                         NameCase{"dotdot", ".."}, NameCase{"slash", "a/b"},
                                         NameCase{"backslash", "a\\b"},
                                         NameCase{"nul", std::string_view("a\0b", 3)},
                                         NameCase{"absolute", "/etc"}),
                         [](const auto& i) { return std::string(i.param.label); });

// Only exactly "." and ".." are special, so "..." and ".hidden" are ordinary folder names.
TEST(GoodEnvironmentNames, AreAccepted) {
  for (std::string_view name : {"default", "prod", "my env", "...", ".hidden", "ümlaut"})
    EXPECT_TRUE(check_environment_name(name)) << name;
}

// The NUL must show as a backslash and a zero, so that the message stays readable and is not cut
// short.
TEST(EnvironmentNameRefusal, ShowsControlCharactersEscaped) {
  auto refused = check_environment_name(std::string_view("a\0/", 3));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("\"a\\0/\""), std::string::npos)
      << refused.error().message();
}

}  // namespace
}  // namespace sorbel
