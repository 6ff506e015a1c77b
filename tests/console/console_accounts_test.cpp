// Account creation and the import of the older console-users.json into the store.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "console/identity/accounts.h"
#include "console/identity/accounts_command.h"
#include "console/identity/argon2_phc.h"
#include "tests/e2e/e2e_support.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;
using e2e::TempDir;

// The library's own argon2id hash of "password" (see console_tokens_test.cpp).
constexpr std::string_view kLegacyHashOfPassword =
    "$argon2id$v=19$m=256,t=2,p=1$c29tZXNhbHQ$nf65EOgLrQMR/uIPnA4rEsF5h7TKyQwu9U1bMCHGi/4";

// Opens a handle of its own instead of using the caller's, so the result is what the workspace's
// store gives to a fresh reader. If the listing fails the result is an empty vector; the EXPECT
// has already failed the test by then, so an `.empty()` check cannot hide it.
std::vector<Account> stored_accounts(const fs::path& workspace) {
  auto store = open_console_store(workspace);
  EXPECT_TRUE(store.has_value());
  auto accounts = list_accounts(*store);
  EXPECT_TRUE(accounts.has_value());
  return accounts ? *accounts : std::vector<Account>{};
}

// The text goes in exactly as given, so a test can plant broken JSON as easily as a good list.
void write_legacy_users(const fs::path& workspace, const std::string& text) {
  fs::create_directories(workspace / ".sorbel");
  e2e::write_text(legacy_users_path(workspace), text);
}

// A missing legacy file is a success, not an error, and must leave no ".migrated" file that would
// suggest an import took place.
TEST(LegacyUsersImport, NoFileDoesNothing) {
  TempDir ws;
  auto store = open_console_store(ws.path());
  ASSERT_TRUE(store.has_value());
  ASSERT_TRUE(migrate_console_users(ws.path(), *store).has_value());
  EXPECT_TRUE(stored_accounts(ws.path()).empty());
  EXPECT_FALSE(fs::exists(ws.path() / ".sorbel" / "console-users.json.migrated"));
}

TEST(LegacyUsersImport, ImportsHashesUnchangedThenMovesTheFile) {
  TempDir ws;
  // The two entries use the two accepted shapes: an object with named fields, whose unknown "note"
  // is dropped, and an array read by position as label, role, hash. The hashes differ too,
  // argon2id with v=19 against argon2d with v=16, so the variant and version have to be read from
  // each string.
  write_legacy_users(ws.path(), std::string(R"([
    {"label": "zed", "role": "viewer", "tokenHash": ")") + std::string(kLegacyHashOfPassword) +
                                    R"(", "note": "ignored"},
    ["amy", "admin", "$argon2d$v=16$m=256,t=2,p=1$c29tZXNhbHQ$vUBIaP8AxS51Q8gzLmp3KlckiS1+Mo1c8lO7yOcms3E"]
  ])");
  auto store = open_console_store(ws.path());
  ASSERT_TRUE(store.has_value());
  auto imported = migrate_console_users(ws.path(), *store);
  ASSERT_TRUE(imported.has_value()) << imported.error();
  auto accounts = stored_accounts(ws.path());
  ASSERT_EQ(accounts.size(), 2u);
  // "zed" stands first in the file, yet "amy" is listed first: these indexes do not follow file
  // order.
  EXPECT_EQ(accounts[0].label, "amy");
  EXPECT_EQ(accounts[0].role, ConsoleRole::Admin);
  // Compares the whole Account, so a hash that was re-encoded or recomputed on import fails here
  // even if it still matched the password.
  EXPECT_EQ(accounts[1], (Account{"zed", ConsoleRole::Viewer, std::string(kLegacyHashOfPassword)}));
  // The old token keeps working against what was imported.
  EXPECT_TRUE(argon2_phc_matches("password", accounts[0].token_hash));
  EXPECT_TRUE(argon2_phc_matches("password", accounts[1].token_hash));
  // Both halves of the move count: with the old name gone, a later import finds no file and does
  // nothing.
  EXPECT_FALSE(fs::exists(legacy_users_path(ws.path())));
  EXPECT_TRUE(fs::exists(ws.path() / ".sorbel" / "console-users.json.migrated"));
}

