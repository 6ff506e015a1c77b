// `sorbel-runner console` as a user runs it: the usage, the refusals of its arguments, accounts
// and API keys through their whole life, the import of an older users file, and that the
// credential store's SQLite stays out of the runner's start.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

// Drives the console subcommands through the real runner, each test in its own temporary folder,
// and checks what is printed against what is stored. Calls within a test build on one another
// through the database under .sorbel, so the order of adds, lists and revocations matters. Stored
// rows are read back with the sqlite3 program rather than the runner, which lets the tests see
// hashes that no command prints. Exit code 2 marks refusals and failures, and 1 a revocation that
// found no live key.
const std::string kConsoleUsageText =
    "sorbel-runner console - console accounts and roles\n"
    "\n"
    "USAGE:\n"
    "    sorbel-runner console add-user <label> --role <viewer|operator|admin> [--workspace <dir>]\n"
    "    sorbel-runner console list [--workspace <dir>]\n"
    "    sorbel-runner console key-add <label> --role <role> [--expires-days <n>]\n"
    "    sorbel-runner console key-list [--workspace <dir>]\n"
    "    sorbel-runner console key-revoke <label> [--workspace <dir>]\n"
    "\n"
    "add-user prints a freshly generated token once. It is stored only as an\n"
    "Argon2 hash, so it cannot be recovered later; generate a new one instead.\n"
    "\n"
    "An API key is the same idea for a machine: it carries its own role, has no\n"
    "browser session, and can be given an expiry. It is shown once and stored only\n"
    "as a hash. key-list shows when each was last used, which is the question worth\n"
    "asking before revoking one. Revoking marks the key rather than deleting it, so\n"
    "one that turns up in a log afterwards can still be named.\n"
    "\n"
    "ROLES:\n"
    "    viewer     read the dashboard, runs and logs\n"
    "    operator   also run pipelines and change schedules\n"
    "    admin      also credentials, connections and the workspace itself\n";

// Puts "console" in front of the arguments and runs in cwd. Without --workspace the store is then
// ./.sorbel/console.db below cwd, which is why some messages show a relative path.
ProcResult console_cmd(const std::vector<std::string>& args, const fs::path& cwd) {
  std::vector<std::string> full{"console"};
  full.insert(full.end(), args.begin(), args.end());
  return run_runner(full, cwd);
}

// Returns the raw output of sqlite3, including the newline after each row, so a count of zero
// reads "0\n". A failing query marks the test as failed but still returns, so the caller's own
// comparison runs too.
std::string console_db_query(const fs::path& workspace, const std::string& sql) {
  auto r = run_program("/usr/bin/sqlite3", {(workspace / ".sorbel" / "console.db").string(), sql}, workspace);
  EXPECT_EQ(r.code, 0) << r.err;
  return r.out;
}

TEST(ConsoleCommand, UsageForHelpAnywhere) {
  TempDir dir;
  // Guards the expected text itself: an accidental change of its length stops the test before any
  // run is compared with it.
  ASSERT_EQ(kConsoleUsageText.size(), 1100u);
  // Help wins wherever it stands, before or after a subcommand and even behind a label, and
  // add-user then does not complain about its missing role.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {""}, {"-h"}, {"--help"}, {"--help", "list"}, {"list", "--help"},
        {"add-user", "ops", "--help"}}) {
    auto r = console_cmd(args, dir.path());
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, kConsoleUsageText);
    EXPECT_EQ(r.err, "");
  }
  // All the runs above share this folder, so finding it empty shows that none of them created a
  // store.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores. The message leaves out the "sorbel-runner: " prefix, which the test adds.
struct ConsoleRefusalCase {
  std::string name;
  std::vector<std::string> args;
  std::string message;
};

// Every case runs as a test of its own with a new folder, so the check for an empty folder
// concerns that case alone.
class ConsoleCommandRefusal : public testing::TestWithParam<ConsoleRefusalCase> {};

