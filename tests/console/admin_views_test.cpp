// The administrators' account and key listings: order, key states against the clock, and no
// hash in either answer.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "console/identity/tokens.h"
#include "console/views/admin.h"
#include "tests/e2e/e2e_support.h"

namespace sorbel {
namespace {

using e2e::TempDir;

// The test seeds a workspace with two accounts and three API keys, loads console access from that
// folder, signs in once with the unexpired key, and compares both listings with the expected JSON.
// A fixed clock decides the key states and the last use time. One ready-made hash serves both
// accounts, since nobody signs in with a password here.
constexpr std::string_view kAdminViewsHash =
    "$argon2id$v=19$m=256,t=2,p=1$c29tZXNhbHQ$nf65EOgLrQMR/uIPnA4rEsF5h7TKyQwu9U1bMCHGi/4";

TEST(AdminViews, ListAccountsAndKeysWithoutSecrets) {
  TempDir ws;
  constexpr std::int64_t kNow = 2'000'000'000;
  std::string live_key;
  {
    // The store lives only in this block, so it is gone before access is prepared from the same
    // folder; live_key is declared outside because it is needed later.
    auto store = open_console_store(ws.path());
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE(upsert_account(*store, "zed", ConsoleRole::Viewer, kAdminViewsHash).has_value());
    ASSERT_TRUE(upsert_account(*store, "amy", ConsoleRole::Admin, kAdminViewsHash).has_value());
    // This key is past its expiry and also revoked below; the listing must call it "revoked", not
    // "expired".
    ASSERT_TRUE(add_api_key(*store, "gone", ConsoleRole::Operator, kNow - 10).has_value());
    ASSERT_TRUE(revoke_api_key(*store, "gone").has_value());
    // Expiry equal to the current time pins the boundary: the key already counts as expired at
    // that second.
    ASSERT_TRUE(add_api_key(*store, "late", ConsoleRole::Viewer, kNow).has_value());
    live_key = *add_api_key(*store, "ci", ConsoleRole::Operator, std::nullopt);
  }
  auto access = prepare_console_access(ws.path(), "127.0.0.1", std::nullopt);
  ASSERT_TRUE(access.has_value());
  ConsoleServerState state;
  state.workspace = ws.path();
  state.access = std::move(*access);
  // Must be set before the sign-in, which stamps the key's last use from this clock.
  state.access->now = [] { return kNow; };
  ASSERT_TRUE(authenticate_request(*state.access, {"Bearer " + live_key, std::nullopt, std::nullopt}).has_value());

  ConsoleRequest request;
  ConsoleResponse users = admin_users_view(request, state);
  EXPECT_EQ(users.status, "200 OK");
  EXPECT_EQ(users.body, R"({"users":[{"label":"amy","role":"admin"},{"label":"zed","role":"viewer"}]})");

  ConsoleResponse keys = admin_keys_view(request, state);
  EXPECT_EQ(keys.status, "200 OK");
  const std::string created = R"("createdAt":\d+)";
  // Keys come out live, expired, revoked, which is neither the order they were added in nor
  // alphabetical. Only createdAt is matched loosely, as any digits; "ci" alone has a lastUsedAt,
  // from the sign-in above.
  EXPECT_TRUE(std::regex_match(
      keys.body,
      std::regex(R"re(\{"keys":\[)re"
                 R"re(\{"label":"ci","role":"operator","state":"live",)re" + created +
                 R"re(,"expiresAt":null,"lastUsedAt":2000000000\},)re"
                 R"re(\{"label":"late","role":"viewer","state":"expired",)re" + created +
                 R"re(,"expiresAt":2000000000,"lastUsedAt":null\},)re"
                 R"re(\{"label":"gone","role":"operator","state":"revoked",)re" + created +
                 R"re(,"expiresAt":1999999990,"lastUsedAt":null\}\]\})re")))
      << keys.body;
  EXPECT_EQ(keys.body.find(hash_token_hex(live_key)), std::string::npos);
  EXPECT_EQ(users.body.find("argon2"), std::string::npos);
}

}  // namespace
}  // namespace sorbel
