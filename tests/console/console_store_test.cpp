// The credential store against its file: the schema and journal mode as the sqlite3 program
// sees them, the file's permissions, and each statement's effect.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "console/identity/argon2_phc.h"
#include "console/identity/credential_store.h"
#include "console/identity/tokens.h"
#include "tests/e2e/e2e_support.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;
using e2e::TempDir;

// Runs one statement through the sqlite3 program on the store's file; its standard output.
std::string console_db_cli(const fs::path& db, const std::string& sql) {
  // A separate process reads the file, so the checks see what other programs see and not the state
  // of the store's own connection. The output keeps its final newline, which the expected texts
  // include.
  auto r = e2e::run_program("/usr/bin/sqlite3", {db.string(), sql}, db.parent_path());
  EXPECT_EQ(r.code, 0) << r.err;
  return r.out;
}

unsigned console_file_mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask drops the file type bits and keeps the permissions, so the result compares directly
  // with an octal value such as 0600.
  return st.st_mode & 0777;
}

ConsoleStore open_test_store(const fs::path& workspace) {
  auto store = open_console_store(workspace);
  EXPECT_TRUE(store.has_value()) << (store ? "" : store.error());
  return std::move(*store);
}

// Two programs opening a new store at once (serve and a token command): the one that finds the
// file locked by the other waits for it, where it once failed at once with "database is locked"
// because it turned the journal to WAL before it set its wait.
TEST(ConsoleStoreFile, OpenWaitsForAnotherProgramHoldingTheFile) {
  TempDir ws;
  const fs::path db = console_db_path(ws.path());
  // SQLite creates a missing file but not a missing folder, and here the other program comes
  // first.
  fs::create_directories(db.parent_path());
  const fs::path ready = ws.path() / "locked";
  // The other program takes the exclusive lock first and creates the ready file after it, so once
  // the file is seen the lock is held. With isolation_level=None Python sends BEGIN and COMMIT as
  // written and opens no transaction of its own.
  std::thread holder([&] {
    auto r = e2e::run_program(
        "/usr/bin/python3",
        {"-c",
         "import sqlite3, sys, time\n"
         "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
         "c.execute('BEGIN EXCLUSIVE')\n"
         "open(sys.argv[2], 'w').close()\n"
         "time.sleep(0.8)\n"
         "c.execute('COMMIT')\n",
         db.string(), ready.string()},
        ws.path());
    EXPECT_EQ(r.code, 0) << r.err;
  });
  // Waits up to 500 times 10 ms, about 5 seconds, for the other program to start and take its
  // lock.
  for (int i = 0; i < 500 && !fs::exists(ready); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(ready));
  // The lock is held for 0.8 seconds after the ready file appears, so this call has to wait for it
  // to go.
  auto store = open_console_store(ws.path());
  // Joined before the result is asserted: a failed ASSERT returns at once, and destroying a thread
  // that is still joinable ends the whole process.
  holder.join();
  ASSERT_TRUE(store.has_value()) << store.error();
  EXPECT_TRUE(upsert_account(*store, "ops", ConsoleRole::Admin, "$argon2id$x").has_value());
  EXPECT_EQ(console_db_cli(db, "PRAGMA journal_mode;"), "wal\n");
}

