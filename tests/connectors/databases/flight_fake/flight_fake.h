#pragma once
// A fake Arrow Flight SQL server for the GizmoSQL tests and benchmark: no GizmoSQL server is
// packaged for this system, so a grpc++ server on loopback answers the four calls the client
// makes (Handshake, GetFlightInfo, DoGet, DoPut) from a script, and records every call with its
// metadata and the statement it carried. It decodes the Flight SQL commands with protobuf's own
// reader, independently of the client's encoder.
//
// Also here: a small Arrow IPC writer (flatbuffers, from the reader's arrow_ipc.fbs) for batches
// a test makes in code, and the messages of an IPC stream file, for the fixtures apache-arrow
// wrote. Only standard types in this header: grpc++ stays inside flight_fake.cpp.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace sorbel::testing_support {

// One FlightData a DoGet sends: an IPC message's flatbuffer header and its body.
struct FlightMessage {
  std::string header;
  std::string body;
};

struct FakeStatus {
  int code = 2;  // a gRPC status code
  std::string message;
};

struct FakeEndpoint {
  std::optional<std::string> ticket;  // none: the endpoint has no ticket
  std::string location;               // a Location uri; empty: none
  std::vector<FlightMessage> messages;
  std::optional<FakeStatus> fail_after;  // the DoGet ends with this status after the messages
  bool stall = false;                    // after the messages, the DoGet waits until cancelled
};

struct FakeQueryAnswer {
  std::string schema;  // FlightInfo.schema
  std::vector<FakeEndpoint> endpoints;
  std::int64_t total_records = -1;
  std::optional<FakeStatus> fail;  // GetFlightInfo fails with this status
};

struct FakeUpdateAnswer {
  std::vector<std::string> results;  // the app_metadata of each PutResult sent
  std::optional<FakeStatus> fail;    // the DoPut ends with this status after the results
};

struct FakeHandshake {
  std::optional<std::string> token = "Bearer fake-token-1";  // none: no authorization header
  std::optional<FakeStatus> fail;                              // refuse with this status
  bool stall = false;                                           // never answer
};

// A call as the server saw it. `detail` is the query (GetFlightInfo), the statement (DoPut) or
// the ticket (DoGet); `command_type` the type URL of the command; `authorization` every
// "authorization" metadata value, in order.
struct FakeCall {
  std::string method;
  std::vector<std::string> authorization;
  std::string detail;
  std::string command_type;
};

class FakeFlightServer {
 public:
  struct Tls {
    std::string cert_pem;
    std::string key_pem;
  };
  explicit FakeFlightServer(std::optional<Tls> tls = std::nullopt);
  ~FakeFlightServer();
  FakeFlightServer(const FakeFlightServer&) = delete;
  FakeFlightServer& operator=(const FakeFlightServer&) = delete;

  int port() const;
  void set_handshake(FakeHandshake handshake);
  // Answers each GetFlightInfo; DoGet serves the tickets of the latest answer.
  void set_query(std::function<FakeQueryAnswer(const std::string& query)> answer);
  // Answers each DoPut statement.
  void set_update(std::function<FakeUpdateAnswer(const std::string& statement)> answer);
  std::vector<FakeCall> calls() const;
  std::size_t count(std::string_view method) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// ---- Arrow IPC for tests ----

using IpcValues = std::variant<std::vector<std::optional<std::int64_t>>, std::vector<std::optional<double>>,
                               std::vector<std::optional<std::string>>>;

struct IpcColumn {
  std::string name;
  IpcValues values;  // int64 ("l"), float64 ("g") or utf8 ("u") values
};

// The flatbuffer of a Schema message for these columns.
std::string ipc_schema_header(const std::vector<IpcColumn>& columns);
// The same, encapsulated (continuation marker, length, flatbuffer): a FlightInfo's schema.
std::string ipc_encapsulated_schema(const std::vector<IpcColumn>& columns);
// A RecordBatch message of rows [begin, end) of the columns.
FlightMessage ipc_record_batch(const std::vector<IpcColumn>& columns, std::size_t begin, std::size_t end);

// A RecordBatch header written field by field, for headers no honest writer makes: `nodes` are
// (length, null_count) pairs, `buffers` (offset, length) pairs.
std::string ipc_raw_batch_header(std::int64_t length, const std::vector<std::pair<std::int64_t, std::int64_t>>& nodes,
                                 const std::vector<std::pair<std::int64_t, std::int64_t>>& buffers,
                                 std::int64_t body_length, bool compressed = false);

// The schema message followed by one batch per `rows_per_batch` rows.
std::vector<FlightMessage> ipc_messages(const std::vector<IpcColumn>& columns, std::size_t rows_per_batch);

// The messages of an IPC stream file (a fixture), as a DoGet sends them.
std::vector<FlightMessage> ipc_file_messages(const std::string& path);
// The first message of an IPC stream file, encapsulated: its schema as a FlightInfo carries it.
std::string ipc_file_schema(const std::string& path);

#ifdef SORBEL_FLIGHT_FIXTURES
// A file of tests/connectors/databases/flight_fixtures.
inline std::string flight_fixture(std::string_view name) {
  return std::string(SORBEL_FLIGHT_FIXTURES) + "/" + std::string(name);
}
#endif

}  // namespace sorbel::testing_support
