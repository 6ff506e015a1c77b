#pragma once
// Streaming an Oracle result into a Parquet file: the fetch loop (oracle_export_rows), which
// appends rows to the Arrow builders of an EncodeSink and hands full batches to a writer, and
// one whole export job (run_oracle_export_job): a session of its own, pinned to a read SCN when
// one is given, runs one query and exports it.
//
// Where a job runs is the caller's choice (export_runner.h): with the Oracle client
// library, inside the Arrow writer helper, whose Parquet writer thread is the writer, so a
// crash in the client ends the helper and never the runner; with an in-process client (the
// tests' fake), here, feeding the helper batches through ArrowBatchWriter. Standard C++ only,
// so the helper compiles it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/arrow_c_data.h"
#include "engine/connectors/databases/oracle/arrow.h"
#include "engine/connectors/databases/oracle/client.h"
#include "engine/error.h"

namespace sorbel {

// Rows per Arrow batch for `columns` columns (taken as 1 when 0): 2,000,000 / columns, at
// least 1024 and at most 65,536, so a batch holds about two million cells.
std::size_t oracle_rows_per_batch(std::size_t columns);
// Rows per Parquet row group: 16,000,000 / columns, at least 8192 and at most 131,072.
long long oracle_row_group_rows(std::size_t columns);
// The Parquet compression for a codec name, compared in upper case: absent, empty,
// "UNCOMPRESSED" and "NONE" give "uncompressed", "SNAPPY" "snappy", "GZIP" "gzip", "LZ4" and
// "LZ4_RAW" "lz4_raw", anything else "zstd".
std::string oracle_parquet_codec(const std::optional<std::string>& name);

// Where an export's batches go: a Parquet writer on a thread or in a process of its own.
class OracleBatchWriter {
 public:
  virtual ~OracleBatchWriter() = default;
  // Takes the batch over (released either way). False when the writer no longer receives.
  virtual bool send(ArrowArray& batch) = 0;
  // Ends the stream and waits for the writer: the rows written, or its failure in the
  // export's words ("oracle: write parquet: {}", "oracle: parquet writer thread panicked").
  virtual Result<std::uint64_t> finish() = 0;
  // Ends the stream without waiting (the export failed; the writer closes the file with what
  // it received).
  virtual void abandon() = 0;
};

struct OracleExportHooks {
  const std::atomic<bool>* cancel = nullptr;  // read after every row
  // Receives the export's trace messages ("{} rows encoded" every 8 batches, the timing line);
  // empty: no trace.
  std::function<void(const std::string&)> trace;
  bool timing = false;  // measure fetch and encode time (SORBEL_ORACLE_TRACE_TIMING)
};

// oracle_export_parquet: every row of `rows` into `writer`, in batches sized for the fields.
// Returns the rows the writer wrote, or: Query "oracle row: {}" (a fetch error), the cell's
// error, "oracle: build arrow batch: {}", the writer's failure, Query "oracle: parquet writer
// stopped early", or Cancelled (after the writer closed the file with what it had).
Result<std::uint64_t> oracle_export_rows(OracleResultSet& rows, std::span<const OracleArrowField> fields,
                                         OracleBatchWriter& writer, const OracleExportHooks& hooks);

// One export: its own session, one query, one file.
struct OracleExportJob {
  std::string user, password, connect;
  std::string sql;
  std::optional<std::uint64_t> scn;  // the session reads at this SCN
  std::vector<OracleArrowField> fields;
  std::string output;                // the Parquet file
  std::optional<std::string> codec;  // as oracle_parquet_codec reads it
  bool trace = false;                // report the export's trace messages
  bool timing = false;
  long long logon_wait_ms = 30'000;
};

// The job as JSON text, and back (the Arrow writer helper's "oracle" member). Errors: the text
// naming the member that does not read.
std::string oracle_export_job_json(const OracleExportJob& job);
std::expected<OracleExportJob, std::string> oracle_export_job_from_json(std::string_view text);

enum class OracleJobStep { Connect, Pin, Prepare, Query, Export };

// A failed job: the step, and for every step but Export a Query error carrying the client's
// text alone, for Export the export's own error.
struct OracleJobFailure {
  OracleJobStep step = OracleJobStep::Export;
  EngineError error = EngineError::query("");
};

// Opens the writer for the job's file once the query is open; its error fails the job at step
// Export ("oracle: temp parquet: {}" when the file cannot be made).
using OracleWriterFactory = std::function<Result<std::unique_ptr<OracleBatchWriter>>()>;

// Logs on (oracle_connect, waiting logon_wait_ms), sets the session's date and timestamp
// formats (failures ignored), pins the session with
// "BEGIN DBMS_FLASHBACK.ENABLE_AT_SYSTEM_CHANGE_NUMBER(:1); END;" when the job has an SCN,
// prepares the query with 5000-row fetches, runs it and exports it. The session is closed
// before it returns.
std::expected<std::uint64_t, OracleJobFailure> run_oracle_export_job(std::shared_ptr<OracleClient> client,
                                                                    const OracleExportJob& job,
                                                                    const OracleWriterFactory& open_writer,
                                                                    const OracleExportHooks& hooks);

}  // namespace sorbel