TEST(ConsoleStoreFile, OpenCreatesSchemaInWalModeOwnerOnly) {
  TempDir ws;
  {
    // The inner scope keeps the store open while the -wal file is examined, as SQLite normally
    // removes that file when the last connection closes.
    auto store = open_test_store(ws.path());
    // A write makes sure there is a journal file to look at.
    ASSERT_TRUE(upsert_account(store, "ops", ConsoleRole::Admin, "$argon2id$x").has_value());
    const auto db = console_db_path(ws.path());
    EXPECT_EQ(db, ws.path() / ".sorbel" / "console.db");
    EXPECT_EQ(console_file_mode(db), 0600u);
    // SQLite gives the journal the database's permissions: it must not be readable by others.
    ASSERT_TRUE(fs::exists(db.string() + "-wal"));
    EXPECT_EQ(console_file_mode(db.string() + "-wal"), 0600u);
  }
  const auto db = console_db_path(ws.path());
  // WAL mode is stored in the database file, so a new connection reports it after the store has
  // closed.
  EXPECT_EQ(console_db_cli(db, "PRAGMA journal_mode;"), "wal\n");
  // The filter leaves out SQLite's own objects, such as the automatic indexes behind the TEXT
  // primary keys. Ordering by name puts sessions_expiry last, after the tables.
  const std::string objects =
      "SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name;";
  EXPECT_EQ(console_db_cli(db, objects),
            "table accounts\ntable api_keys\ntable sessions\nindex sessions_expiry\n");
  // notnull is quoted because it is also an SQL keyword, and a missing default prints as a dash.
  // The line revoked|INTEGER|1|0|0 thus reads: not null, default 0, not part of the key. The TEXT
  // primary keys show 0 for notnull because SQLite does not imply NOT NULL for them.
  const std::string columns =
      "SELECT name, type, \"notnull\", ifnull(dflt_value, '-'), pk FROM pragma_table_info('{}');";
  auto columns_of = [&](const std::string& table) {
    std::string sql = columns;
    sql.replace(sql.find("{}"), 2, table);
    return console_db_cli(db, sql);
  };
  EXPECT_EQ(columns_of("accounts"),
            "label|TEXT|0|-|1\nrole|TEXT|1|-|0\ntoken_hash|TEXT|1|-|0\ncreated_at|INTEGER|1|-|0\n");
  EXPECT_EQ(columns_of("sessions"),
            "key|TEXT|0|-|1\nlabel|TEXT|1|-|0\nrole|TEXT|1|-|0\nexpires_at|INTEGER|1|-|0\n");
  EXPECT_EQ(columns_of("api_keys"),
            "key_hash|TEXT|0|-|1\nlabel|TEXT|1|-|0\nrole|TEXT|1|-|0\ncreated_at|INTEGER|1|-|0\n"
            "expires_at|INTEGER|0|-|0\nlast_used_at|INTEGER|0|-|0\nrevoked|INTEGER|1|0|0\n");
  // SQLite keeps the text of the CREATE statement, so even a change of spacing in the schema shows
  // up here.
  EXPECT_EQ(console_db_cli(db, "SELECT sql FROM sqlite_master WHERE name = 'sessions_expiry';"),
            "CREATE INDEX sessions_expiry ON sessions(expires_at)\n");

  // A second open changes nothing and keeps the rows.
  auto again = open_test_store(ws.path());
  auto accounts = list_accounts(again);
  ASSERT_TRUE(accounts.has_value());
  ASSERT_EQ(accounts->size(), 1u);
  EXPECT_EQ(console_db_cli(db, objects),
            "table accounts\ntable api_keys\ntable sessions\nindex sessions_expiry\n");
}

TEST(ConsoleStoreFile, OlderFileGainsMissingTablesAndLoosePermissionsAreNarrowed) {
  TempDir ws;
  // The store has not been opened yet, so the folder must be made for the sqlite3 program to
  // create the file in.
  fs::create_directories(ws.path() / ".sorbel");
  const auto db = console_db_path(ws.path());
  console_db_cli(db, "CREATE TABLE accounts (label TEXT PRIMARY KEY, role TEXT NOT NULL, "
                 "token_hash TEXT NOT NULL, created_at INTEGER NOT NULL);"
                 "INSERT INTO accounts VALUES ('old', 'operator', 'h', 1);");
  // Set explicitly because the mode a new file gets depends on the umask of whoever runs the
  // tests.
  fs::permissions(db, fs::perms(0644));
  auto store = open_test_store(ws.path());
  EXPECT_EQ(console_file_mode(db), 0600u);
  // Two tables and one index make 3; the accounts table is left out because it was there before
  // the open.
  EXPECT_EQ(console_db_cli(db, "SELECT count(*) FROM sqlite_master WHERE name IN "
                           "('sessions', 'api_keys', 'sessions_expiry');"),
            "3\n");
  auto accounts = list_accounts(store);
  ASSERT_TRUE(accounts.has_value());
  EXPECT_EQ(*accounts, (std::vector<Account>{{"old", ConsoleRole::Operator, "h"}}));
}

TEST(ConsoleStoreFile, RefusesALinkInPlaceOfTheDatabase) {
  TempDir ws;
  fs::create_directories(ws.path() / ".sorbel");
  const auto elsewhere = ws.path() / "elsewhere.db";
  // The link's target does not exist, so an open that followed the link would create it, which the
  // last check would notice.
  fs::create_symlink(elsewhere, console_db_path(ws.path()));
  auto store = open_console_store(ws.path());
  ASSERT_FALSE(store.has_value());
  // rfind with position 0 can match just at the start, so this tests a prefix; the system's own
  // reason after it is not compared.
  EXPECT_EQ(store.error().rfind("open " + console_db_path(ws.path()).string() + ": ", 0), 0u)
      << store.error();
  EXPECT_FALSE(fs::exists(elsewhere));
}

TEST(ConsoleStoreFile, AFileInPlaceOfTheFolderNamesTheFolder) {
  TempDir ws;
  e2e::write_text(ws.path() / ".sorbel", "not a folder");
  auto store = open_console_store(ws.path());
  ASSERT_FALSE(store.has_value());
  // The message starts with create and the folder's path, not with open and the database path, so
  // the reader is sent to the entry that is in the way.
  EXPECT_EQ(store.error().rfind("create " + (ws.path() / ".sorbel").string() + ": ", 0), 0u)
      << store.error();
}

