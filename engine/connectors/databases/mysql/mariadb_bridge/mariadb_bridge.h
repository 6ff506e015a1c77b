#pragma once
// The MariaDB client library bridge (libmariadb): MySQL and MariaDB connections for the database
// layer, loaded on the first connection. Plain standard types only; no libmariadb or engine type.
// Connections are owned by the bridge and released by `close`, which the caller calls on every
// path.

#include <cstdint>
#include <string>
#include <vector>

namespace sorbel {

struct MariadbConnection;

struct MariadbConnectSettings {
  std::string host;
  unsigned port = 3306;
  std::string user;
  std::string password;
  std::string database;     // empty: none
  std::string unix_socket;  // empty: TCP
  unsigned connect_timeout_s = 30;
  unsigned read_timeout_s = 3600;  // each read and write on the socket
};

// A result column as the server describes it.
struct MariadbField {
  std::string name;
  int type = 0;             // enum_field_types
  unsigned flags = 0;       // UNSIGNED_FLAG, BINARY_FLAG, ENUM_FLAG, SET_FLAG ...
  unsigned long length = 0; // display length
  unsigned decimals = 0;
  unsigned charset = 0;     // 63: binary
};

struct MariadbBridge {
  // Connects in UTF-8 (utf8mb4) with the time limits applied. Null only when out of memory;
  // otherwise `error` is set when the connection failed (the library's message). The connection
  // must be closed either way.
  MariadbConnection* (*connect)(const MariadbConnectSettings& settings, std::string* error);
  void (*close)(MariadbConnection* connection);
  // The connection's socket (for a stop from another thread: shutting it down ends any wait).
  int (*socket)(MariadbConnection* connection);
  // Runs one statement and drops any result; false with the server's message. `affected` (may
  // be null) gets the rows the statement changed, as the server counts them.
  bool (*execute)(MariadbConnection* connection, const std::string& sql, std::uint64_t* affected, std::string* error);
  // Prepares one query (mysql_stmt_prepare) and gives its result columns without running it;
  // false with the server's message, or when the statement returns no rows.
  bool (*describe)(MariadbConnection* connection, const std::string& sql, std::vector<MariadbField>* fields,
                   std::string* error);
  // Runs one query and starts streaming its rows (mysql_use_result); its columns in `fields`.
  bool (*stream_start)(MariadbConnection* connection, const std::string& sql, std::vector<MariadbField>* fields,
                       std::string* error);
  // The next streamed row: 1 with `values` (null for SQL NULL) and `lengths` valid until the next
  // call, 0 at the end, -1 on failure (`error`).
  int (*stream_row)(MariadbConnection* connection, const char* const** values, const unsigned long** lengths,
                    std::string* error);
  // Ends a stream (reading any rows left); safe to call when none runs.
  void (*stream_end)(MariadbConnection* connection);
  // The connection's id on the server (for KILL QUERY).
  std::uint64_t (*thread_id)(MariadbConnection* connection);
};

}  // namespace sorbel
