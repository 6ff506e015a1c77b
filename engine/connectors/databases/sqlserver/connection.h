#pragma once
// What the SQL Server and Synapse stages share: the connection fields of their settings, the
// TDS client configuration made from them, and one connection per stage run, opened within a
// time limit through the "tds" bridge (FreeTDS). Errors of this layer are plain texts ("connect:
// ...", "tds handshake: ..."), which each stage wraps with its own prefix.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/connectors/databases/sqlserver/tds_bridge/tds_bridge.h"
#include "engine/error.h"

namespace sorbel {

struct SqlServerConnectSettings {
  std::string host;
  std::uint16_t port = 1433;
  std::string user;
  std::string password;  // empty when the node gives none
  std::string database;
  bool trust_cert = false;
  bool encrypt = true;
  // How long the TCP connect and the whole handshake may take together. The settings member
  // "connect_timeout_ms" (a positive integer) replaces it; the node compiler never writes it,
  // it lets a test wait for a silent listener without waiting half a minute.
  std::chrono::milliseconds connect_limit{30'000};
};

// The connection fields of a stage's settings ("host", "port", "user", "password", "database",
// "trust_cert", "encrypt"); a member of the wrong JSON type takes its default.
SqlServerConnectSettings sqlserver_connect_settings(const Json& settings);

// The TDS client configuration of one connection.
struct SqlServerConnectConfig {
  TdsLogin login;
  std::vector<std::string> warnings;  // one line each, for standard error
};

// The certificate bundle of the system: $SSL_CERT_FILE when it names a file, else the first of
// the usual bundle files that exists; none when there is none.
std::optional<std::string> system_ca_bundle();

// The configuration made from the settings, field by field:
// - host and port as given (the port always written, so that no default port and no instance
//   lookup is ever used), TDS 7.4, UTF-8 as the client's character set and UTF-16 on the wire;
// - "encrypt" true requires encryption; false announces that the client cannot encrypt, so the
//   whole connection, login included, runs in clear (for old servers whose TLS fails);
// - the certificate is checked against `ca_bundle` (handed to FreeTDS by name: left to itself,
//   FreeTDS checks no certificate at all) and the host name against it, unless "trustCert";
// - the SQL login with the user, the password and the database.
// trustCert and an unencrypted connection each add a warning.
// Errors: "connect: the host name {} holds a character that cannot be sent" (a control
// character, ";" or "#", which the client's configuration cannot carry); "connect: no
// certificate bundle was found on this machine to check the server's certificate against
// (install ca-certificates, set SSL_CERT_FILE, or set trustCert to skip the check)" when the
// certificate is to be checked and `ca_bundle` is none.
std::expected<SqlServerConnectConfig, std::string> sqlserver_connect_config(
    const SqlServerConnectSettings& settings, const std::optional<std::string>& ca_bundle);

// The "tds" bridge, loaded on first use. Error: Other "tds support could not be loaded: {}".
Result<const TdsBridge*> load_tds_bridge();

// One open connection; closed when destroyed. Move-only, used by one thread at a time.
class TdsSession {
 public:
  TdsSession(const TdsBridge* bridge, TdsConnection* connection) : bridge_(bridge), connection_(connection) {}
  TdsSession(TdsSession&& other) noexcept;
  TdsSession& operator=(TdsSession&& other) noexcept;
  TdsSession(const TdsSession&) = delete;
  TdsSession& operator=(const TdsSession&) = delete;
  ~TdsSession();

  // Runs one statement text; empty on success, else the server's (or the client's) message.
  std::string execute(const std::string& sql);
  // Sends a query whose results are read with next_result and next_row (TdsBridge).
  std::string send_query(const std::string& sql);
  int next_result(std::vector<TdsColumn>& columns, std::string& error);
  int next_row(std::vector<TdsCell>& cells, std::string& error);

 private:
  const TdsBridge* bridge_;
  TdsConnection* connection_;
};

// Resolves the host, connects and logs in, all within `limit`. The connect runs on a thread of
// its own; when the limit passes first, the attempt is abandoned (its thread closes what it
// opens, FreeTDS giving up by itself a second or two later) and the error is "connect: the
// server accepted the connection but sent no TDS response within {limit}ms". Other errors:
// "connect: {system's text}" when the name does not resolve or the TCP connect fails, "tds
// handshake: {text}" when pre-login, TLS or the login fails (the server's message where it
// sent one, such as a refused password), "connect: {text}" when the client configuration
// cannot be prepared.
std::expected<TdsSession, std::string> tds_connect_with_timeout(const TdsBridge& bridge,
                                                                const SqlServerConnectConfig& config,
                                                                std::chrono::milliseconds limit);

// Builds the configuration, prints its warnings to standard error ("sorbel: sqlserver: ...")
// and connects with the settings' limit: what both stage bodies do first.
std::expected<TdsSession, std::string> sqlserver_connect(const TdsBridge& bridge,
                                                         const SqlServerConnectSettings& settings);

}  // namespace sorbel