TEST(ConsoleStoreAccounts, ReplacingAnAccountSignsItsSessionsOut) {
  TempDir ws;
  auto store = open_test_store(ws.path());
  // zoe is added before amy, so the list below shows that accounts come back ordered by label and
  // not by insertion.
  ASSERT_TRUE(upsert_account(store, "zoe", ConsoleRole::Viewer, "h-zoe").has_value());
  ASSERT_TRUE(upsert_account(store, "amy", ConsoleRole::Operator, "h-amy-1").has_value());
  // The expiry lies 100 seconds ahead, so a session missing later was removed with its account and
  // did not just run out.
  ASSERT_TRUE(save_session_row(store, hash_token_hex("s-amy"), "amy", ConsoleRole::Operator, unix_now() + 100).has_value());
  ASSERT_TRUE(save_session_row(store, hash_token_hex("s-zoe"), "zoe", ConsoleRole::Viewer, unix_now() + 100).has_value());

  ASSERT_TRUE(upsert_account(store, "amy", ConsoleRole::Admin, "h-amy-2").has_value());
  auto accounts = list_accounts(store);
  ASSERT_TRUE(accounts.has_value());
  EXPECT_EQ(*accounts, (std::vector<Account>{{"amy", ConsoleRole::Admin, "h-amy-2"},
                                             {"zoe", ConsoleRole::Viewer, "h-zoe"}}));
  // The result has two layers: the outer one says whether the query worked, the inner one whether
  // a row was found. A signed-out session is therefore a success holding nothing, not an error.
  auto amy = find_session(store, hash_token_hex("s-amy"));
  ASSERT_TRUE(amy.has_value());
  EXPECT_FALSE(amy->has_value());
  auto zoe = find_session(store, hash_token_hex("s-zoe"));
  ASSERT_TRUE(zoe.has_value() && zoe->has_value());
  EXPECT_EQ((*zoe)->label, "zoe");

  auto removed = delete_account(store, "zoe");
  ASSERT_TRUE(removed.has_value());
  // The count of deleted accounts; zoe's session, removed along with the account, is not part of
  // it.
  EXPECT_EQ(*removed, 1);
  zoe = find_session(store, hash_token_hex("s-zoe"));
  ASSERT_TRUE(zoe.has_value());
  EXPECT_FALSE(zoe->has_value());
}

TEST(ConsoleStoreAccounts, StoredRoleTextsReadLeniently) {
  TempDir ws;
  auto store = open_test_store(ws.path());
  // The rows are written past the store's own functions, to get role texts that upsert_account
  // would not take from a ConsoleRole. The match is exact: ADMIN in capitals and admin with a
  // leading blank both read as Viewer instead of failing the list.
  console_db_cli(console_db_path(ws.path()),
             "INSERT INTO accounts VALUES ('a', 'ADMIN', 'h', 1), ('b', 'operator', 'h', 1), "
             "('c', 'admin', 'h', 1), ('d', ' admin', 'h', 1);");
  auto accounts = list_accounts(store);
  ASSERT_TRUE(accounts.has_value());
  ASSERT_EQ(accounts->size(), 4u);
  EXPECT_EQ((*accounts)[0].role, ConsoleRole::Viewer);
  EXPECT_EQ((*accounts)[1].role, ConsoleRole::Operator);
  EXPECT_EQ((*accounts)[2].role, ConsoleRole::Admin);
  EXPECT_EQ((*accounts)[3].role, ConsoleRole::Viewer);
}