TEST(LegacyUsersImport, AStoreWithAccountsLeavesTheFileUnread) {
  TempDir ws;
  auto store = open_console_store(ws.path());
  ASSERT_TRUE(store.has_value());
  // The account has to be stored before the import runs, because its presence is what makes the
  // import skip the file.
  ASSERT_TRUE(upsert_account(*store, "now", ConsoleRole::Admin, std::string(kLegacyHashOfPassword)).has_value());
  // Any attempt to parse this text would return an error, so the success below shows that the file
  // was not parsed.
  write_legacy_users(ws.path(), "this is not even JSON");
  ASSERT_TRUE(migrate_console_users(ws.path(), *store).has_value());
  EXPECT_EQ(e2e::read_text(legacy_users_path(ws.path())), "this is not even JSON");
  EXPECT_EQ(stored_accounts(ws.path()).size(), 1u);
}

// One refused file and the error it must give. `parse_error` picks how StoresNothing reads
// `message_after_path`.
struct LegacyRefusalCase {
  // Becomes the suffix of the test's name, so it must be unique and hold just letters, digits and
  // underscores, as GoogleTest requires.
  std::string_view name;
  // Owns its characters because some cases are joined from pieces at run time; a view of such a
  // temporary would dangle.
  std::string text;
  // For a parse error, a piece of text looked for in the message, where "" matches anything and
  // leaves the prefix check alone to decide. Otherwise, the label of the account whose hash is
  // refused.
  std::string_view message_after_path;  // what follows "parse <path>: " or the whole tail
  bool parse_error;
};

class LegacyUsersRefusal : public testing::TestWithParam<LegacyRefusalCase> {};

// A refused file stores nothing and stays where it is.
TEST_P(LegacyUsersRefusal, StoresNothing) {
  TempDir ws;
  write_legacy_users(ws.path(), GetParam().text);
  auto store = open_console_store(ws.path());
  ASSERT_TRUE(store.has_value());
  auto imported = migrate_console_users(ws.path(), *store);
  ASSERT_FALSE(imported.has_value());
  const std::string path = legacy_users_path(ws.path()).string();
  if (GetParam().parse_error) {
    // rfind with position 0 can match at the very start and nowhere else, so this is a "starts
    // with" test that does not scan the rest.
    EXPECT_EQ(imported.error().rfind("parse " + path + ": ", 0), 0u) << imported.error();
    EXPECT_NE(imported.error().find(GetParam().message_after_path), std::string::npos)
        << imported.error();
  } else {
    // This message is compared whole, so a change to its wording has to be made here too.
    EXPECT_EQ(imported.error(), fmt::format("account '{}' in {} has an unreadable tokenHash; "
                                            "expected an Argon2 PHC string",
                                            GetParam().message_after_path, path));
  }
  // Matters most for the "second_hash" cases: their first entry is good, so an import that stored
  // entries as it went would leave "first" behind.
  EXPECT_TRUE(stored_accounts(ws.path()).empty());
  EXPECT_TRUE(fs::exists(legacy_users_path(ws.path())));
}

// Has no surrounding brackets, so a test can use it as a whole list or put further entries after
// it.
const std::string kGoodLegacyEntry =
    R"({"label": "first", "role": "admin", "tokenHash": ")" + std::string(kLegacyHashOfPassword) + R"("})";

// "Admin" is refused because role names are matched by case, and the two-item array because three
// are needed. The last two cases are well-formed JSON with an unusable hash, one empty and one
// bare hex without the "$argon2" form, so they expect the tokenHash message and not a parse error.
INSTANTIATE_TEST_SUITE_P(
    Cases, LegacyUsersRefusal,
    testing::Values(
        LegacyRefusalCase{"capitalised_role",
                          R"([{"label": "a", "role": "Admin", "tokenHash": "x"}])", "Admin", true},
        LegacyRefusalCase{"missing_hash", R"([{"label": "a", "role": "admin"}])",
                          "missing field `tokenHash`", true},
        LegacyRefusalCase{"short_array_element", R"([["a", "admin"]])", "struct Account with 3 elements", true},
        LegacyRefusalCase{"not_an_array", R"({"label": "a"})", "", true},
        LegacyRefusalCase{"not_json", "[{", "", true},
        LegacyRefusalCase{"second_hash_empty",
                          "[" + kGoodLegacyEntry + R"(, {"label": "second", "role": "viewer", "tokenHash": ""}])",
                          "second", false},
        LegacyRefusalCase{"second_hash_plain_sha",
                          "[" + kGoodLegacyEntry + R"(, {"label": "ci", "role": "viewer", "tokenHash": "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}])",
                          "ci", false}),
    [](const auto& i) { return std::string(i.param.name); });

