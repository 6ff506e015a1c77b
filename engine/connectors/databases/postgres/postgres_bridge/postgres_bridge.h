#pragma once
// The libpq bridge: PostgreSQL connections for the change capture stage, loaded on its first
// connection. libpq maps about twenty libraries (Kerberos, LDAP, TLS) at every start of a
// program that links it. Plain standard types only; no libpq or engine type. Connections are
// owned by the bridge and released by `finish`, which the caller calls on every path.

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
  // Every result of the statement sent, once it is no longer busy.
  PostgresResults (*results)(PostgresConnection* connection);
};

}  // namespace sorbel
