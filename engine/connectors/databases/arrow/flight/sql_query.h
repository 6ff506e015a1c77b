#pragma once
// A Flight SQL query written into one Parquet file: GetFlightInfo for the statement, DoGet of
// every endpoint in the server's order, the Arrow IPC messages read by ipc_reader.h and the
// batches written by the one Arrow-to-Parquet writer (ArrowBatchWriter, writer.h).
//
// Batches stream through: each FlightData is decoded and handed to the writer as it arrives, so
// memory holds a few batches, not the result. The file is written under a temporary name beside
// the output and renamed onto it only when every endpoint was read and the writer closed, so a
// failed query leaves an earlier file of that name as it was and no partial file behind.

#include <cstdint>
#include <filesystem>
#include <string>

#include "engine/connectors/databases/arrow/flight/sql_client.h"
#include "engine/connectors/databases/arrow/writer.h"
#include "engine/error.h"

namespace sorbel {

// Runs `query` on the server and writes the result into `output`; returns the rows written (the
// sum of the batches' rows, never the server's total_records). The file's columns are those of
// the first batch, else those the FlightInfo announces, else those of the first stream. Every
// endpoint's ticket is fetched from the connection's own server, whatever its locations say.
//
// Errors (Query): those of gizmosql_connect; "gizmosql: bad token"; "gizmosql: get_flight_info:
// {status}"; "gizmosql: endpoint without a ticket" (before anything is fetched); "gizmosql:
// do_get: {status}" (before the first message) and "gizmosql: stream: {status}" (after it);
// "gizmosql: decode arrow: {why}" (a message that does not read, a dictionary batch, a later
// endpoint whose batches have other columns); "gizmosql: response carried no schema";
// "gizmosql: create {path}: {why}", "gizmosql: parquet: {why}", "gizmosql: write parquet: {why}",
// "gizmosql: close parquet: {why}" from the writer. Other when the writer helper is missing.
Result<std::uint64_t> gizmosql_query_to_parquet(const GizmoSqlConnSpec& spec, const std::string& query,
                                                const std::filesystem::path& output, const ArrowWriterPlaces& places,
                                                const GizmoSqlLimits& limits = {});

}  // namespace sorbel
