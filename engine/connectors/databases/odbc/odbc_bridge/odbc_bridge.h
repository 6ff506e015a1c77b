#pragma once
// The ODBC driver manager (unixODBC) behind a table of plain functions, so that only the stages
// that speak ODBC load it. Every text crosses as UTF-8; the bridge speaks UTF-16 to the driver.
// Handles are owned by the bridge: each one is released by its own close function, which the
// caller calls on every path.

#include <cstdint>
#include <string>
#include <vector>

namespace sorbel {

struct OdbcConnection;
struct OdbcCursor;
struct OdbcPrepared;

// The step of a read or connect that failed.
enum class OdbcStep : int {
  Environment,
  Connect,
  Execute,
  NoResultSet,
  ColumnCount,
  Describe,
  ColumnType,
  ColumnSize,
  Alloc,
  Bind,
  Fetch,
  Cut,  // a value arrived longer than its buffer and could not be read whole
};

struct OdbcFailure {
  OdbcStep step = OdbcStep::Execute;
  std::uint16_t column = 0;  // 1-based, for the column steps
  // "ODBC emitted an error calling 'SQLFetch':\nState: ..., Native error: ..., Message: ..."
  // (or the bridge's own reason for the steps that are not an ODBC call).
  std::string text;
};

// One result column as the driver describes it.
struct OdbcColumnInfo {
  std::string name;         // decoded from UTF-16; empty when `name_valid` is false
  bool name_valid = true;   // false: the driver's name is not valid UTF-16
  std::int16_t sql_type = 0;
  std::uint64_t column_size = 0;
  std::int16_t decimal_digits = 0;
  std::uint32_t capacity = 0;  // UTF-16 code units a bound value may hold
  bool piecewise = false;      // a long column, read whole with SQLGetData
};

// The rows of one fetch, row-major: cell (r, c) is cells[r * columns + c]. Reused between
// fetches so its strings keep their storage.
struct OdbcBatch {
  std::size_t rows = 0;
  std::vector<std::string> cells;
  std::vector<unsigned char> nulls;
};

enum class OdbcParamKind : int { Bit, Integer, Double, Timestamp, Text };

// One input parameter of a prepared statement.
struct OdbcParam {
  OdbcParamKind kind = OdbcParamKind::Text;
  bool null = true;
  std::int32_t integer = 0;                 // Bit (0/1) and Integer
  double real = 0;                          // Double
  std::uint16_t timestamp[6] = {0, 0, 0, 0, 0, 0};  // year, month, day, hour, minute, second
  std::u16string text;                      // Text
};

struct OdbcBridge {
  // Environment (ODBC 3.80), connection with the login time-out (seconds; 0 sets none, and a
  // driver that refuses it connects without), SQLDriverConnect without prompting. Null on
  // failure, with the step Environment or Connect.
  OdbcConnection* (*connect)(const std::string& connection_string, long login_timeout_s,
                             OdbcFailure* failure);
  // Disconnects (rolling back first when the driver reports an open transaction) and frees.
  void (*disconnect)(OdbcConnection* connection);
  // Executes one statement directly and discards any cursor. SQL_NO_DATA counts as success.
  bool (*execute)(OdbcConnection* connection, const std::string& sql, std::string* error);
  bool (*set_autocommit)(OdbcConnection* connection, bool on, std::string* error);
  bool (*end_transaction)(OdbcConnection* connection, bool commit, std::string* error);
  OdbcPrepared* (*prepare)(OdbcConnection* connection, const std::string& sql, std::string* error);
  bool (*execute_prepared)(OdbcPrepared* statement, const std::vector<OdbcParam>& params,
                           std::string* error);
  void (*free_prepared)(OdbcPrepared* statement);
  // Runs a query and prepares to fetch it in batches of `batch_size` rows (at least 1).
  // Fills `columns`. Null on failure.
  OdbcCursor* (*open_cursor)(OdbcConnection* connection, const std::string& query,
                             std::uint64_t batch_size, std::vector<OdbcColumnInfo>* columns,
                             OdbcFailure* failure);
  // The next batch (batch->rows == 0 at the end of the data). False on failure.
  bool (*fetch)(OdbcCursor* cursor, OdbcBatch* batch, OdbcFailure* failure);
  void (*close_cursor)(OdbcCursor* cursor);
  // Adds a data source through the ODBC installer library, loaded now: 0 done; 1 the library
  // or one of its functions is missing (`reason` names it); 2 the installer refused (`reason`
  // is its message, or empty when it gave none).
  int (*config_data_source)(const std::string& driver, const std::string& attributes,
                            std::string* reason);
};

}  // namespace sorbel
