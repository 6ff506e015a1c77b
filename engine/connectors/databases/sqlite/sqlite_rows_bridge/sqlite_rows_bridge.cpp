// The SQLite bridge over libsqlite3 (sqlite_rows_bridge.h).

#include "sqlite_rows_bridge.h"

#include <sqlite3.h>

#include <charconv>
#include <chrono>
#include <cstdlib>

namespace sorbel {

// Wraps libsqlite3 in plain functions and hands them out as one static table through the exported
// C function at the end. A caller opens a database, prepares a statement, binds and steps it,
// reads columns, then resets it for another run or finalizes it. Functions that take `error` fill
// it when they fail. The stop flag and deadline live in this struct, which the progress handler
// reads while a statement runs, so it must keep its address as long as the connection is in use.
struct SqliteDatabase {
  sqlite3* db = nullptr;
  const std::atomic<bool>* stop = nullptr;
  std::int64_t deadline_ns = 0;
};

// `db` is borrowed from the SqliteDatabase, so that `step` can fetch the error message; `finalize`
// does not close it.
struct SqliteStatement {
  sqlite3_stmt* stmt = nullptr;
  sqlite3* db = nullptr;
};

namespace {

// A nonzero return interrupts the running statement. A null `stop` or a `deadline_ns` of 0 turns
// that check off, so a newly opened database has no limit until `watch` is called.
int progress(void* arg) {
  const auto* d = static_cast<const SqliteDatabase*>(arg);
  if (d->stop != nullptr && d->stop->load()) return 1;
  if (d->deadline_ns > 0 &&
      std::chrono::steady_clock::now().time_since_epoch() >= std::chrono::nanoseconds(d->deadline_ns))
    return 1;
  return 0;
}

SqliteDatabase* open(const std::string& path, bool read_only, int busy_ms, std::string* error) {
  // SQLite keeps count of its memory under a lock of its own on every allocation, which nothing
  // here reads: off, before SQLite starts (a SQLite already started keeps counting).
  static const bool counting_off = [] {
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)counting_off;
  auto* d = new SqliteDatabase;
  // The inner parentheses keep the last two flags for both modes. NOFOLLOW refuses a path that is
  // a symbolic link; NOMUTEX drops the connection's lock, which relies on one thread at a time
  // using it.
  const int flags = (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) |
                    SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &d->db, flags, nullptr);
  if (rc != SQLITE_OK) {
    *error = d->db != nullptr ? sqlite3_errmsg(d->db) : sqlite3_errstr(rc);
    // A failed open usually still yields a handle that has to be closed, and closing null does
    // nothing. The message was copied first because it belongs to the handle.
    sqlite3_close(d->db);
    delete d;
    return nullptr;
  }
  sqlite3_extended_result_codes(d->db, 1);
  // Set before the first read below, so that read also waits for a lock held elsewhere.
  sqlite3_busy_timeout(d->db, busy_ms);
  // A file that is not a database shows only when it is first read.
  char* message = nullptr;
  if (sqlite3_exec(d->db, "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, &message) != SQLITE_OK) {
    *error = message != nullptr ? message : sqlite3_errmsg(d->db);
    sqlite3_free(message);
    sqlite3_close(d->db);
    delete d;
    return nullptr;
  }
  // The handler is given `d` itself, so later `watch` calls take effect without registering again.
  sqlite3_progress_handler(d->db, 1000, progress, d);
  return d;
}

void close(SqliteDatabase* d) {
  if (d == nullptr) return;
  // This call succeeds even with unfinalized statements and keeps the connection alive for them,
  // but `d` is freed at once and the progress handler still points to it: finalize statements
  // first.
  sqlite3_close_v2(d->db);
  delete d;
}

// Only stores the values. `stop` is borrowed and must live until another `watch` replaces it or
// the database is closed.
void watch(SqliteDatabase* d, const std::atomic<bool>* stop, std::int64_t deadline_ns) {
  d->stop = stop;
  d->deadline_ns = deadline_ns;
}

bool exec(SqliteDatabase* d, const std::string& sql, std::string* error) {
  char* message = nullptr;
  if (sqlite3_exec(d->db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return true;
  *error = message != nullptr ? message : sqlite3_errmsg(d->db);
  sqlite3_free(message);
  return false;
}

SqliteStatement* prepare(SqliteDatabase* d, const std::string& sql, std::string* error) {
  sqlite3_stmt* stmt = nullptr;
  // Text with only blanks or comments compiles without error to a null statement, so the code
  // alone does not show success.
  if (sqlite3_prepare_v2(d->db, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK ||
      stmt == nullptr) {
    *error = stmt == nullptr && sqlite3_errcode(d->db) == SQLITE_OK ? "the query is empty" : sqlite3_errmsg(d->db);
    sqlite3_finalize(stmt);
    return nullptr;
  }
  return new SqliteStatement{stmt, d->db};
}

void finalize(SqliteStatement* s) {
  if (s == nullptr) return;
  sqlite3_finalize(s->stmt);
  delete s;
}

int column_count(SqliteStatement* s) { return sqlite3_column_count(s->stmt); }

std::string column_name(SqliteStatement* s, int column) {
  const char* name = sqlite3_column_name(s->stmt, column);
  return name != nullptr ? name : "";
}

std::string column_decltype(SqliteStatement* s, int column) {
  const char* type = sqlite3_column_decltype(s->stmt, column);
  return type != nullptr ? type : "";
}

int step(SqliteStatement* s, std::string* error) {
  const int rc = sqlite3_step(s->stmt);
  if (rc == SQLITE_ROW) return 1;
  if (rc == SQLITE_DONE) return 0;
  *error = sqlite3_errmsg(s->db);
  return -1;
}

int column_type(SqliteStatement* s, int column) { return sqlite3_column_type(s->stmt, column); }

std::string_view column_bytes(SqliteStatement* s, int column) {
  const void* data = sqlite3_column_type(s->stmt, column) == SQLITE_BLOB ? sqlite3_column_blob(s->stmt, column)
                                                                          : sqlite3_column_text(s->stmt, column);
  // Asked after the text call, since that may convert the value: the integer 42 becomes "42", 2
  // bytes.
  const int n = sqlite3_column_bytes(s->stmt, column);
  // NULL and an empty value both give an empty view. To tell them apart, ask `column_type` before
  // this, as its answer is undefined after a conversion.
  if (data == nullptr || n <= 0) return {};
  return {static_cast<const char*>(data), static_cast<std::size_t>(n)};
}

double column_double(SqliteStatement* s, int column) { return sqlite3_column_double(s->stmt, column); }

bool bind(SqliteStatement* s, int index, int kind, std::string_view value) {
  switch (kind) {
    case kSqliteNull: return sqlite3_bind_null(s->stmt, index) == SQLITE_OK;
    case kSqliteInteger: {
      sqlite3_int64 n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // The whole text must be the number: "12x" stops at the x and fails, as does
      // 9223372036854775808, one past the largest 64-bit integer.
      if (ec != std::errc() || end != value.data() + value.size()) return false;
      return sqlite3_bind_int64(s->stmt, index, n) == SQLITE_OK;
    }
    case kSqliteFloat: {
      // The nearest double, as strtod gives it, without the locale or a copy of the text.
      double d = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), d);
      if (ec != std::errc() || value.empty() || end != value.data() + value.size()) return false;
      return sqlite3_bind_double(s->stmt, index, d) == SQLITE_OK;
    }
    // The bytes are the caller's until the statement is reset: SQLite copies them into the row
    // it writes, and needs no copy of its own before.
    case kSqliteBlob:
      return sqlite3_bind_blob64(s->stmt, index, value.data(), value.size(), SQLITE_STATIC) == SQLITE_OK;
    // Takes kSqliteText and every kind not listed above.
    default:
      return sqlite3_bind_text64(s->stmt, index, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8) == SQLITE_OK;
  }
}

void reset(SqliteStatement* s) {
  // A reset alone keeps the bindings, which may point into the caller's bytes, so they are cleared
  // too. Its return code only repeats the failure `step` already reported.
  sqlite3_reset(s->stmt);
  sqlite3_clear_bindings(s->stmt);
}

std::int64_t changes(SqliteDatabase* d) { return sqlite3_changes64(d->db); }

// Autocommit is off from BEGIN until the transaction ends.
bool in_transaction(SqliteDatabase* d) { return sqlite3_get_autocommit(d->db) == 0; }

}  // namespace

}  // namespace sorbel

extern "C" __attribute__((visibility("default"))) const void* sorbel_bridge_sqlite_rows() {
  // Filled by position, so the order must match the struct's fields. `finalize` and `reset` share
  // a signature, as do `column_name` and `column_decltype`: swapping them would still compile.
  static const sorbel::SqliteRowsBridge table{sorbel::open,         sorbel::close,           sorbel::watch,
                                          sorbel::exec,         sorbel::prepare,         sorbel::finalize,
                                          sorbel::column_count, sorbel::column_name,     sorbel::column_decltype,
                                          sorbel::step,         sorbel::column_type,     sorbel::column_bytes,
                                          sorbel::column_double, sorbel::bind,         sorbel::reset,
                                          sorbel::changes,      sorbel::in_transaction};
  return &table;
}
