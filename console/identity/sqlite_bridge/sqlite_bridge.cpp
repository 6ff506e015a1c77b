/*
 * Implements the bridge's function table over the SQLite C API and exports it through one C
 * symbol. Handles cross the boundary as void pointers and are cast back to sqlite3 here. Failures
 * return null or false with a message copied into the caller's string, so no SQLite-owned memory
 * reaches the caller.
 */
#include "sqlite_bridge.h"

#include <sqlite3.h>

namespace sorbel {
namespace {

// An open that failed for lack of memory leaves no handle to ask, so the text then comes from the
// result code alone.
std::string sqlite_message_of(sqlite3* db, int rc) {
  if (db) return sqlite3_errmsg(db);
  return sqlite3_errstr(rc);
}

void* sqlite_open(const char* path, std::string* error) {
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX |
                    SQLITE_OPEN_NOFOLLOW;
  const int rc = sqlite3_open_v2(path, &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    *error = sqlite_message_of(db, rc);
    // SQLite usually hands back a handle even when opening fails; it must be closed, and only
    // after its message was read.
    sqlite3_close_v2(db);
    return nullptr;
  }
  sqlite3_extended_result_codes(db, 1);
  return db;
}

void sqlite_close(void* db) { sqlite3_close_v2(static_cast<sqlite3*>(db)); }

bool sqlite_exec(void* handle, const char* sql, std::string* error) {
  auto* db = static_cast<sqlite3*>(handle);
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return true;
  *error = message ? message : sqlite_message_of(db, rc);
  // The message was allocated by SQLite and needs its own free, which accepts null.
  sqlite3_free(message);
  return false;
}

bool sqlite_bind_all(sqlite3* db, sqlite3_stmt* stmt, const std::vector<SqliteValue>& params,
                     std::string* error) {
  for (std::size_t i = 0; i < params.size(); ++i) {
    // SQLite numbers parameters from 1, so params[0] binds to ?1.
    const int index = static_cast<int>(i + 1);
    const SqliteValue& v = params[i];
    int rc = SQLITE_OK;
    switch (v.kind) {
      case SqliteValue::Kind::Null: rc = sqlite3_bind_null(stmt, index); break;
      case SqliteValue::Kind::Integer: rc = sqlite3_bind_int64(stmt, index, v.integer); break;
      case SqliteValue::Kind::Text:
        // SQLITE_TRANSIENT makes SQLite copy the text, and the explicit size keeps embedded zero
        // bytes.
        rc = sqlite3_bind_text64(stmt, index, v.text.data(), v.text.size(), SQLITE_TRANSIENT,
                                 SQLITE_UTF8);
        break;
    }
    if (rc != SQLITE_OK) {
      *error = sqlite_message_of(db, rc);
      return false;
    }
  }
  return true;
}

SqliteValue sqlite_column_value(sqlite3_stmt* stmt, int column) {
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_NULL: return SqliteValue::null();
    case SQLITE_INTEGER: return SqliteValue::of(static_cast<std::int64_t>(sqlite3_column_int64(stmt, column)));
    default: {
      // Text is fetched before its size because the call may convert the value, and the byte count
      // must describe the converted form.
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
      const int size = sqlite3_column_bytes(stmt, column);
      return SqliteValue::of(text ? std::string(text, static_cast<std::size_t>(size)) : std::string());
    }
  }
}

bool sqlite_run(void* handle, const char* sql, const std::vector<SqliteValue>* params,
                std::vector<SqliteRow>* rows, std::int64_t* changes, std::string* error) {
  auto* db = static_cast<sqlite3*>(handle);
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    *error = sqlite_message_of(db, rc);
    sqlite3_finalize(stmt);
    return false;
  }
  if (params && !sqlite_bind_all(db, stmt, *params, error)) {
    sqlite3_finalize(stmt);
    return false;
  }
  const int columns = sqlite3_column_count(stmt);
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    // Stepping goes on even when no rows are wanted, since a statement takes full effect only once
    // it reaches SQLITE_DONE. Rows appended before a later failure stay in `rows`, so use them
    // only when the result is true.
    if (!rows) continue;
    SqliteRow row;
    row.reserve(static_cast<std::size_t>(columns));
    for (int c = 0; c < columns; ++c) row.push_back(sqlite_column_value(stmt, c));
    rows->push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) {
    *error = sqlite_message_of(db, rc);
    sqlite3_finalize(stmt);
    return false;
  }
  // SQLite leaves this count untouched by a SELECT, so it means something only after an INSERT,
  // UPDATE or DELETE.
  if (changes) *changes = sqlite3_changes64(db);
  sqlite3_finalize(stmt);
  return true;
}

bool sqlite_busy_timeout(void* handle, int milliseconds, std::string* error) {
  auto* db = static_cast<sqlite3*>(handle);
  const int rc = sqlite3_busy_timeout(db, milliseconds);
  if (rc == SQLITE_OK) return true;
  *error = sqlite_message_of(db, rc);
  return false;
}

}  // namespace
}  // namespace sorbel

// C linkage keeps the symbol name unmangled for lookup by name. The initializers must follow the
// field order of SqliteBridge, and the table stays valid while the library is loaded.
extern "C" __attribute__((visibility("default"))) const void* sorbel_bridge_sqlite() {
  static const sorbel::SqliteBridge table{&sorbel::sqlite_open, &sorbel::sqlite_close,
                                          &sorbel::sqlite_exec, &sorbel::sqlite_run,
                                          &sorbel::sqlite_busy_timeout};
  return &table;
}
