#pragma once
// The libpq bridge: PostgreSQL connections for the change capture stage, loaded on its first
// connection. libpq maps about twenty libraries (Kerberos, LDAP, TLS) at every start of a
// program that links it. Plain standard types only; no libpq or engine type. Connections are
// owned by the bridge and released by `finish`, which the caller calls on every path.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace sorbel {

struct PostgresConnection;

// A statement's outcome, gathered from every result libpq hands back for it.
struct PostgresResults {
  // The last result set's columns and rows of text values (null for SQL NULL).
  std::vector<std::string> columns;
  std::vector<std::vector<std::optional<std::string>>> rows;
  // The last result set's column type OIDs and type modifiers, by column.
  std::vector<unsigned> column_types;
  std::vector<int> column_modifiers;
  // The last result set's source of each column: the table's OID and the column's number in it
  // (0 and 0 for a column that is not a plain table column).
  std::vector<unsigned> column_tables;
  std::vector<int> column_table_columns;
  // The row count of the last command's tag ("COPY 3" gives 3), when its tag carries one.
  std::optional<unsigned long long> command_rows;
  // The first failed result's message.
  std::optional<std::string> error;
};

struct PostgresBridge {
  // The passwords a connection text names; false when libpq cannot read the text.
  bool (*conninfo_passwords)(const std::string& conninfo, std::vector<std::string>* passwords);
  // Connects with `connect_timeout` applied before the text (so the text's own wins), and puts
  // the connection in blocking mode. Null only when libpq is out of memory; otherwise check
  // `error`: set when the connection failed (libpq's message). The connection must be finished
  // either way.
  PostgresConnection* (*connect)(const std::string& connect_timeout, const std::string& conninfo,
                                 std::optional<std::string>* error);
  void (*finish)(PostgresConnection* connection);
  // libpq's last message of the connection.
  std::string (*error_message)(PostgresConnection* connection);
  bool (*send_query)(PostgresConnection* connection, const std::string& sql);
  bool (*is_busy)(PostgresConnection* connection);
  int (*socket)(PostgresConnection* connection);
  bool (*consume_input)(PostgresConnection* connection);
  // Asks the server to cancel the running statement and drops its results.
  void (*cancel)(PostgresConnection* connection);
  // Gives the connection up, as finish does, without waiting on the server for more than a
  // moment: the statement is asked to cancel (waiting at most 2 s for the request to go), and the
  // connection closes unflushed. The server rolls back what the session left open.
  void (*abandon)(PostgresConnection* connection);
  // Every result of the statement sent, once it is no longer busy.
  PostgresResults (*results)(PostgresConnection* connection);
  // COPY: once a COPY statement sent is no longer busy, the first result's state: 1 copying
  // out, 2 copying in, 0 failed (its message in `error`, the remaining results dropped).
  int (*copy_state)(PostgresConnection* connection, std::string* error);
  // The next row of a COPY out without waiting: 1 a row in `row`, 0 none yet (wait for the
  // socket and consume input), -1 the copy ended (collect its results), -2 failed.
  int (*copy_out_row)(PostgresConnection* connection, std::string* row);
  // Sends bytes of a COPY in without waiting for the server (the connection stays in nonblocking
  // mode until the copy ends or is cancelled): 1 all sent, 0 some still queued in libpq (wait
  // until the socket is writable and call again with no bytes), -1 failed.
  int (*copy_in_data)(PostgresConnection* connection, const char* data, std::size_t size);
  // Ends a COPY in whose bytes were all sent, or aborts it with `abort_message` (non-null): the
  // end is queued without waiting (send it with copy_in_data); false on failure.
  bool (*copy_in_end)(PostgresConnection* connection, const char* abort_message);
};

}  // namespace sorbel
