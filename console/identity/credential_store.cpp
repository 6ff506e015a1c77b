#include "console/identity/credential_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "console/identity/tokens.h"
#include "engine/base/bridge_module.h"
#include "engine/error.h"

namespace sorbel {
namespace {

constexpr int kStoreBusyTimeoutMs = 5000;
constexpr std::string_view kApiKeyPrefix = "sorbel_";

constexpr const char* kConsoleSchema =
    "CREATE TABLE IF NOT EXISTS accounts (\n"
    "  label TEXT PRIMARY KEY,\n"
    "  role TEXT NOT NULL,\n"
    "  token_hash TEXT NOT NULL,\n"
    "  created_at INTEGER NOT NULL\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS sessions (\n"
    "  key TEXT PRIMARY KEY,\n"
    "  label TEXT NOT NULL,\n"
    "  role TEXT NOT NULL,\n"
    "  expires_at INTEGER NOT NULL\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS sessions_expiry ON sessions(expires_at);\n"
    "CREATE TABLE IF NOT EXISTS api_keys (\n"
    "  key_hash TEXT PRIMARY KEY,\n"
    "  label TEXT NOT NULL,\n"
    "  role TEXT NOT NULL,\n"
    "  created_at INTEGER NOT NULL,\n"
    "  expires_at INTEGER,\n"
    "  last_used_at INTEGER,\n"
    "  revoked INTEGER NOT NULL DEFAULT 0\n"
    ");\n";

SqliteValue store_text(std::string_view text) { return SqliteValue::of(std::string(text)); }
SqliteValue store_role(ConsoleRole role) { return SqliteValue::of(std::string(console_role_name(role))); }

std::optional<std::int64_t> store_optional_int(const SqliteValue& v) {
  if (v.kind == SqliteValue::Kind::Null) return std::nullopt;
  return v.integer;
}

// Column counts are fixed by each SELECT; a short row means the file is not ours.
std::expected<void, std::string> store_require_columns(const SqliteRow& row, std::size_t n) {
  if (row.size() < n) return std::unexpected(fmt::format("expected {} columns, got {}", n, row.size()));
  return {};
}

Account read_account_row(const SqliteRow& row) {
  return Account{row[0].text, role_from_stored_text(row[1].text), row[2].text};
}

ApiKeyInfo read_api_key_row(const SqliteRow& row) {
  ApiKeyInfo info;
  info.label = row[0].text;
  info.role = role_from_stored_text(row[1].text);
  info.created_at = row[2].integer;
  info.expires_at = store_optional_int(row[3]);
  info.last_used_at = store_optional_int(row[4]);
  info.revoked = row[5].integer != 0;
  return info;
}

// The file is created owner-only before SQLite sees it: it holds token hashes, and SQLite gives
// its -wal and -shm files the database file's permissions.
std::expected<void, std::string> create_private_db_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(fmt::format("open {}: {}", path.string(), std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
    (void)::fchmod(fd, 0600);
  ::close(fd);
  return {};
}

}  // namespace

ConsoleStore::~ConsoleStore() = default;

StoreFileState ConsoleStore::file_state() const {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR ? StoreFileState::Gone
                                                                                   : StoreFileState::Replaced;
  if (static_cast<std::uint64_t>(st.st_dev) != device_ || static_cast<std::uint64_t>(st.st_ino) != inode_)
    return StoreFileState::Replaced;
  return StoreFileState::Same;
}

std::expected<std::vector<SqliteRow>, std::string> ConsoleStore::run(std::string_view sql,
                                                                    std::vector<SqliteValue> params,
                                                                    std::int64_t* changes) {
  std::vector<SqliteRow> rows;
  std::string error;
  const std::string text(sql);
  if (!bridge_->run(db_.get(), text.c_str(), &params, &rows, changes, &error))
    return std::unexpected(std::move(error));
  return rows;
}

std::filesystem::path console_db_path(const std::filesystem::path& workspace) {
  return workspace / ".sorbel" / "console.db";
}

std::expected<ConsoleStore, std::string> open_console_store(const std::filesystem::path& workspace) {
  const auto path = console_db_path(workspace);
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(fmt::format("create {}: {}", path.parent_path().string(), ec.message()));
  }
  const std::string path_text = path.string();
  if (path_text.find('\0') != std::string::npos)
    return std::unexpected(fmt::format("open {}: the path holds a NUL character", path_text));
  auto bridge = bridge_table<SqliteBridge>("sqlite");
  if (!bridge) return std::unexpected(fmt::format("open {}: {}", path_text, bridge.error().message()));
  TRY(create_private_db_file(path));
  std::string error;
  void* db = (*bridge)->open(path_text.c_str(), &error);
  if (!db) return std::unexpected(fmt::format("open {}: {}", path_text, error));
  ConsoleStore store(*bridge, db);
  // The file as it stands once SQLite holds it: a later file at this path is another store.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(fmt::format("open {}: {}", path_text, std::strerror(errno)));
  store.path_ = path;
  store.device_ = static_cast<std::uint64_t>(st.st_dev);
  store.inode_ = static_cast<std::uint64_t>(st.st_ino);
  // The wait comes first: turning the journal to WAL takes the file's lock, which another
  // process opening the store at the same moment may hold for a few milliseconds.
  if (!(*bridge)->busy_timeout(db, kStoreBusyTimeoutMs, &error)) return std::unexpected(error);
  TRY(store.run("PRAGMA journal_mode=WAL", {}));
  if (!(*bridge)->exec(db, kConsoleSchema, &error))
    return std::unexpected(fmt::format("migrate: {}", error));
  return store;
}

ConsoleRole role_from_stored_text(std::string_view text) {
  if (text == "admin") return ConsoleRole::Admin;
  if (text == "operator") return ConsoleRole::Operator;
  return ConsoleRole::Viewer;
}

std::expected<void, std::string> upsert_account(ConsoleStore& store, std::string_view label,
                                                ConsoleRole role, std::string_view token_hash) {
  // Sessions first: should the replacement fail after them, the label is signed out rather
  // than left signed in with credentials its owner meant to replace.
  if (auto gone = store.run("DELETE FROM sessions WHERE label = ?1", {store_text(label)}); !gone)
    return std::unexpected(fmt::format("add account: {}", gone.error()));
  auto written = store.run(
      "INSERT OR REPLACE INTO accounts (label, role, token_hash, created_at)\n"
      "  VALUES (?1, ?2, ?3, ?4)",
      {store_text(label), store_role(role), store_text(token_hash), SqliteValue::of(unix_now())});
  if (!written) return std::unexpected(fmt::format("add account: {}", written.error()));
  return {};
}

std::expected<std::vector<Account>, std::string> list_accounts(ConsoleStore& store) {
  TRY_ASSIGN(auto rows, store.run("SELECT label, role, token_hash FROM accounts ORDER BY label", {}));
  std::vector<Account> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    TRY(store_require_columns(row, 3));
    out.push_back(read_account_row(row));
  }
  return out;
}

