#pragma once
// A canonical temporary workspace, the editor state that points at it and at the built duckdb,
// and a call of one bridge command with its arguments as the request body.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <gtest/gtest.h>
#include "console/editor/command_bridge.h"
#include "engine/base/json/value.h"

namespace sorbel::testing_support {

// Who an open-mode editor takes every caller for.
inline const ConsoleIdentity kEditorLocalAdmin{"local", ConsoleRole::Admin};

class EditorCommandWorkspace : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "sorbel-editor-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    state_.workspace = std::filesystem::canonical(pattern);
    state_.duckdb_program = std::filesystem::path(SORBEL_BIN_DIR) / "duckdb";
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(state_.workspace, ec);
  }

  static Json body(const ConsoleResponse& answer) { return Json::parse(answer.body); }

  // The command through the bridge, the arguments sent as the request body (none for null).
  ConsoleResponse call(std::string_view command, const Json& args = Json()) {
    return dispatch_editor_command(state_, kEditorLocalAdmin, command, args.is_null() ? "" : args.dump());
  }

  WebEditorState state_;
};

}  // namespace sorbel::testing_support
