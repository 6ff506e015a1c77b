/*
 * Checks that a bridge loads into a callable table, that a repeated request yields the same table,
 * and that a failed load says why.
 */
#include "engine/base/bridge_module.h"

#include <gtest/gtest.h>

#include "tests/support/selftest_bridge/selftest_bridge.h"

namespace sorbel {
namespace {

TEST(BridgeModule, LoadsOnceAndCallsThroughTheTable) {
  auto first = bridge_table<SelftestBridge>("selftest");
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ((*first)->greet("bridge"), "hello bridge");
  auto second = bridge_table<SelftestBridge>("selftest");
  // Must stop here on failure, since the comparison below dereferences the result.
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*first, *second);
}

TEST(BridgeModule, MissingModuleNamesTheBridgeAndTheReason) {
  for (int attempt = 0; attempt < 2; ++attempt) {  // the failure is remembered, not retried
    auto missing = load_bridge("no-such");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), ErrorKind::Other);
    // The reason after the colon is left open; only this prefix and the module's file name are
    // checked.
    EXPECT_NE(missing.error().message().find("no-such support could not be loaded: "),
              std::string::npos)
        << missing.error().message();
    EXPECT_NE(missing.error().message().find("sorbel-no-such.so"), std::string::npos);
  }
}

}  // namespace
}  // namespace sorbel