std::expected<std::int64_t, std::string> delete_account(ConsoleStore& store, std::string_view label) {
  std::int64_t changed = 0;
  auto removed = store.run("DELETE FROM accounts WHERE label = ?1", {store_text(label)}, &changed);
  if (!removed) return std::unexpected(fmt::format("remove account: {}", removed.error()));
  if (auto gone = store.run("DELETE FROM sessions WHERE label = ?1", {store_text(label)}); !gone)
    return std::unexpected(fmt::format("remove account: {}", gone.error()));
  return changed;
}

std::expected<std::string, std::string> add_api_key(ConsoleStore& store, std::string_view label,
                                                    ConsoleRole role,
                                                    std::optional<std::int64_t> expires_at) {
  auto secret = random_console_secret();
  if (!secret) return std::unexpected(fmt::format("random: {}", secret.error()));
  std::string key = std::string(kApiKeyPrefix) + *secret;
  auto written = store.run(
      "INSERT INTO api_keys (key_hash, label, role, created_at, expires_at, revoked)\n"
      "  VALUES (?1, ?2, ?3, ?4, ?5, 0)",
      {store_text(hash_token_hex(key)), store_text(label), store_role(role),
       SqliteValue::of(unix_now()), expires_at ? SqliteValue::of(*expires_at) : SqliteValue::null()});
  if (!written) return std::unexpected(fmt::format("create api key: {}", written.error()));
  return key;
}