// Refused before the store is opened: exit 2, one line on standard error, nothing written.
TEST_P(ConsoleCommandRefusal, ExitsTwoAndTouchesNothing) {
  TempDir dir;
  auto r = console_cmd(GetParam().args, dir.path());
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "sorbel-runner: " + GetParam().message + "\n");
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// Some cases contain two mistakes to fix the order of the checks: "frobnicate --role boss" is
// refused for the role, so options are read before the command word, and a missing --expires-days
// value is reported before the missing role. The large numbers sit on either side of the signed
// 64-bit limit: 9223372036854775808 does not parse as a number, while 9223372036854775807 parses
// and then exceeds the maximum of 3650000 days.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConsoleCommandRefusal,
    testing::Values(
        ConsoleRefusalCase{"argument_error_before_unknown_word", {"frobnicate", "--role", "boss"},
                           "--role must be viewer, operator or admin (got boss)"},
        ConsoleRefusalCase{"role_is_case_sensitive", {"add-user", "ops", "--role", "Admin"},
                           "--role must be viewer, operator or admin (got Admin)"},
        ConsoleRefusalCase{"role_without_value", {"add-user", "ops", "--role"},
                           "--role must be viewer, operator or admin (got nothing)"},
        ConsoleRefusalCase{"workspace_without_value", {"list", "--workspace"}, "--workspace needs a value"},
        ConsoleRefusalCase{"days_without_value", {"key-add", "ci", "--expires-days"},
                           "--expires-days needs a value"},
        ConsoleRefusalCase{"days_negative", {"key-add", "ci", "--role", "viewer", "--expires-days", "-3"},
                           "--expires-days must be greater than zero"},
        ConsoleRefusalCase{"days_zero", {"key-add", "ci", "--role", "viewer", "--expires-days", "0"},
                           "--expires-days must be greater than zero"},
        ConsoleRefusalCase{"days_not_a_number", {"key-add", "ci", "--role", "viewer", "--expires-days", "3x"},
                           "--expires-days wants a number, got 3x"},
        ConsoleRefusalCase{"days_past_64_bits",
                           {"key-add", "ci", "--role", "viewer", "--expires-days", "9223372036854775808"},
                           "--expires-days wants a number, got 9223372036854775808"},
        // The expiry instant would overflow: refused rather than stored as a time long past.
        ConsoleRefusalCase{"days_overflowing_the_instant",
                           {"key-add", "ci", "--role", "viewer", "--expires-days", "9223372036854775807"},
                           "--expires-days must be at most 3650000"},
        ConsoleRefusalCase{"second_bare_argument", {"add-user", "ops", "extra", "--role", "admin"},
                           "unknown argument: extra"},
        ConsoleRefusalCase{"unknown_word", {"ADD-USER", "ops", "--role", "admin"},
                           "unknown console command: ADD-USER"},
        ConsoleRefusalCase{"add_user_without_label", {"add-user", "--role", "admin"},
                           "add-user needs a label, e.g. `console add-user ops`"},
        ConsoleRefusalCase{"add_user_empty_label", {"add-user", "", "--role", "admin"},
                           "add-user needs a label, e.g. `console add-user ops`"},
        ConsoleRefusalCase{"add_user_without_role", {"add-user", "ops"},
                           "add-user needs --role viewer|operator|admin"},
        ConsoleRefusalCase{"key_add_without_label", {"key-add", "--role", "viewer"},
                           "key-add needs a label, e.g. `key-add nightly-loader`"},
        ConsoleRefusalCase{"key_add_without_role", {"key-add", "ci", "--expires-days", "+7"},
                           "key-add needs --role viewer|operator|admin"},
        ConsoleRefusalCase{"key_revoke_without_label", {"key-revoke"}, "key-revoke needs a label"}),
    [](const auto& i) { return i.param.name; });

