#include "engine/connectors/databases/arrow/flight/sql_query.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "engine/base/process/child_process.h"
#include "engine/base/os_random.h"
#include "engine/connectors/databases/arrow/flight/flight_bridge/flight_bridge.h"
#include "engine/connectors/databases/arrow/ipc_reader.h"
#include "engine/connectors/databases/arrow/writer_protocol.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

// Rows per row group of the result file. The writer encodes a row group once it is full, so
// groups much smaller than its default of a million rows let the encoding keep pace with the
// stream instead of all of it waiting for the last batch (a million rows land in about two
// thirds of the time); DuckDB reads the groups of the file in parallel all the same.
constexpr long long kFlightRowGroupRows = 65'536;

// The writer's failure in the query's words.
EngineError flight_writer_error(const ArrowWriterFailure& f, const fs::path& output, std::string_view during) {
  if (f.cancelled) return EngineError::cancelled();
  if (f.message.find("support could not be loaded") != std::string::npos) return EngineError::other("gizmosql: " + f.message);
  if (f.step == arrow_writer::kStepTempParquet)
    return EngineError::query(fmt::format("gizmosql: create {}: {}", output.string(), f.message));
  if (f.step == arrow_writer::kStepDuckdb)
    return EngineError::other("gizmosql: Parquet writer support could not be loaded: " + f.message);
  if (f.step == arrow_writer::kStepWriteParquet || f.step == arrow_writer::kStepWriterPanicked)
    return EngineError::query("gizmosql: write parquet: " + f.message);
  return EngineError::query(fmt::format("gizmosql: {}: {}", during, f.message));
}

// A name beside `output` that no one can predict, for the file while it is written.
Result<fs::path> flight_partial_path(const fs::path& output) {
  unsigned char random[8];
  if (auto r = fill_os_random(random); !r)
    return query_error(fmt::format("gizmosql: create {}: {}", output.string(), os_error_text(r.error())));
  std::string tag;
  for (unsigned char b : random) tag += fmt::format("{:02x}", b);
  return output.parent_path() / fmt::format(".{}.{}.partial", output.filename().string(), tag);
}

// What the DoGet callback keeps between messages, across all endpoints.
struct FlightReadState {
  const ArrowWriterPlaces& places;
  ParquetOutput partial;
  fs::path output;
  std::optional<ArrowBatchWriter> writer;
  std::optional<arrow_ipc::IpcSchema> file_schema;  // the writer's columns
  bool schema_announced = false;                    // file_schema is the FlightInfo's, no batch yet
  std::string first_stream_header;                  // the first endpoint schema seen
  std::uint64_t rows = 0;
  // The endpoint being read: its number from 0 and the schema its stream began with.
  std::size_t endpoint = 0;
  std::optional<arrow_ipc::IpcSchema> stream_schema;
  std::string stream_header;
  bool stream_checked = false;  // its columns were compared with the file's
  // Why the callback stopped the stream.
  std::optional<EngineError> failure;

  bool fail(EngineError e) {
    failure = std::move(e);
    return false;
  }
  bool decode_failure(std::string why) { return fail(EngineError::query("gizmosql: decode arrow: " + why)); }

  Result<void> start_writer(const arrow_ipc::IpcSchema& schema) {
    auto started = ArrowBatchWriter::start(places, schema.c_schema(), partial);
    if (!started) return std::unexpected(flight_writer_error(started.error(), output, "parquet"));
    writer.emplace(std::move(*started));
    return {};
  }

  bool on_message(std::string& header, std::string& body) {
    // A FlightData may carry only application metadata; it holds no Arrow data.
    if (header.empty()) return true;
    auto kind = arrow_ipc::message_kind(header);
    if (!kind) return decode_failure(kind.error());
    if (!stream_schema) {
      if (*kind != arrow_ipc::MessageKind::Schema)
        return decode_failure(fmt::format("the stream of endpoint {} does not begin with a schema", endpoint + 1));
      auto schema = arrow_ipc::read_schema_message(header);
      if (!schema) return decode_failure(schema.error());
      if (first_stream_header.empty()) first_stream_header = header;
      stream_header = header;
      stream_schema.emplace(std::move(*schema));
      return true;
    }
    if (*kind == arrow_ipc::MessageKind::DictionaryBatch)
      return decode_failure("the stream carries a dictionary batch, which is not supported");
    if (*kind != arrow_ipc::MessageKind::RecordBatch)
      return decode_failure(fmt::format("the stream of endpoint {} carries a message other than a record batch", endpoint + 1));
    if (!stream_checked) {
      stream_checked = true;
      if (!file_schema) {
        // The file takes the columns of its first batch.
        if (auto r = start_writer(*stream_schema); !r) return fail(r.error());
        auto again = arrow_ipc::read_schema_message(stream_header);
        if (!again) return decode_failure(again.error());
        file_schema.emplace(std::move(*again));
      } else if (!stream_schema->same_columns(*file_schema)) {
        if (!schema_announced)
          return decode_failure(fmt::format("endpoint {} sends other columns than the first batch had", endpoint + 1));
        // The FlightInfo announced other columns than the batches carry: the file takes the
        // batches'. Nothing has been written yet, so the writer starts over.
        writer.reset();
        file_schema.reset();
        if (auto r = start_writer(*stream_schema); !r) return fail(r.error());
        auto again = arrow_ipc::read_schema_message(stream_header);
        if (!again) return decode_failure(again.error());
        file_schema.emplace(std::move(*again));
      }
      schema_announced = false;
    }
    ArrowArray batch{};
    auto read = arrow_ipc::read_record_batch(*stream_schema, header, std::make_shared<const std::string>(std::move(body)),
                                             &batch);
    if (!read) return decode_failure(read.error());
    const std::uint64_t n = static_cast<std::uint64_t>(batch.length);
    auto written = writer->write(batch);
    batch.release(&batch);
    if (!written) return fail(flight_writer_error(written.error(), output, "write parquet"));
    rows += n;
    return true;
  }

