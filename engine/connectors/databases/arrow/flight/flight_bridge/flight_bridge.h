#pragma once
// The "flight" bridge (engine/base/bridge_module.h): the gRPC client (grpc++) of the Arrow Flight
// calls the Flight SQL client makes (arrow/flight/sql_client.h). It moves bytes and gRPC statuses; the
// Flight SQL commands, the authorization rules, the Arrow data and every message the user sees
// belong to the engine. Only standard C++ types cross this table.
//
// Waits: opening a channel makes one connection attempt (TCP, TLS, HTTP/2) bounded by
// `connect_timeout_ms`; the Handshake is bounded by the same limit; every later call fails once
// the server has sent nothing for `wait_timeout_ms`, and as soon as `*cancel` is set. A channel is
// used by one thread at a time.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace sorbel {

// A gRPC status, or one of the two ends this client puts to a call itself.
struct FlightStatus {
  int code = 0;             // the gRPC code; 0 is OK
  std::string message;      // the status message
  bool timed_out = false;   // the connect limit or the wait limit ran out
  bool cancelled = false;   // *cancel was set
  bool ok() const { return code == 0 && !timed_out && !cancelled; }
};

struct FlightChannelSpec {
  std::string host;  // as given: the target's host and the TLS server name
  std::uint16_t port = 0;
  bool tls = false;
  std::string roots_pem;  // with tls: the only trusted roots
  std::int64_t connect_timeout_ms = 30'000;
  std::int64_t wait_timeout_ms = 30 * 60'000;
  const std::atomic<bool>* cancel = nullptr;  // may be null
};

struct FlightEndpointOut {
  bool has_ticket = false;
  std::string ticket;
};

struct FlightInfoOut {
  std::string schema;  // the encapsulated IPC schema, as sent
  std::vector<FlightEndpointOut> endpoints;
  std::int64_t total_records = -1;
};

// Receives one FlightData of a DoGet: its data_header and data_body, which the callee may move
// from. Returning false stops the stream (the call then ends with `stopped`).
using FlightDataFn = bool (*)(void* context, std::string& header, std::string& body);

struct FlightGetResult {
  FlightStatus status;
  std::uint64_t received = 0;  // FlightData messages handed to the callback
  bool stopped = false;        // the callback asked to stop
};

struct FlightPutResult {
  FlightStatus status;
  std::uint64_t results = 0;  // PutResult messages received
  std::string first_metadata;  // the app_metadata of the first of them
};

struct FlightBridge {
  // A connected channel, or null with `*status` saying why (code 14 "transport error" for a
  // failed attempt). Free it with close.
  void* (*open)(const FlightChannelSpec& spec, FlightStatus* status);
  void (*close)(void* channel);
  // Handshake with one empty HandshakeRequest and the metadata "authorization" = `authorization`.
  // `*token` gets the "authorization" value of the response's initial metadata, `*has_token`
  // whether there was one; the response messages are not read.
  FlightStatus (*handshake)(void* channel, const std::string& authorization, std::string* token, bool* has_token);
  // GetFlightInfo for a CMD descriptor carrying `command`.
  FlightStatus (*get_flight_info)(void* channel, const std::string& authorization, const std::string& command,
                                  FlightInfoOut* out);
  // DoGet of `ticket`, each FlightData handed to `fn` as it arrives.
  FlightGetResult (*do_get)(void* channel, const std::string& authorization, const std::string& ticket, FlightDataFn fn,
                            void* context);
  // DoPut of one FlightData whose descriptor is a CMD carrying `command`, then the results read
  // to the end of the stream.
  FlightPutResult (*do_put_command)(void* channel, const std::string& authorization, const std::string& command);
};

}  // namespace sorbel
