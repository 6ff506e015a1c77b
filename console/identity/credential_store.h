#pragma once
// The console's credential store: `<workspace>/.sorbel/console.db`, one SQLite database per
// workspace holding accounts (label, role, Argon2id hash of the token), API keys (SHA-256 of
// the key, role, expiry, last use, revocation mark) and browser sessions (SHA-256 of the
// session key, label, role, expiry). Every statement run against the file is in
// credential_store.cpp, each with bound parameters.
//
// A ConsoleStore is one connection. It may be used from several threads (SQLite serialises
// them), but callers that share one keep it behind their own lock so that a read and the write
// that follows it stay together. Other connections to the same file (the command line, account
// creation) meet it through SQLite's WAL journal and a 5-second busy timeout.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/identity/sqlite_bridge/sqlite_bridge.h"
#include "engine/records/forms/identity_forms.h"

namespace sorbel {

// A named account; the same record the legacy users file holds.
struct Account {
  std::string label;
  ConsoleRole role = ConsoleRole::Viewer;
  std::string token_hash;  // Argon2 PHC string
  bool operator==(const Account&) const = default;
};

struct ApiKeyInfo {
  std::string label;
  ConsoleRole role = ConsoleRole::Viewer;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> expires_at;
  std::optional<std::int64_t> last_used_at;
  bool revoked = false;
};

// What a request's Bearer key finds: its row's label, role, expiry and mark.
struct ApiKeyGrant {
  std::string label;
  ConsoleRole role = ConsoleRole::Viewer;
  std::optional<std::int64_t> expires_at;
  bool revoked = false;
};

// What a session cookie finds.
struct SessionGrant {
  std::string label;
  ConsoleRole role = ConsoleRole::Viewer;
  std::int64_t expires_at = 0;
};

// What became of the file a ConsoleStore opened.
enum class StoreFileState {
  Same,      // the file the store opened is still at its path
  Replaced,  // another file stands there (a restored backup, a store made anew)
  Gone,      // nothing stands there (the file was removed)
};

class ConsoleStore {
 public:
  ConsoleStore(ConsoleStore&&) noexcept = default;
  ConsoleStore& operator=(ConsoleStore&&) noexcept = default;
  ~ConsoleStore();

  // Whether the file at the store's path is still the one it opened (device and inode), by a
  // stat of the path: the open connection keeps reading a removed or replaced file, so its own
  // change counter never tells.
  StoreFileState file_state() const;

  // Runs one statement with `params` bound as ?1, ?2, ...; the rows it returns, or SQLite's
  // message. For the statements of credential_store.cpp.
  std::expected<std::vector<SqliteRow>, std::string> run(std::string_view sql,
                                                         std::vector<SqliteValue> params,
                                                         std::int64_t* changes = nullptr);

 private:
  friend std::expected<ConsoleStore, std::string> open_console_store(
      const std::filesystem::path& workspace);
  ConsoleStore(const SqliteBridge* bridge, void* db) : bridge_(bridge), db_(db, CloseDb{bridge}) {}

  const SqliteBridge* bridge_ = nullptr;
  std::filesystem::path path_;
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
  struct CloseDb {
    const SqliteBridge* bridge;
    void operator()(void* db) const { bridge->close(db); }
  };
  std::unique_ptr<void, CloseDb> db_{nullptr, CloseDb{nullptr}};
};

// <workspace>/.sorbel/console.db
std::filesystem::path console_db_path(const std::filesystem::path& workspace);

// Creates the folder, opens the file (created with mode 0600, never through a symbolic link;
// an existing file is narrowed to 0600 when we own it), sets journal_mode WAL and a 5000 ms
// busy timeout and runs the schema batch, on every open so that an older file gains what it
// lacks. Errors: "create {folder}: {why}", "open {path}: {why}", SQLite's message for the
// journal mode or busy timeout, "migrate: {why}".
std::expected<ConsoleStore, std::string> open_console_store(const std::filesystem::path& workspace);

// The role of a stored role column: exactly "admin" or "operator", anything else viewer.
ConsoleRole role_from_stored_text(std::string_view text);

// Accounts. `upsert_account` replaces a label's row whole (role, hash, created_at now) and
// deletes that label's browser sessions, so a replaced or re-keyed account is signed out
// everywhere. Error "add account: {}".
std::expected<void, std::string> upsert_account(ConsoleStore& store, std::string_view label,
                                                ConsoleRole role, std::string_view token_hash);
// Every account by label; SQLite's message on failure.
std::expected<std::vector<Account>, std::string> list_accounts(ConsoleStore& store);
// Removes a label's account and its sessions; how many accounts were removed (0 or 1).
// Error "remove account: {}".
std::expected<std::int64_t, std::string> delete_account(ConsoleStore& store, std::string_view label);

// API keys. `add_api_key` makes "sorbel_" + 43 random base64url characters, stores only its
// SHA-256 hex and returns the key. Errors "random: {}", "create api key: {}".
std::expected<std::string, std::string> add_api_key(ConsoleStore& store, std::string_view label,
                                                    ConsoleRole role,
                                                    std::optional<std::int64_t> expires_at);
// Every key ever issued, revoked and expired included, newest first.
std::expected<std::vector<ApiKeyInfo>, std::string> list_api_keys(ConsoleStore& store);
// Marks every not yet revoked key of `label` revoked; how many were marked. Error "revoke: {}".
std::expected<std::int64_t, std::string> revoke_api_key(ConsoleStore& store, std::string_view label);
// The key whose SHA-256 hex is `key_hash`, if any; SQLite's message on failure.
std::expected<std::optional<ApiKeyGrant>, std::string> find_api_key(ConsoleStore& store,
                                                                    std::string_view key_hash);
// Records a key's use at `now`.
std::expected<void, std::string> touch_api_key(ConsoleStore& store, std::string_view key_hash,
                                               std::int64_t now);
// Keys neither revoked nor expired at `now`.
std::expected<std::int64_t, std::string> count_live_api_keys(ConsoleStore& store, std::int64_t now);

// A number that changes whenever another connection (the `console` command, another server,
// account creation) has committed a change to the file since this connection last asked;
// SQLite's data_version. A connection's own writes leave it as it was.
std::expected<std::int64_t, std::string> store_change_stamp(ConsoleStore& store);

// Sessions, by the SHA-256 hex of their key. Errors are SQLite's messages.
std::expected<void, std::string> save_session_row(ConsoleStore& store, std::string_view key_hash,
                                                  std::string_view label, ConsoleRole role,
                                                  std::int64_t expires_at);
std::expected<std::optional<SessionGrant>, std::string> find_session(ConsoleStore& store,
                                                                     std::string_view key_hash);
std::expected<void, std::string> delete_session(ConsoleStore& store, std::string_view key_hash);
// Removes every session whose expiry is at or before `now`.
std::expected<void, std::string> purge_expired_sessions(ConsoleStore& store, std::int64_t now);

}  // namespace sorbel
