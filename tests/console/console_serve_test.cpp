// serve's start-up settings: the scheduler tick from the flag or the environment, and the
// memory limit taken from the workspace settings.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "console/server/serve.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/scoped_env.h"

namespace sorbel {
namespace {

using testing_util::ScopedEnv;

// A value that is not a positive number counts as no usable setting and gives 15. A flag of 0 does
// not fall through to the variable: with "30" in the environment the answer is 15, not 30.
TEST(ServeTickInterval, FlagWinsThenVariableThenFifteen) {
  struct Case {
    std::optional<std::uint64_t> flag;
    std::optional<std::string> env;
    std::uint64_t expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, 15}, {std::nullopt, "30", 30},  {std::nullopt, "abc", 15},
      {std::nullopt, "0", 15},          {std::nullopt, "-5", 15},  {std::nullopt, "+7", 7},
      {0, "30", 15},                    {45, "30", 45},            {std::nullopt, "", 15},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolve_tick_interval_seconds(c.flag, c.env), c.expected)
        << (c.flag ? std::to_string(*c.flag) : "-") << " / " << c.env.value_or("-");
}

// A value already in the environment wins over the file, so 4GB stays. The setting must be a
// positive whole JSON number; 0, -5, 1.5, the string "2048" and text that is not JSON leave the
// variable unset.
TEST(ServeMemoryLimit, SettingsFillOnlyAnUnsetVariable) {
  struct Case {
    std::string settings;
    std::optional<std::string> before;
    std::optional<std::string> after;
  };
  const std::vector<Case> cases = {
      {R"({"memory_limit_mb": 2048})", "", "2048MB"},
      {R"({"memory_limit_mb": 2048})", std::nullopt, "2048MB"},
      {R"({"memory_limit_mb": 2048})", "4GB", "4GB"},
      {R"({"memory_limit_mb": 0})", std::nullopt, std::nullopt},
      {R"({"memory_limit_mb": -5})", std::nullopt, std::nullopt},
      {R"({"memory_limit_mb": 1.5})", std::nullopt, std::nullopt},
      {R"({"memory_limit_mb": "2048"})", std::nullopt, std::nullopt},
      {"not json", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    e2e::TempDir dir;
    e2e::write_text(dir.path() / ".sorbel" / "settings.json", c.settings);
    // The variable is set up before the call because the call changes the process environment,
    // which the next case would otherwise inherit.
    ScopedEnv env("SORBEL_MEMORY_LIMIT", c.before);
    apply_settings_memory_limit(dir.path());
    const char* now = std::getenv("SORBEL_MEMORY_LIMIT");
    // getenv gives null for an unset variable, kept here as nullopt so that unset and empty stay
    // different results.
    std::optional<std::string> after = now ? std::optional<std::string>(now) : std::nullopt;
    EXPECT_EQ(after, c.after) << c.settings << " / " << c.before.value_or("(unset)");
  }
}

}  // namespace
}  // namespace sorbel