TEST(ConsoleCommand, AccountsAreShownOnceAndStoredOnlyAsHashes) {
  TempDir dir;
  // This folder does not exist yet, so the commands also have to cope with a workspace that nobody
  // has created.
  const fs::path ws = dir.path() / "ws";
  auto empty = console_cmd({"list", "--workspace", ws.string()}, dir.path());
  EXPECT_EQ(empty.code, 0) << empty.err;
  EXPECT_EQ(empty.out, "No console accounts in " + (ws / ".sorbel" / "console.db").string() + ".\n");

  // A label may start with a dash: "-ops" is taken as the name, not refused as an unknown option.
  auto first = console_cmd({"add-user", "-ops", "--role", "viewer", "--workspace", ws.string()}, dir.path());
  ASSERT_EQ(first.code, 0) << first.err;
  // The groups capture the token, the token again inside the header line, and the database path.
  // The checks below need the first two to be equal, so the header can be pasted as printed.
  const std::regex shape(
      "Added '-ops' as viewer\\.\n\nToken \\(shown once, not stored\\):\n  ([A-Za-z0-9_-]{43})\n\n"
      "Use it as a header:  Authorization: Bearer ([A-Za-z0-9_-]{43})\nAccounts: (.*)\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(first.out, m, shape)) << first.out;
  // Copied out because m is filled again by the second call, and the old token is still needed
  // afterwards.
  const std::string token = m[1];
  EXPECT_EQ(m[2], token);
  EXPECT_EQ(m[3], (ws / ".sorbel" / "console.db").string());

  // The same label again: a new token and the new role replace the old ones.
  auto second = console_cmd({"add-user", "-ops", "--workspace", ws.string(), "--role", "admin",
                             "--expires-days", "3"},
                            dir.path());
  ASSERT_EQ(second.code, 0) << second.err;
  // In this regex syntax a dot stops at a line end, so [^]* is used to accept the remaining lines.
  ASSERT_TRUE(std::regex_match(second.out, m, std::regex("Added '-ops' as admin\\.\n\nToken \\(shown once, not stored\\):\n  ([A-Za-z0-9_-]{43})\n[^]*")));
  EXPECT_NE(std::string(m[1]), token);

  auto list = console_cmd({"list", "--role", "viewer", "--workspace", ws.string()}, dir.path());
  EXPECT_EQ(list.code, 0) << list.err;
  // One line, not two, shows that the second add-user replaced the account. The --role viewer
  // given to list does not filter, since the admin is still shown.
  EXPECT_EQ(list.out, "-ops                     admin\n");
  const std::string stored = console_db_query(ws, "SELECT token_hash FROM accounts;");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // prefix fixes Argon2id with 19456 KiB of memory, two passes and one lane; changing the cost
  // settings means changing it here.
  EXPECT_EQ(stored.rfind("$argon2id$v=19$m=19456,t=2,p=1$", 0), 0u) << stored;
  // Neither the replaced token nor the current one may appear in the stored text.
  EXPECT_EQ(stored.find(token), std::string::npos);
  EXPECT_EQ(stored.find(std::string(m[1])), std::string::npos);
}

TEST(ConsoleCommand, KeysFromAddToRevocation) {
  TempDir dir;
  auto none = console_cmd({"key-revoke", "ci"}, dir.path());
  // Finding nothing to revoke gives 1 with the message on standard output, which a script can tell
  // apart from a refused command line with 2.
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.out, "No live API key called 'ci'.\n");
  EXPECT_EQ(none.err, "");
  auto no_keys = console_cmd({"key-list"}, dir.path());
  EXPECT_EQ(no_keys.out, "No API keys in ./.sorbel/console.db.\n");

  // A leading plus is accepted, and the output shows the plain number 7.
  auto expiring = console_cmd({"key-add", "ci", "--role", "viewer", "--expires-days", "+7"}, dir.path());
  ASSERT_EQ(expiring.code, 0) << expiring.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      expiring.out, m,
      std::regex("Added API key 'ci' as viewer\\.\nExpires in 7 day\\(s\\)\\.\n\nKey \\(shown once, not "
                 "stored\\):\n  (sorbel_[A-Za-z0-9_-]{43})\n\nUse it as a header:  Authorization: "
                 "Bearer (sorbel_[A-Za-z0-9_-]{43})\n")))
      << expiring.out;
  EXPECT_EQ(m[1], m[2]);
  const std::string key = m[1];
  auto lasting = console_cmd({"key-add", "a-machine-label-longer-than-24", "--role", "admin"}, dir.path());
  ASSERT_EQ(lasting.code, 0) << lasting.err;
  EXPECT_NE(lasting.out.find("No expiry. Revoke it when the machine is retired.\n\nKey (shown once"),
            std::string::npos)
      << lasting.out;
  // Unlike add-user, adding a key under a label already in use keeps the old key and creates a
  // second one.
  auto second_ci = console_cmd({"key-add", "ci", "--role", "operator"}, dir.path());
  ASSERT_EQ(second_ci.code, 0) << second_ci.err;

  auto listed = console_cmd({"key-list"}, dir.path());
  EXPECT_EQ(listed.code, 0);
  // The rows come in reverse order of creation. Labels are padded to 24 characters and a space;
  // the 30-character one is not cut but pushes its own columns to the right.
  EXPECT_EQ(listed.out,
            "ci                       operator  live     never used\n"
            "a-machine-label-longer-than-24 admin     live     never used\n"
            "ci                       viewer    live     never used\n");
  // Looks for the printed key itself in the hash column; a match would mean it was stored
  // unhashed.
  EXPECT_EQ(console_db_query(dir.path(), "SELECT count(*) FROM api_keys WHERE key_hash = '" + key + "';"), "0\n");
  // Seven days of 86400 seconds are 604800. Only the expiring key has the viewer role, so the
  // query yields a single row.
  EXPECT_EQ(console_db_query(dir.path(), "SELECT expires_at - created_at FROM api_keys WHERE role = 'viewer';"),
            "604800\n");

  auto revoked = console_cmd({"key-revoke", "ci"}, dir.path());
  EXPECT_EQ(revoked.code, 0);
  // Revocation goes by label, so both "ci" keys end at once, whatever their role or expiry.
  EXPECT_EQ(revoked.out, "Revoked 2 key(s) called 'ci'. It stops working immediately.\n");
  auto again = console_cmd({"key-revoke", "ci"}, dir.path());
  // Keys already revoked no longer count as live, so repeating the command finds nothing.
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.out, "No live API key called 'ci'.\n");
  listed = console_cmd({"key-list"}, dir.path());
  // Revoked keys keep their place in the list with a changed state, and the key with the other
  // label stays live.
  EXPECT_EQ(listed.out,
            "ci                       operator  revoked  never used\n"
            "a-machine-label-longer-than-24 admin     live     never used\n"
            "ci                       viewer    revoked  never used\n");
}

