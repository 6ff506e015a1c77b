#pragma once
// The SQLite bridge: the console's credential store talks to SQLite only through this table,
// loaded the first time a store is opened, so that the runner's other commands never map
// libsqlite3. Plain standard types only; no SQLite or engine type.

#include <cstdint>
#include <string>
#include <vector>

namespace sorbel {

// One value bound to a statement or read from a row. SQLite's REAL and BLOB columns are not
// used by the store; a row value of another kind reads as its text.
struct SqliteValue {
  enum class Kind { Null, Integer, Text };
  Kind kind = Kind::Null;
  std::int64_t integer = 0;
  std::string text;

  static SqliteValue null() { return {}; }
  static SqliteValue of(std::int64_t v) { return {Kind::Integer, v, {}}; }
  static SqliteValue of(std::string v) { return {Kind::Text, 0, std::move(v)}; }
};

using SqliteRow = std::vector<SqliteValue>;

struct SqliteBridge {
  // Opens `path` for reading and writing, creating it when missing, never through a symbolic
  // link, in serialized threading mode. Null with `error` set (SQLite's message) on failure;
  // a non-null handle is released with `close` in every case.
  void* (*open)(const char* path, std::string* error);
  void (*close)(void* db);
  // Runs a batch of statements without parameters.
  bool (*exec)(void* db, const char* sql, std::string* error);
  // Prepares one statement, binds `params` as ?1, ?2, ..., steps it to its end and appends
  // every row to `rows` (may be null when no row is wanted). `changes` (may be null) receives
  // the rows a write changed. False with SQLite's message in `error` on any failure.
  bool (*run)(void* db, const char* sql, const std::vector<SqliteValue>* params,
              std::vector<SqliteRow>* rows, std::int64_t* changes, std::string* error);
  bool (*busy_timeout)(void* db, int milliseconds, std::string* error);
};

}  // namespace sorbel
