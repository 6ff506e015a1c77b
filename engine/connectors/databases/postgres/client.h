#pragma once
// A small PostgreSQL client over libpq: one connection, plain-text statements, rows as text.
// The connection text never appears in an error: libpq's own messages are screened for the
// password and for the connection text before they are returned.

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error.h"

namespace sorbel {

// A statement's result: column names and rows of text values (null for SQL NULL).
struct PgRows {
  std::vector<std::string> columns;
  std::vector<std::vector<std::optional<std::string>>> rows;
  // Each column's type OID and type modifier (-1: none), as the server describes them.
  std::vector<std::uint32_t> types;
  std::vector<int> modifiers;
  // Each column's table OID and column number in it (0, 0: not a plain table column).
  std::vector<std::uint32_t> tables;
  std::vector<int> table_columns;
  // The row count the statement's command tag carries ("UPDATE 3", "COPY 3"); none without one.
  std::optional<std::uint64_t> command_rows;

  // The value of `column` in row `row`; none for NULL, a missing column or a missing row.
  std::optional<std::string> value(std::size_t row, std::string_view column) const;
};

class PgConnection {
 public:
  PgConnection(PgConnection&&) noexcept;
  PgConnection& operator=(PgConnection&&) noexcept;
  ~PgConnection();

  // Opens a connection from a libpq connection text (key=value pairs or a URI). The connect
  // time-out is `connect_timeout_s` unless the text sets connect_timeout itself. `prefix` leads
  // every error text ("src.postgres.cdc"). `cancel` (may be null) is polled while a statement
  // runs; once set, the statement is cancelled on the server and Cancelled is returned.
  // Errors: Config "{prefix}: the connection settings could not be read - check connString and
  // connParams"; Query "{prefix}: {libpq's message}" when the server cannot be reached or refuses.
  static Result<PgConnection> open(std::string_view conninfo, std::uint64_t connect_timeout_s,
                                   std::string prefix, const std::atomic<bool>* cancel);

  // Runs one statement and returns its rows (none for a statement without a result set).
  // Waits at most `limit` for the answer, then cancels it. Errors: Query "{prefix}: {server
  // message}"; Query "{prefix}: the server did not answer within {n} s"; Cancelled.
  Result<PgRows> query(std::string_view sql,
                       std::chrono::milliseconds limit = std::chrono::minutes(30));

  // Runs `copy_sql` (a COPY ... TO STDOUT) and hands every row the server sends to `row` as it
  // arrives (the row's bytes, line end included), never holding more than one row. Returns the
  // rows handed over. The whole copy must end within `limit`. Errors: those of query; the
  // sink's error unchanged (the copy is cancelled on the server first).
  Result<std::uint64_t> copy_out(std::string_view copy_sql, const std::function<Result<void>(std::string_view)>& row,
                                 std::chrono::milliseconds limit);

  // Runs `copy_sql` (a COPY ... FROM STDIN) and sends what `next` hands out, piece by piece,
  // until it hands out an empty piece; the server's answer then ends the copy. Returns the rows
  // the server says it took (the count of its "COPY n" tag). The whole copy must end within
  // `limit`. Errors: those of query (the server's message names the line and column of a value it
  // refused); Query "{prefix}: the server did not say how many rows it took" for an answer
  // without the count; the source's error unchanged (the copy is aborted first).
  Result<std::uint64_t> copy_in(std::string_view copy_sql, const std::function<Result<std::string_view>()>& next,
                                std::chrono::milliseconds limit);

 private:
  struct State;
  explicit PgConnection(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace sorbel
