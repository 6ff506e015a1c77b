#pragma once
// The SQLite rows bridge (libsqlite3): database files for the database layer's SQLite stages, loaded
// on their first open. Plain standard types only; no SQLite or engine type. A database is used by
// one thread at a time and released by `close`, a statement by `finalize`, which the caller calls
// on every path (statements before their database).

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace sorbel {

struct SqliteDatabase;
struct SqliteStatement;

// The storage classes of a value, as SQLite numbers them.
inline constexpr int kSqliteInteger = 1;
inline constexpr int kSqliteFloat = 2;
inline constexpr int kSqliteText = 3;
inline constexpr int kSqliteBlob = 4;
inline constexpr int kSqliteNull = 5;

struct SqliteRowsBridge {
  // Opens an existing file (never creates one when `read_only`; a writer creates a missing
  // file), with `busy_ms` of waiting on another connection's lock. Null with `error` set on
  // failure (SQLite's message).
  SqliteDatabase* (*open)(const std::string& path, bool read_only, int busy_ms, std::string* error);
  void (*close)(SqliteDatabase* db);
  // While `stop` is set, or once the steady clock passes `deadline_ns`, the statement running
  // stops with "interrupted" (SQLite's progress handler, checked every 1000 instructions).
  void (*watch)(SqliteDatabase* db, const std::atomic<bool>* stop, std::int64_t deadline_ns);
  // Runs statements that return no rows; false with `error` set on failure.
  bool (*exec)(SqliteDatabase* db, const std::string& sql, std::string* error);
  // The first statement of `sql`; null with `error` set on failure.
  SqliteStatement* (*prepare)(SqliteDatabase* db, const std::string& sql, std::string* error);
  void (*finalize)(SqliteStatement* statement);
  int (*column_count)(SqliteStatement* statement);
  std::string (*column_name)(SqliteStatement* statement, int column);
  // The declared type of a result column that is a table's column; empty otherwise.
  std::string (*column_decltype)(SqliteStatement* statement, int column);
  // 1 a row, 0 done, -1 failed (`error` set).
  int (*step)(SqliteStatement* statement, std::string* error);
  // The value of the current row's column: its storage class, and its text (integers and
  // floats as SQLite prints them, blobs as their bytes). Valid until the next step.
  int (*column_type)(SqliteStatement* statement, int column);
  std::string_view (*column_bytes)(SqliteStatement* statement, int column);
  double (*column_double)(SqliteStatement* statement, int column);
  // Binds parameter `index` (from 1) as the storage class `kind` from its text; false when the
  // text is not a number of that kind. A text's or blob's bytes are not copied: they must stay
  // as they are until the statement is reset.
  bool (*bind)(SqliteStatement* statement, int index, int kind, std::string_view value);
  // Ready to run again with new bindings; those it had are dropped.
  void (*reset)(SqliteStatement* statement);
  // The rows the last INSERT, UPDATE or DELETE of the database changed itself (sqlite3_changes64:
  // not those of triggers, none for a row a trigger or an ON CONFLICT IGNORE skipped).
  std::int64_t (*changes)(SqliteDatabase* db);
  // Whether a transaction is open: SQLite ends one itself on some failures (a full disk).
  bool (*in_transaction)(SqliteDatabase* db);
};

}  // namespace sorbel