  void next_endpoint() {
    ++endpoint;
    stream_schema.reset();
    stream_checked = false;
  }
};

bool flight_data_callback(void* context, std::string& header, std::string& body) {
  return static_cast<FlightReadState*>(context)->on_message(header, body);
}

struct FlightPartialFileGuard {
  fs::path path;
  ~FlightPartialFileGuard() {
    if (!path.empty()) {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  }
};

}  // namespace

Result<std::uint64_t> gizmosql_query_to_parquet(const GizmoSqlConnSpec& spec, const std::string& query,
                                                const fs::path& output, const ArrowWriterPlaces& places,
                                                const GizmoSqlLimits& limits) {
  TRY_ASSIGN(GizmoSqlClient client, gizmosql_connect(spec, limits));
  const FlightBridge& bridge = client.bridge();
  const std::string command = pack_statement_command(kCommandStatementQueryUrl, query);
  TRY(check_flight_metadata_value(client.authorization()));
  FlightInfoOut info;
  const FlightStatus asked = bridge.get_flight_info(client.channel(), client.authorization(), command, &info);
  if (!asked.ok())
    return std::unexpected(flight_call_error("gizmosql: get_flight_info", asked.code, asked.message, asked.timed_out,
                                             asked.cancelled, limits.wait_timeout));
  // Every endpoint is fetched, so an answer that cannot be is refused before the first fetch.
  for (const FlightEndpointOut& endpoint : info.endpoints)
    if (!endpoint.has_ticket) return query_error("gizmosql: endpoint without a ticket");

  TRY_ASSIGN(fs::path partial_path, flight_partial_path(output));
  FlightPartialFileGuard guard{partial_path};
  FlightReadState state{places, ParquetOutput{}, output};
  state.partial.path = partial_path;
  state.partial.row_group_size = kFlightRowGroupRows;

  // Columns announced up front start the writer at once, so the helper readies DuckDB while the
  // first endpoint is fetched.
  if (!info.endpoints.empty()) {
    if (auto announced = arrow_ipc::read_encapsulated_schema(info.schema)) {
      TRY(state.start_writer(*announced));
      state.file_schema.emplace(std::move(*announced));
      state.schema_announced = true;
    }
  }

  for (const FlightEndpointOut& endpoint : info.endpoints) {
    if (limits.cancel != nullptr && limits.cancel->load()) return cancelled_error();
    TRY(check_flight_metadata_value(client.authorization()));
    const FlightGetResult got =
        bridge.do_get(client.channel(), client.authorization(), endpoint.ticket, flight_data_callback, &state);
    if (state.failure) return std::unexpected(std::move(*state.failure));
    if (!got.status.ok())
      return std::unexpected(flight_call_error(got.received == 0 ? "gizmosql: do_get" : "gizmosql: stream",
                                               got.status.code, got.status.message, got.status.timed_out,
                                               got.status.cancelled, limits.wait_timeout));
    state.next_endpoint();
  }

  if (!state.writer) {
    // No batch at all: the file still gets the result's columns.
    auto announced = arrow_ipc::read_encapsulated_schema(info.schema);
    if (announced)
      state.file_schema.emplace(std::move(*announced));
    else if (auto streamed = arrow_ipc::read_schema_message(state.first_stream_header); streamed)
      state.file_schema.emplace(std::move(*streamed));
    else
      return query_error("gizmosql: response carried no schema");
    TRY(state.start_writer(*state.file_schema));
  }
  auto finished = state.writer->finish();
  state.writer.reset();
  if (!finished) return std::unexpected(flight_writer_error(finished.error(), output, "close parquet"));
  std::error_code ec;
  fs::rename(partial_path, output, ec);
  if (ec) return query_error(fmt::format("gizmosql: create {}: {}", output.string(), ec.message()));
  guard.path.clear();
  return state.rows;
}

}  // namespace sorbel
