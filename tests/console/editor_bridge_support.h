#pragma once
// A web-editor server's state in a temporary workspace, with signed-in operator and admin
// sessions, and a way to call the command bridge the way the editor does: a POST to
// /api/cmd/{name} through the router.

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "console/editor/router.h"
#include "console/identity/access.h"
#include "console/identity/credential_store.h"
#include "engine/orchestration/resource_pools.h"

namespace sorbel::testing_bridge {

enum class BridgeCaller { Operator, Admin };

class EditorBridgeTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "sorbel-bridge-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = std::filesystem::canonical(pattern);
    std::filesystem::create_directories(root_ / "ws");
    std::filesystem::create_directories(root_ / "dist");
    state_.workspace = root_ / "ws";
    state_.dist = root_ / "dist";
    state_.duckdb_program = std::filesystem::path(SORBEL_BIN_DIR) / "duckdb";
    state_.listen_host = "127.0.0.1";
    state_.pools = std::make_unique<PoolTable>(PoolCapacities{{"default", 4}, {"solo", 1}});
    state_.access = std::make_unique<ConsoleAccess>();
    state_.access->workspace = state_.workspace;
    auto store = open_console_store(state_.workspace);
    ASSERT_TRUE(store.has_value()) << store.error();
    state_.access->store.emplace(std::move(*store));
    ASSERT_TRUE(store_browser_session(*state_.access, {"bridge-operator-key", "operator-secret"}, "ann",
                                      ConsoleRole::Operator));
    ASSERT_TRUE(store_browser_session(*state_.access, {"bridge-admin-key", "admin-secret"}, "root", ConsoleRole::Admin));
  }
  void TearDown() override {
    state_.access.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // The raw answer of POST /api/cmd/{name}.
  ConsoleResponse command(std::string name, std::string body,
                          BridgeCaller caller = BridgeCaller::Operator) {
    ConsoleRequest r;
    r.method = "POST";
    r.path = "/api/cmd/" + name;
    r.body = std::move(body);
    r.host = "127.0.0.1:8080";
    r.content_type = "application/json";
    r.peer = "127.0.0.1:5000";
    r.cookie = caller == BridgeCaller::Admin ? "sorbel_console=bridge-admin-key"
                                             : "sorbel_console=bridge-operator-key";
    r.session_secret = caller == BridgeCaller::Admin ? "admin-secret" : "operator-secret";
    return route_web_request(r, state_);
  }

  // The answer's body parsed; fails the test when it is not JSON.
  static nlohmann::ordered_json body_of(const ConsoleResponse& answer) {
    auto parsed = nlohmann::ordered_json::parse(answer.body, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << answer.body;
    return parsed;
  }

  std::filesystem::path root_;
  WebEditorState state_;
};

}  // namespace sorbel::testing_bridge
