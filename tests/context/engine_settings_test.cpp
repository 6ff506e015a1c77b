/*
 * Checks how environment variables become EngineSettings, where each variable keeps its own
 * reading rules. Every test sets one variable through ScopedEnv, calls read_engine_settings and
 * compares the resulting field. The tables pin the differences between similar variables in
 * trimming, letter case, empty values and bytes that are not UTF-8.
 */
#include <gtest/gtest.h>

#include "engine/context/engine_settings.h"
#include "tests/support/scoped_env.h"

namespace sorbel {
namespace {

using testing_util::ScopedEnv;

// SORBEL_WORKSPACE is read two ways: as written when not empty (state, cache, policy, batches),
// and trimmed, UTF-8 only, when not blank (sub-pipelines, secret masks, the result cache). A
// blank or padded value must keep landing on the side each reader had before.
struct WorkspaceCase {
  const char* name;
  std::optional<std::string> value;
  std::optional<std::string> path;
  std::optional<std::string> text;
};

class WorkspaceReadings : public testing::TestWithParam<WorkspaceCase> {};

// The raw workspace keeps even an empty value, while workspace_path turns that into nullopt. For "
// /ws " the path keeps its blanks and the text is "/ws"; for "/ws\xFF" there is a path but no
// text.
TEST_P(WorkspaceReadings, KeepEachReadersRule) {
  const WorkspaceCase& c = GetParam();
  ScopedEnv ws("SORBEL_WORKSPACE", c.value);
  EngineSettings s = read_engine_settings();
  EXPECT_EQ(s.workspace, c.value);
  auto path = s.workspace_path();
  EXPECT_EQ(path ? std::optional(path->string()) : std::nullopt, c.path);
  EXPECT_EQ(s.workspace_text(), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WorkspaceReadings,
    testing::Values(WorkspaceCase{"unset", std::nullopt, std::nullopt, std::nullopt},
                    WorkspaceCase{"empty", "", std::nullopt, std::nullopt},
                    WorkspaceCase{"blank", "  ", "  ", std::nullopt},
                    WorkspaceCase{"padded", " /ws ", " /ws ", "/ws"},
                    WorkspaceCase{"not_utf8", "/ws\xFF", "/ws\xFF", std::nullopt}),
    [](const auto& i) { return std::string(i.param.name); });

// Switches with different words for "on": a shared parser must not blur them together.
struct SwitchCase {
  const char* name;
  const char* variable;
  std::optional<std::string> value;
  // A pointer to member lets one test body read a different field for each row.
  bool EngineSettings::*field;
  bool on;
};

class SettingSwitches : public testing::TestWithParam<SwitchCase> {};

TEST_P(SettingSwitches, ReadTheirOwnWords) {
  const SwitchCase& c = GetParam();
  ScopedEnv env(c.variable, c.value);
  EXPECT_EQ(read_engine_settings().*c.field, c.on);
}

// " 1" leaves strict_properties off because that value is not trimmed. " 0 " is trimmed and turns
// no_cache off, but " 0" leaves python_allow_drift on because the blank makes it differ from "0".
// An empty SORBEL_NO_CACHE counts as on, and "yes" works for export_include_secrets but not for
// force_views. The bytes C2 A0 are a no-break space in UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingSwitches,
    testing::Values(
        SwitchCase{"strict_needs_exactly_1", "SORBEL_STRICT_PROPERTIES", " 1",
                   &EngineSettings::strict_properties, false},
        SwitchCase{"no_cache_empty_is_on", "SORBEL_NO_CACHE", "", &EngineSettings::no_cache, true},
        SwitchCase{"no_cache_padded_0_is_off", "SORBEL_NO_CACHE", " 0 ", &EngineSettings::no_cache,
                   false},
        SwitchCase{"drift_padded_0_is_on", "SORBEL_PYTHON_ALLOW_DRIFT", " 0",
                   &EngineSettings::python_allow_drift, true},
        SwitchCase{"force_views_yes_is_off", "SORBEL_FORCE_VIEWS", "yes",
                   &EngineSettings::force_views, false},
        SwitchCase{"force_views_true_any_case", "SORBEL_FORCE_VIEWS", " TRUE ",
                   &EngineSettings::force_views, true},
        SwitchCase{"unsigned_on", "SORBEL_ALLOW_UNSIGNED_EXTENSIONS", " On",
                   &EngineSettings::allow_unsigned_extensions, true},
        SwitchCase{"unsigned_not_utf8", "SORBEL_ALLOW_UNSIGNED_EXTENSIONS", "1\xFF",
                   &EngineSettings::allow_unsigned_extensions, false},
        SwitchCase{"export_secrets_nbsp_trimmed", "SORBEL_EXPORT_INCLUDE_SECRETS",
                   "\xC2\xA0yes\xC2\xA0", &EngineSettings::export_include_secrets, true}),
    [](const auto& i) { return std::string(i.param.name); });

// The no-break space separates words like a plain blank, and leading or doubled blanks give no
// empty words. One byte that is not UTF-8 empties the whole command, so "vault" is not kept on its
// own. The inner blocks end each ScopedEnv before the next one begins.
TEST(EngineSettingsRead, VaultCommandSplitsOnUnicodeSpaceAndRefusesBrokenText) {
  {
    ScopedEnv env("SORBEL_VAULT_COMMAND", " vault\xC2\xA0kv  get ");
    EXPECT_EQ(read_engine_settings().vault_command, (std::vector<std::string>{"vault", "kv", "get"}));
  }
  {
    ScopedEnv env("SORBEL_VAULT_COMMAND", "vault \xFF");
    EXPECT_TRUE(read_engine_settings().vault_command.empty());
  }
}

}  // namespace
}  // namespace sorbel
