// The command endpoint's dispatch: names match byte for byte, unknown names answer 404 with the
// name as sent, and an argument in a body that is not JSON counts as absent.

#include <string>

#include <gtest/gtest.h>

#include "tests/console/editor_bridge_support.h"

namespace sorbel::testing_bridge {
namespace {

class EditorBridgeDispatch : public EditorBridgeTest {};

TEST_F(EditorBridgeDispatch, PingAnswersPongWhateverTheBody) {
  for (std::string body : {"", "not json {", R"({"a":[1,2]})", "[[[[[[[[[["}) {
    ConsoleResponse answer = command("ping", body);
    EXPECT_EQ(answer.status, "200 OK") << body;
    EXPECT_EQ(answer.content_type, "application/json");
    EXPECT_EQ(answer.body, R"("pong")");
    EXPECT_TRUE(answer.headers.empty());
  }
}

TEST_F(EditorBridgeDispatch, NamesMatchExactly) {
  for (std::string name : {"Ping", "ping%20", "ping ", "PING", "pin", "connection_test"}) {
    ConsoleResponse answer = command(name, "", BridgeCaller::Admin);
    EXPECT_EQ(answer.status, "404 Not Found") << name;
    EXPECT_EQ(answer.body, R"({"error":"unknown command: )" + name + R"("})");
  }
}

TEST_F(EditorBridgeDispatch, DeeplyNestedBodyIsNoArgumentsRatherThanACrash) {
  std::string deep(200000, '[');
  EXPECT_EQ(command("ping", deep).body, R"("pong")");
}

}  // namespace
}  // namespace sorbel::testing_bridge