TEST(ConsoleStoreKeys, KeysAreStoredHashedAndRevokedByLabel) {
  TempDir ws;
  auto store = open_test_store(ws.path());
  auto first = add_api_key(store, "ci", ConsoleRole::Operator, std::nullopt);
  // The same label again gives a second key and does not replace the first, so a label can stand
  // for several keys.
  auto second = add_api_key(store, "ci", ConsoleRole::Viewer, unix_now() + 3600);
  auto other = add_api_key(store, "loader", ConsoleRole::Admin, std::nullopt);
  ASSERT_TRUE(first && second && other);
  EXPECT_NE(*first, *second);
  for (const auto& key : {*first, *second}) {
    // The prefix sorbel_ has 7 characters, and 32 random bytes take 43 characters of unpadded
    // base64url, which makes 50.
    ASSERT_EQ(key.size(), 50u);
    EXPECT_EQ(key.substr(0, 7), "sorbel_");
    EXPECT_EQ(key.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 7),
              std::string::npos);
  }
  const auto db = console_db_path(ws.path());
  // Only the hash is on disk.
  EXPECT_EQ(console_db_cli(db, "SELECT key_hash FROM api_keys WHERE label = 'loader';"),
            hash_token_hex(*other) + "\n");
  EXPECT_EQ(console_db_cli(db, "SELECT count(*) FROM api_keys WHERE key_hash LIKE 'sorbel_%';"), "0\n");

  auto found = find_api_key(store, hash_token_hex(*first));
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ((*found)->label, "ci");
  EXPECT_EQ((*found)->role, ConsoleRole::Operator);
  EXPECT_FALSE((*found)->expires_at.has_value());
  EXPECT_FALSE((*found)->revoked);
  // A fixed time instead of the clock lets the list below be checked for the exact value.
  ASSERT_TRUE(touch_api_key(store, hash_token_hex(*first), 1234).has_value());

  auto keys = list_api_keys(store);
  ASSERT_TRUE(keys.has_value());
  ASSERT_EQ(keys->size(), 3u);
  // Newest first, also within one second.
  EXPECT_EQ((*keys)[0].label, "loader");
  EXPECT_EQ((*keys)[1].label, "ci");
  EXPECT_EQ((*keys)[1].role, ConsoleRole::Viewer);
  EXPECT_TRUE((*keys)[1].expires_at.has_value());
  EXPECT_FALSE((*keys)[1].last_used_at.has_value());
  // Index 2 is the first key made, the one that was touched; the other ci key at index 1 has no
  // last use, so the touch goes by hash and not by label.
  EXPECT_EQ((*keys)[2].last_used_at, std::optional<std::int64_t>(1234));
  EXPECT_FALSE((*keys)[2].expires_at.has_value());

  auto revoked = revoke_api_key(store, "ci");
  ASSERT_TRUE(revoked.has_value());
  EXPECT_EQ(*revoked, 2);
  revoked = revoke_api_key(store, "ci");
  ASSERT_TRUE(revoked.has_value());
  // Keys that are already revoked are not counted again, so 0 means that nothing changed.
  EXPECT_EQ(*revoked, 0);
  keys = list_api_keys(store);
  ASSERT_TRUE(keys.has_value());
  ASSERT_EQ(keys->size(), 3u);
  EXPECT_FALSE((*keys)[0].revoked);
  EXPECT_TRUE((*keys)[1].revoked && (*keys)[2].revoked);
  found = find_api_key(store, hash_token_hex(*first));
  ASSERT_TRUE(found.has_value() && found->has_value());
  // A revoked key is still found by its hash, so whoever looks one up must check the flag; a found
  // row alone does not mean the key is valid.
  EXPECT_TRUE((*found)->revoked);
}

TEST(ConsoleStoreKeys, LiveCountAndSessionPurgeEndAtTheExpirySecond) {
  TempDir ws;
  auto store = open_test_store(ws.path());
  // Time is passed in, so the boundary can be tested to the second without a clock.
  const std::int64_t now = 1'000'000;
  ASSERT_TRUE(add_api_key(store, "ends-now", ConsoleRole::Viewer, now).has_value());
  ASSERT_TRUE(add_api_key(store, "ends-later", ConsoleRole::Viewer, now + 1).has_value());
  ASSERT_TRUE(add_api_key(store, "never-ends", ConsoleRole::Viewer, std::nullopt).has_value());
  ASSERT_TRUE(add_api_key(store, "revoked", ConsoleRole::Viewer, std::nullopt).has_value());
  ASSERT_TRUE(revoke_api_key(store, "revoked").has_value());
  auto live = count_live_api_keys(store, now);
  ASSERT_TRUE(live.has_value());
  // ends-later and never-ends count. A key whose expiry equals now is already over, and a revoked
  // key is out even without an expiry.
  EXPECT_EQ(*live, 2);

  ASSERT_TRUE(save_session_row(store, "k-now", "a", ConsoleRole::Admin, now).has_value());
  ASSERT_TRUE(save_session_row(store, "k-later", "b", ConsoleRole::Operator, now + 1).has_value());
  // Removes sessions whose expiry is at or before now: k-now at 1,000,000 goes and k-later at
  // 1,000,001 stays.
  ASSERT_TRUE(purge_expired_sessions(store, now).has_value());
  auto gone = find_session(store, "k-now");
  auto kept = find_session(store, "k-later");
  ASSERT_TRUE(gone.has_value() && kept.has_value());
  EXPECT_FALSE(gone->has_value());
  ASSERT_TRUE(kept->has_value());
  EXPECT_EQ((*kept)->role, ConsoleRole::Operator);
  EXPECT_EQ((*kept)->expires_at, now + 1);
  ASSERT_TRUE(delete_session(store, "k-later").has_value());
  kept = find_session(store, "k-later");
  ASSERT_TRUE(kept.has_value());
  EXPECT_FALSE(kept->has_value());
}

}  // namespace
}  // namespace sorbel