// The label is the key: adding "ops" twice leaves one account, with the second call's role and
// token, and the first token stops matching.
TEST(AddConsoleAccount, ASecondAddReplacesTokenAndRole) {
  TempDir ws;
  auto first = add_console_account(ws.path(), "ops", ConsoleRole::Viewer);
  auto second = add_console_account(ws.path(), "ops", ConsoleRole::Admin);
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(first->size(), 43u);
  EXPECT_NE(*first, *second);
  auto accounts = stored_accounts(ws.path());
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0].role, ConsoleRole::Admin);
  EXPECT_TRUE(argon2_phc_matches(*second, accounts[0].token_hash));
  EXPECT_FALSE(argon2_phc_matches(*first, accounts[0].token_hash));
  // The stored field must not contain the token itself, since the token is handed out in the clear
  // by the call's result.
  EXPECT_EQ(accounts[0].token_hash.find(*second), std::string::npos);
}

// The order inside add_console_account matters: a store that already has accounts leaves the
// legacy file unread, so storing "new" before importing would lose "first".
TEST(AddConsoleAccount, ImportsALegacyFileFirstAndStopsOnABadOne) {
  TempDir ws;
  write_legacy_users(ws.path(), "[" + kGoodLegacyEntry + "]");
  ASSERT_TRUE(add_console_account(ws.path(), "new", ConsoleRole::Operator).has_value());
  auto accounts = stored_accounts(ws.path());
  ASSERT_EQ(accounts.size(), 2u);
  EXPECT_EQ(accounts[0].label, "first");
  EXPECT_EQ(accounts[1].label, "new");

  TempDir bad;
  // Valid JSON whose entry lacks its fields, so the import fails. The add must then fail as well
  // and not store "new".
  write_legacy_users(bad.path(), "[{}]");
  auto refused = add_console_account(bad.path(), "new", ConsoleRole::Operator);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().rfind("parse ", 0), 0u) << refused.error();
  EXPECT_TRUE(stored_accounts(bad.path()).empty());
}

TEST(ConsoleListTexts, KeyStatusLastUseAndWideLabels) {
  const std::int64_t now = 10 * 86400;
  // Each row sits on an edge. The first is past its expiry and revoked, and shows "revoked". The
  // second expires exactly at `now`, which counts as expired, and was used 86399 seconds ago,
  // which rounds down to 0d. The third has one second left, so it is live, and 259200 / 86400
  // gives 3d.
  std::vector<ApiKeyInfo> keys = {
      {"revoked-and-expired", ConsoleRole::Admin, 1, std::int64_t{5}, std::nullopt, true},
      {"expires-now", ConsoleRole::Operator, 1, now, now - 86400 + 1, false},
      {"a-label-longer-than-twenty-four", ConsoleRole::Viewer, 1, now + 1, now - 3 * 86400, false},
  };
  // Labels are padded to 24 characters plus a space. The 31-character one is not cut; it pushes
  // its own row to the right.
  EXPECT_EQ(console_api_key_list_text(keys, now, "/w/.sorbel/console.db"),
            "revoked-and-expired      admin     revoked  never used\n"
            "expires-now              operator  expired  last used 0d ago\n"
            "a-label-longer-than-twenty-four viewer    live     last used 3d ago\n");
  EXPECT_EQ(console_api_key_list_text({}, now, "/w/.sorbel/console.db"),
            "No API keys in /w/.sorbel/console.db.\n");
  EXPECT_EQ(console_account_list_text({}, "/w/.sorbel/console.db"),
            "No console accounts in /w/.sorbel/console.db.\n");
  // The account's hash, "h" here, must not appear in the listing.
  EXPECT_EQ(console_account_list_text({{"ops", ConsoleRole::Operator, "h"}}, "/x"),
            "ops                      operator\n");
}

}  // namespace
}  // namespace sorbel