std::expected<std::vector<ApiKeyInfo>, std::string> list_api_keys(ConsoleStore& store) {
  // rowid breaks ties between keys made within one second, so "newest first" holds for them too.
  TRY_ASSIGN(auto rows, store.run("SELECT label, role, created_at, expires_at, last_used_at, revoked\n"
                                  "  FROM api_keys ORDER BY created_at DESC, rowid DESC",
                                  {}));
  std::vector<ApiKeyInfo> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    TRY(store_require_columns(row, 6));
    out.push_back(read_api_key_row(row));
  }
  return out;
}

std::expected<std::int64_t, std::string> revoke_api_key(ConsoleStore& store, std::string_view label) {
  std::int64_t changed = 0;
  auto done = store.run("UPDATE api_keys SET revoked = 1 WHERE label = ?1 AND revoked = 0",
                        {store_text(label)}, &changed);
  if (!done) return std::unexpected(fmt::format("revoke: {}", done.error()));
  return changed;
}

std::expected<std::optional<ApiKeyGrant>, std::string> find_api_key(ConsoleStore& store,
                                                                    std::string_view key_hash) {
  TRY_ASSIGN(auto rows, store.run("SELECT label, role, expires_at, revoked FROM api_keys WHERE key_hash = ?1",
                                  {store_text(key_hash)}));
  if (rows.empty()) return std::optional<ApiKeyGrant>();
  TRY(store_require_columns(rows[0], 4));
  const auto& row = rows[0];
  return std::optional<ApiKeyGrant>(ApiKeyGrant{row[0].text, role_from_stored_text(row[1].text),
                                                store_optional_int(row[2]), row[3].integer != 0});
}

std::expected<void, std::string> touch_api_key(ConsoleStore& store, std::string_view key_hash,
                                               std::int64_t now) {
  TRY(store.run("UPDATE api_keys SET last_used_at = ?1 WHERE key_hash = ?2",
                {SqliteValue::of(now), store_text(key_hash)}));
  return {};
}

std::expected<std::int64_t, std::string> count_live_api_keys(ConsoleStore& store, std::int64_t now) {
  TRY_ASSIGN(auto rows, store.run("SELECT count(*) FROM api_keys\n"
                                  "  WHERE revoked = 0 AND (expires_at IS NULL OR expires_at > ?1)",
                                  {SqliteValue::of(now)}));
  if (rows.empty() || rows[0].empty()) return std::int64_t{0};
  return rows[0][0].integer;
}

std::expected<std::int64_t, std::string> store_change_stamp(ConsoleStore& store) {
  TRY_ASSIGN(auto rows, store.run("PRAGMA data_version", {}));
  if (rows.empty() || rows[0].empty()) return std::unexpected("data_version: no answer");
  return rows[0][0].integer;
}

std::expected<void, std::string> save_session_row(ConsoleStore& store, std::string_view key_hash,
                                                  std::string_view label, ConsoleRole role,
                                                  std::int64_t expires_at) {
  TRY(store.run("INSERT OR REPLACE INTO sessions (key, label, role, expires_at)\n"
                "  VALUES (?1, ?2, ?3, ?4)",
                {store_text(key_hash), store_text(label), store_role(role), SqliteValue::of(expires_at)}));
  return {};
}

std::expected<std::optional<SessionGrant>, std::string> find_session(ConsoleStore& store,
                                                                     std::string_view key_hash) {
  TRY_ASSIGN(auto rows, store.run("SELECT label, role, expires_at FROM sessions WHERE key = ?1",
                                  {store_text(key_hash)}));
  if (rows.empty()) return std::optional<SessionGrant>();
  TRY(store_require_columns(rows[0], 3));
  const auto& row = rows[0];
  return std::optional<SessionGrant>(
      SessionGrant{row[0].text, role_from_stored_text(row[1].text), row[2].integer});
}

std::expected<void, std::string> delete_session(ConsoleStore& store, std::string_view key_hash) {
  TRY(store.run("DELETE FROM sessions WHERE key = ?1", {store_text(key_hash)}));
  return {};
}

std::expected<void, std::string> purge_expired_sessions(ConsoleStore& store, std::int64_t now) {
  TRY(store.run("DELETE FROM sessions WHERE expires_at <= ?1", {SqliteValue::of(now)}));
  return {};
}

}  // namespace sorbel
