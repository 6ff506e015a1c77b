#pragma once
// The TDS client bridge (FreeTDS db-lib): connections to SQL Server and Azure Synapse for the
// SQL Server stages, loaded on their first connection. Plain standard types only; no FreeTDS or
// engine type. A connection is used by one thread at a time and released by `close`, which the
// caller calls on every path.
//
// FreeTDS takes its encryption level and its certificate file only from a configuration file,
// and reads that file again at every connect. The bridge keeps one such file per process, in a
// folder of its own (mode 0700), holding one uniquely named section per connect in progress; a
// section lives only while its connect reads it, so connects on several threads never see each
// other's settings. Credentials never go into the file: the user, password and database travel
// in the login record.

#include <cstdint>
#include <string>
#include <vector>

namespace sorbel {

struct TdsConnection;

struct TdsLogin {
  // Where to connect, as the address is resolved before FreeTDS is asked (a name that does not
  // resolve is a connect failure of its own).
  std::string host;
  std::uint16_t port = 1433;
  // The option lines of the connection's configuration section ("host = ...", "encryption =
  // ...", one option per line). The bridge refuses lines that would leave the section.
  std::string config_lines;
  std::string user;
  std::string password;  // may be empty
  std::string database;
};

enum class TdsFailure {
  None,
  Connect,    // name resolution or the TCP connect: the system's text
  Handshake,  // pre-login, TLS or login: the server's message, else the client's
  Local,      // the configuration could not be prepared
};

struct TdsConnectResult {
  TdsConnection* connection = nullptr;  // set exactly when `failure` is None
  TdsFailure failure = TdsFailure::None;
  std::string error;
};

// What a result column holds, as far as the stages tell types apart.
enum class TdsColumnKind {
  Bit,
  Integer,         // tinyint, smallint, int, bigint
  Float,           // real, float
  Money,           // money, smallmoney (as a double)
  Decimal,         // decimal, numeric (the value as FreeTDS writes it in text)
  Guid,            // uniqueidentifier (FreeTDS's text)
  DateTime,        // datetime: `days` and `time` in 1/300 s
  SmallDateTime,   // smalldatetime: `days` and `time` in 1/300 s
  DateTime2,       // `days` and `time` in 100 ns
  Date,            // `days`
  Time,            // `time` in 100 ns
  DateTimeOffset,  // `days` and `time` (100 ns) in UTC, and `offset_minutes`
  Binary,          // binary, varbinary, image: the bytes
  Text,            // character types and xml, in UTF-8
  Other,           // anything else: text when FreeTDS can convert it, else null
};

struct TdsColumn {
  std::string name;
  TdsColumnKind kind = TdsColumnKind::Other;
  int scale = 0;  // of a decimal column
};

struct TdsCell {
  bool null = true;
  std::int64_t integer = 0;  // Bit (0 or 1), Integer
  double number = 0;         // Float, Money
  std::string text;          // Decimal, Guid, Binary, Text, Other
  std::int32_t days = 0;     // since 1900-01-01, negative before it
  std::int64_t time = 0;     // since midnight, in the unit of the kind
  std::int16_t offset_minutes = 0;
};

struct TdsBridge {
  // Resolves the host, then connects and logs in with FreeTDS within `backstop_seconds` (FreeTDS
  // counts whole seconds; callers that need a finer limit wait on a thread of their own).
  TdsConnectResult (*connect)(const TdsLogin& login, int backstop_seconds);
  void (*close)(TdsConnection* connection);
  // Runs one batch to its end, reading and dropping any rows. Empty on success, else the
  // server's first error message (or the client's).
  std::string (*execute)(TdsConnection* connection, const std::string& sql);
  // Sends a query whose results are then read with next_result and next_row. Empty on
  // success, else the client's message.
  std::string (*send_query)(TdsConnection* connection, const std::string& sql);
  // Moves to the next result that has columns: 1 with `columns` filled, 0 when none is left,
  // -1 with `error` (a server error reported with the results, or the client's).
  int (*next_result)(TdsConnection* connection, std::vector<TdsColumn>& columns, std::string& error);
  // The next row of the current result: 1 with one cell per column, 0 at its end, -1 with
  // `error`.
  int (*next_row)(TdsConnection* connection, std::vector<TdsCell>& cells, std::string& error);
};

}  // namespace sorbel
