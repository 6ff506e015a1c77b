#pragma once
// A small MySQL and MariaDB client over libmariadb (through its bridge): one connection,
// statements, and query rows streamed one at a time. A watch thread stops a wait when the run is
// stopped or the statement's time limit passes, by shutting the connection's socket down. The
// password never appears in an error: the library's messages are screened for it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error.h"

namespace sorbel {

// The settings of a connection text "host=... port=... database=... user=... password=...
// socket=..." (values plain or in single quotes with \\ and \' escapes; "dbname" and "db" are
// names of "database"). Errors (Config): "{prefix}: the connection settings could not be read -
// check connString and connParams"; "{prefix}: the connection setting '{key}' isn't supported
// (use host, port, database, user, password or socket)".
struct MyConnectText {
  std::string host;
  unsigned port = 3306;
  std::string user;
  std::string password;
  std::string database;
  std::string socket;
};
Result<MyConnectText> parse_my_connect_text(std::string_view text, std::string_view prefix);

// A column of a streamed result as the server describes it (libmariadb's MYSQL_FIELD).
struct MyField {
  std::string name;
  int type = 0;
  unsigned flags = 0;
  unsigned long length = 0;
  unsigned decimals = 0;
  unsigned charset = 0;
};

// One streamed row: each value's bytes, none for SQL NULL.
using MyRow = std::vector<std::optional<std::string_view>>;

class MyConnection {
 public:
  MyConnection(MyConnection&&) noexcept;
  MyConnection& operator=(MyConnection&&) noexcept;
  ~MyConnection();

  // Connects within `connect_timeout_s`. `prefix` leads every error ("mysql"). `cancel` (may be
  // null) is watched while a statement runs. Errors: those of parse_my_connect_text; Query
  // "{prefix}: {the library's message}" when the server cannot be reached or refuses.
  static Result<MyConnection> open(std::string_view connect_text, std::uint64_t connect_timeout_s,
                                   std::uint64_t read_timeout_s, std::string prefix, const std::atomic<bool>* cancel);

  // Runs one statement, dropping any rows; returns the rows it changed as the server counts
  // them (an INSERT's rows inserted). Waits at most `limit`. Errors: Query "{prefix}: {server
  // message}"; Query "{prefix}: the server did not answer within {n} s"; Cancelled.
  Result<std::uint64_t> execute(std::string_view sql, std::chrono::milliseconds limit);

  // The columns `sql` returns, from the server's prepare of it: the query is not run. Errors: as
  // execute's.
  Result<std::vector<MyField>> describe(std::string_view sql, std::chrono::milliseconds limit);

  // Runs `sql` and hands its columns to `columns`, then every row to `row` as it arrives, never
  // holding more than one row; returns the rows handed over. The whole read must end within
  // `limit`. Errors: those of execute; the callbacks' errors unchanged.
  Result<std::uint64_t> stream(std::string_view sql, const std::function<Result<void>(const std::vector<MyField>&)>& columns,
                               const std::function<Result<void>(const MyRow&)>& row, std::chrono::milliseconds limit);

 private:
  struct State;
  explicit MyConnection(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace sorbel