TEST(ConsoleCommand, ListImportsAnOlderUsersFileOrStopsOnABrokenOne) {
  TempDir dir;
  fs::create_directories(dir.path() / ".sorbel");
  write_text(dir.path() / ".sorbel" / "console-users.json",
             R"([{"label": "legacy", "role": "operator", "tokenHash": "$argon2id$v=19$m=256,t=2,p=1$c29tZXNhbHQ$nf65EOgLrQMR/uIPnA4rEsF5h7TKyQwu9U1bMCHGi/4"}])");
  auto list = console_cmd({"list"}, dir.path());
  EXPECT_EQ(list.code, 0) << list.err;
  EXPECT_EQ(list.out, "legacy                   operator\n");
  // After the import the file is found under a new name, and the account listed above came from
  // it.
  EXPECT_TRUE(fs::exists(dir.path() / ".sorbel" / "console-users.json.migrated"));

  TempDir broken;
  fs::create_directories(broken.path() / ".sorbel");
  // "root" is not one of the three roles, so the file is refused as a whole.
  write_text(broken.path() / ".sorbel" / "console-users.json", R"([{"label": "x", "role": "root", "tokenHash": ""}])");
  // The command line is valid in itself; it fails because the import runs before the new account
  // is added.
  auto refused = console_cmd({"add-user", "ops", "--role", "admin"}, broken.path());
  EXPECT_EQ(refused.code, 2);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err.rfind("sorbel-runner: parse ./.sorbel/console-users.json: ", 0), 0u) << refused.err;
  // Neither the account from the file nor "ops" was stored. The query succeeds only because the
  // database and its accounts table already exist when the import fails.
  EXPECT_EQ(console_db_query(broken.path(), "SELECT count(*) FROM accounts;"), "0\n");
}

TEST(ConsoleCommand, AStoreThatCannotBeMadeIsAnError) {
  TempDir dir;
  // A regular file of this name keeps the folder from being created, so even a command that only
  // lists keys cannot open its store.
  write_text(dir.path() / ".sorbel", "a file where the folder belongs");
  auto r = console_cmd({"key-list"}, dir.path());
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  // Only the prefix is compared; the reason after the last colon is left open.
  EXPECT_EQ(r.err.rfind("sorbel-runner: create ./.sorbel: ", 0), 0u) << r.err;
}

// SQLite and Argon2 are loaded by the commands that use them, not by every start.
TEST(ConsoleCommand, TheRunnerDoesNotLinkTheStoreLibraries) {
  // ldd lists the shared libraries the loader brings in at start, including indirect ones, but not
  // those opened later at run time. Linking either library into the runner, directly or through
  // another library, would make this test fail.
  TempDir dir;
  auto r = run_program("/usr/bin/ldd", {runner_bin().string()}, dir.path());
  // Without a successful ldd run, the missing names below would prove nothing.
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.find("libsqlite3"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("libargon2"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace sorbel::e2e
