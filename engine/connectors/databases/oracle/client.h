#pragma once
// The Oracle client as the Oracle stages see it: sessions, statements, result sets whose cells
// come in the client's native forms, array-bound inserts and commits. Two implementations:
// oci.h binds to the Oracle client library (libclntsh.so) at run time, and the tests
// hold an in-memory fake. Standard C++ only: the Arrow writer helper compiles it without the
// engine.
//
// Errors are the client's own texts (for OCI: "ORA-01017: invalid username/password; logon
// denied"); the stages put their step words around them.
//
// Thread safety: a client may be shared by any number of threads; a session and everything
// made from it belong to one thread at a time.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sorbel {

// The column types of a result, as the client describes them.
enum class OracleType {
  Varchar2,
  NVarchar2,
  Char,
  NChar,
  Number,  // NUMBER(p, s); p = 0 when declared without precision
  Float,   // FLOAT(b): precision is the binary precision b
  BinaryFloat,
  BinaryDouble,
  Date,
  Timestamp,
  TimestampTz,
  TimestampLtz,
  IntervalYm,
  IntervalDs,
  Raw,
  LongRaw,
  Long,
  Clob,
  NClob,
  Blob,
  Bfile,
  RowId,
  RefCursor,
  Boolean,
  Json,
  Object,  // object types, XMLTYPE, collections
  Other,
};

// "VARCHAR2", "NUMBER", "TIMESTAMP WITH TIME ZONE", ...
std::string_view oracle_type_name(OracleType type);

struct OracleColumn {
  std::string name;
  OracleType type = OracleType::Varchar2;
  int precision = 0;  // NUMBER: decimal digits (0: none declared); FLOAT: binary digits
  int scale = 0;      // NUMBER: may be negative; -127 for NUMBER without precision and FLOAT
  bool nullable = true;
};

// A date and time as the client hands it over: the parts of a calendar date-time, any time
// zone already dropped. Nothing guarantees that the parts form a valid date.
struct OracleTimestampParts {
  int year = 1970;
  unsigned month = 1, day = 1, hour = 0, minute = 0, second = 0;
  std::uint32_t nanosecond = 0;
};

// The native form in which the client delivers a cell.
enum class OracleNativeKind {
  Null,
  Int64,
  UInt64,
  Float32,
  Float64,
  Text,        // character data (UTF-8 unless the client says otherwise)
  NumberText,  // an Oracle NUMBER as text, "." as the decimal point ("-12.5", "1E+40")
  Raw,         // RAW and LONG RAW bytes
  Timestamp,   // DATE and TIMESTAMP parts
  Clob,        // the text of a character large object
  Blob,        // the bytes of a binary large object
  Interval,    // an interval as text
  Other,       // anything else, as the client's text
};

// One cell. `bytes` is valid until the next call on the row or the result set.
struct OracleCell {
  OracleNativeKind kind = OracleNativeKind::Null;
  std::int64_t i64 = 0;
  std::uint64_t u64 = 0;
  float f32 = 0;
  double f64 = 0;
  std::string_view bytes;  // Text, NumberText, Raw, Clob, Blob, Interval, Other
  OracleTimestampParts timestamp{};
};

// The current row of a result set. `cell` fails when the client cannot deliver the value at
// all (a large object that cannot be read, a value it cannot convert). The typed getters read
// a cell through the client's own conversions; their defaults work on `cell` (integers and
// floats from number text, timestamps from text in the session's "YYYY-MM-DD HH24:MI:SS[.FF]"
// layout), which is how the Oracle client converts a value it fetched as text.
class OracleRow {
 public:
  virtual ~OracleRow() = default;
  virtual std::expected<OracleCell, std::string> cell(std::size_t column) = 0;

  virtual std::expected<std::int64_t, std::string> as_i64(std::size_t column);
  virtual std::expected<double, std::string> as_f64(std::size_t column);
  virtual std::expected<std::string, std::string> as_text(std::size_t column);
  virtual std::expected<std::string, std::string> as_bytes(std::size_t column);
  virtual std::expected<OracleTimestampParts, std::string> as_timestamp(std::size_t column);
};

class OracleResultSet {
 public:
  virtual ~OracleResultSet() = default;
  virtual const std::vector<OracleColumn>& columns() const = 0;
  // Moves to the next row: true, false at the end, or the client's fetch error.
  virtual std::expected<bool, std::string> next() = 0;
  // The row `next` moved to; valid until the next call of `next`.
  virtual OracleRow& row() = 0;
};

// How a query is fetched: rows per round trip and rows the client reads ahead.
struct OracleFetchOptions {
  std::uint32_t array_size = 5000;
  std::uint32_t prefetch = 5000;
};

class OracleStatement {
 public:
  virtual ~OracleStatement() = default;
  // Executes the prepared query (no binds). The result set must be dropped before the
  // statement.
  virtual std::expected<std::unique_ptr<OracleResultSet>, std::string> query() = 0;
};

// An INSERT executed for many rows at once, every value bound by position as text (null for a
// SQL NULL). Rows are sent to the server when the batch is full and on `send`.
class OracleInsertBatch {
 public:
  virtual ~OracleInsertBatch() = default;
  // Appends one row (one value per bind); sends the batch when it reaches its row count.
  virtual std::expected<void, std::string> append(std::span<const std::optional<std::string>> values) = 0;
  // Sends the rows appended since the last send, if any.
  virtual std::expected<void, std::string> send() = 0;
};

// One logged-on session. Dropping it logs off, which rolls back what is not committed.
class OracleSession {
 public:
  virtual ~OracleSession() = default;
  // Executes a statement that returns no rows; `binds` fill :1, :2, ... as text.
  virtual std::expected<void, std::string> execute(std::string_view sql,
                                                   std::span<const std::string> binds = {}) = 0;
  // Prepares a query. Large objects are fetched as locators, the cursor is not scrollable
  // and the client's statement cache stays on.
  virtual std::expected<std::unique_ptr<OracleStatement>, std::string> prepare(std::string_view sql,
                                                                              const OracleFetchOptions& options) = 0;
  // Prepares `sql` (an INSERT with `binds` positional binds) for batches of `max_rows` rows.
  virtual std::expected<std::unique_ptr<OracleInsertBatch>, std::string> prepare_batch(std::string_view sql,
                                                                                      std::size_t binds,
                                                                                      std::size_t max_rows) = 0;
  virtual std::expected<void, std::string> commit() = 0;
};

class OracleClient {
 public:
  virtual ~OracleClient() = default;
  // Logs on with the client's default settings and blocks until the server answers.
  // oracle_connect (logon.h) bounds the wait.
  virtual std::expected<std::unique_ptr<OracleSession>, std::string> logon(const std::string& user,
                                                                          const std::string& password,
                                                                          const std::string& connect) = 0;
};

// Number text as a signed 64-bit integer: optional sign and digits, nothing else (ASCII white
// space around it trimmed). None for a fraction, an exponent or overflow.
std::optional<std::int64_t> oracle_integer_text(std::string_view text);

// Text in the session layout "YYYY-MM-DD HH24:MI:SS" with an optional fraction of up to nine
// digits (and, ignored, a time zone after a blank); none for any other text.
std::optional<OracleTimestampParts> oracle_timestamp_text(std::string_view text);

}  // namespace sorbel
