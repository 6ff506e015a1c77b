#pragma once
// The Flight SQL client of the GizmoSQL stages: a connection signed in with the Flight Handshake
// (HTTP Basic credentials in, a server token out), statement updates over DoPut, and the shared
// encoders of Flight SQL commands. The gRPC calls go through the "flight" bridge
// (flight_bridge/flight_bridge.h), loaded on first use; the query to Parquet is in
// arrow/flight/sql_query.h.
//
// Errors are Query texts beginning "gizmosql: " as each function states; Other "flight support
// could not be loaded: {why}" when the bridge is missing; Cancelled when the run's cancel flag
// stopped a call. The password and the server's token never enter a message, a log line or a
// file: they travel only as the "authorization" metadata of the calls.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/error.h"

namespace sorbel {

struct FlightBridge;

// The connection settings of both GizmoSQL stages.
struct GizmoSqlConnSpec {
  std::string host;
  std::string username;
  std::string password;
  std::uint16_t port = 31337;
  bool tls = false;
  // Carried but never honoured: server certificates are always verified (the stage warns).
  bool tls_skip_verify = false;
};

// How long calls may wait, and what stops them.
struct GizmoSqlLimits {
  // The connection (TCP, TLS, HTTP/2) and the Handshake, each.
  std::chrono::milliseconds connect_timeout{30'000};
  // Any later call: how long the server may stay silent (no answer, no next message). Long
  // enough for a heavy query to produce its first rows; bounded so that a server that stops
  // answering cannot hold the run for ever.
  std::chrono::milliseconds wait_timeout{std::chrono::minutes(30)};
  // PEM file of the roots a TLS connection trusts; empty: the operating system's store.
  std::string roots_file;
  const std::atomic<bool>* cancel = nullptr;
};

// The type URLs of the two Flight SQL statement commands.
inline constexpr std::string_view kCommandStatementQueryUrl =
    "type.googleapis.com/arrow.flight.protocol.sql.CommandStatementQuery";
inline constexpr std::string_view kCommandStatementUpdateUrl =
    "type.googleapis.com/arrow.flight.protocol.sql.CommandStatementUpdate";

// A statement command (its only field, the query, as field 1) wrapped in a protobuf Any with
// `type_url`: the bytes a FlightDescriptor's cmd carries. Empty texts leave their field out.
std::string pack_statement_command(std::string_view type_url, std::string_view query);

// The record count of a DoPutUpdateResult (field 1, a varint; 0 when absent), or none when the
// bytes are not a valid message.
std::optional<std::int64_t> decode_put_update_result(std::string_view bytes);

// "http://{host}:{port}", "https://" with TLS.
std::string gizmosql_url(const GizmoSqlConnSpec& spec);

// A status as errors show it: "code: '{description}'", then ", message: {quoted}" when the
// status has a message.
std::string flight_status_text(int code, std::string_view message);

// An open, signed-in connection: the bridge's channel and the server's authorization value.
// Move-only; dropping it closes the channel.
class GizmoSqlClient {
 public:
  GizmoSqlClient(GizmoSqlClient&&) noexcept;
  GizmoSqlClient& operator=(GizmoSqlClient&&) noexcept;
  ~GizmoSqlClient();

  // The "authorization" value every later call sends, exactly as the server gave it.
  const std::string& authorization() const { return authorization_; }
  const FlightBridge& bridge() const { return *bridge_; }
  void* channel() const { return channel_; }

 private:
  friend Result<GizmoSqlClient> gizmosql_connect(const GizmoSqlConnSpec&, const GizmoSqlLimits&);
  GizmoSqlClient(const FlightBridge* bridge, void* channel, std::string authorization);
  const FlightBridge* bridge_ = nullptr;
  void* channel_ = nullptr;
  std::string authorization_;
};

// Connects to the server and signs in. Errors (Query): "gizmosql: bad uri: {}", "gizmosql: tls
// config: {}", "gizmosql: connect {url}: {}", "gizmosql: bad auth header", "gizmosql:
// authentication failed: {status}", "gizmosql: server did not return an authorization token".
Result<GizmoSqlClient> gizmosql_connect(const GizmoSqlConnSpec& spec, const GizmoSqlLimits& limits = {});

// Runs the statements one by one on one connection (blank ones skipped, the rest sent as
// written) and returns the sum of the record counts the server reported. A failure stops the
// list; statements already run stay run. Errors (Query): those of gizmosql_connect, "gizmosql:
// bad token", "gizmosql: do_put: {status}" (before any result), "gizmosql: do_put drain: {status}"
// (after one).
Result<std::int64_t> gizmosql_execute_update(const GizmoSqlConnSpec& spec, std::span<const std::string> statements,
                                             const GizmoSqlLimits& limits = {});

// Used by the calls on a client: the value to send, or Query "gizmosql: bad token" when it holds
// a byte gRPC metadata cannot carry.
Result<void> check_flight_metadata_value(std::string_view value);

// The error of a failed call: Cancelled, a time-limit text, or "{prefix}: {status}".
EngineError flight_call_error(std::string_view prefix, int code, std::string_view message, bool timed_out,
                              bool cancelled, std::chrono::milliseconds limit);

}  // namespace sorbel
