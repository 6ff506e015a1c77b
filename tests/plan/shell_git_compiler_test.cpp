// The settings the node compiler fills for src.git, code.shell and ext.* nodes.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/plan/compilers/code/plugin_compiler.h"
#include "engine/plan/compilers/code/shell_git_compiler.h"

namespace sorbel {
namespace {

// Checks tables of node properties, written as JSON text, against the settings object or the
// refusal message each compiler function returns. A row with settings expects success and the
// whole object, so an extra or missing key fails too; a row without expects an error. The plugin
// function returns its object directly, so it is compared without a table.
struct SettingsCase {
  const char* name;
  const char* props;
  const char* settings;  // null: refused with `error`
  // A row whose settings are null must fill this, since the refusal branch compares the message
  // with it.
  const char* error;
};

TEST(ShellGitCompiler, ShellSettings) {
  // A text code wins even when empty, so "" with command "ls" is refused, while the number 5 falls
  // back to "ls". Timeouts of 0 and -3 both become null, as does an empty shell.
  const SettingsCase cases[] = {
      {"code", R"({"code":"echo hi","timeoutMs":500,"shell":"bash","workingDir":"/tmp"})",
       R"({"node_id":"n","command":"echo hi","shell":"bash","working_dir":"/tmp","timeout_ms":500})", nullptr},
      {"command_when_no_code", R"({"command":"ls","timeoutMs":0,"shell":""})",
       R"({"node_id":"n","command":"ls","shell":null,"working_dir":null,"timeout_ms":null})", nullptr},
      {"code_not_text", R"({"code":5,"command":"ls","timeoutMs":-3})",
       R"({"node_id":"n","command":"ls","shell":null,"working_dir":null,"timeout_ms":null})", nullptr},
      {"empty_code_not_replaced", R"({"code":"","command":"ls"})", nullptr, "code.shell: command required"},
      {"nothing", R"({})", nullptr, "code.shell: command required"},
  };
  for (const SettingsCase& c : cases) {
    auto r = shell_step_settings("code.shell", "n", Json::parse(c.props));
    if (c.settings) {
      // Stops the test before the next line dereferences a failed result; later rows then don't
      // run.
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(*r, Json::parse(c.settings)) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind(), ErrorKind::Config);
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
}

TEST(ShellGitCompiler, GitSettings) {
  // An empty mode becomes "log", but the unknown "blame" passes through unchanged. A maxRows of 0
  // or -5 gives 1000, and an empty pathFilter gives null.
  const SettingsCase cases[] = {
      {"defaults", R"({"repo":"/r"})",
       R"({"node_id":"n","repo":"/r","mode":"log","revision":"HEAD","path_filter":null,"max_rows":1000})", nullptr},
      {"carried", R"({"repo":"/r","mode":"files","revision":"release-1","pathFilter":"src/","maxRows":2})",
       R"({"node_id":"n","repo":"/r","mode":"files","revision":"release-1","path_filter":"src/","max_rows":2})", nullptr},
      {"unknown_mode_kept", R"({"repo":"/r","mode":"blame","maxRows":0,"pathFilter":""})",
       R"({"node_id":"n","repo":"/r","mode":"blame","revision":"HEAD","path_filter":null,"max_rows":1000})", nullptr},
      {"empty_mode", R"({"repo":"/r","mode":"","maxRows":-5})",
       R"({"node_id":"n","repo":"/r","mode":"log","revision":"HEAD","path_filter":null,"max_rows":1000})", nullptr},
      {"no_repo", R"({"repo":""})", nullptr, "src.git: repo required (path to local clone)"},
  };
  for (const SettingsCase& c : cases) {
    auto r = git_source_settings("src.git", "n", Json::parse(c.props));
    if (c.settings) {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(*r, Json::parse(c.settings)) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
}

TEST(ShellGitCompiler, PluginSettingsCarryTheWholeProperties) {
  // Without an upstream the key stays, holding null, and null properties are not turned into an
  // empty object.
  EXPECT_EQ(plugin_step_settings("ext.a", "n", std::nullopt, Json(nullptr)),
            Json::parse(R"({"node_id":"n","component_id":"ext.a","upstream":null,"properties":null})"));
  EXPECT_EQ(plugin_step_settings("ext.a", "n", "up", Json::parse(R"({"x":[1]})")),
            Json::parse(R"({"node_id":"n","component_id":"ext.a","upstream":"up","properties":{"x":[1]}})"));
}

}  // namespace
}  // namespace sorbel
