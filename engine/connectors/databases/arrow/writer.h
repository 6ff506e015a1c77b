#pragma once
// The engine's side of the Arrow writer helper (`lib/sorbel/sorbel-arrow-writer`, protocol in
// writer_protocol.h): one call per job, each starting one helper process.
//
// - run_adbc_query_to_parquet: the helper loads an ADBC driver, runs one query and writes its
//   Arrow result into a Parquet file (the ADBC source).
// - run_adbc_ingest: the helper reads a Parquet file back as an Arrow stream and bulk-ingests it
//   through an ADBC driver (the ADBC sink).
// - ArrowBatchWriter: this process hands the helper Arrow batches it made itself (a Flight SQL
//   result, an Oracle export) and the helper writes them into a Parquet file.
//
// In the helper, a feed thread reads the batches and a writer thread (`parquet_writer_thread`)
// writes them through DuckDB, loaded from libduckdb.so by its ADBC entry, with at most
// arrow_writer::kQueueBatches batches between them. A driver or DuckDB that crashes ends the
// helper, never this process: the job then fails with step kStepHelper and a message naming the
// helper and how it ended. This process never loads libduckdb or a driver.
//
// Credentials (ADBC options) reach the helper only through its standard input; the helper's
// error texts are its layers' own and are passed on as they are.
//
// Thread safety: each call and each ArrowBatchWriter is independent; an ArrowBatchWriter is
// used from one thread, and must not outlive the thread that started it (the helper's
// parent-death signal follows that thread, see engine/base/process/child_process.h).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/arrow_c_data.h"
#include "engine/error.h"

namespace sorbel {

struct EngineContext;

// The step of a failure that the helper itself did not report: it could not be started, it
// crashed, it ended without its last word, or it broke the protocol.
inline constexpr std::string_view kArrowWriterStepHelper = "helper";

// A failed job: the helper's step (writer_protocol.h kStep..., or kArrowWriterStepHelper)
// and the failing layer's text; `cancelled` when the run's cancel flag ended it.
struct ArrowWriterFailure {
  std::string step;
  std::string message;
  bool cancelled = false;
};

struct ArrowWriterOutcome {
  std::uint64_t rows = 0;     // to_parquet: rows written
  std::int64_t affected = -1;  // adbc_ingest: the driver's count, -1 when it gives none
};

using ArrowWriterResult = std::expected<ArrowWriterOutcome, ArrowWriterFailure>;

// Where a job runs and how long it may take.
struct ArrowWriterPlaces {
  std::filesystem::path work_dir;        // the run's private folder (DuckDB spills there)
  std::filesystem::path duckdb_library;  // libduckdb.so (writer_duckdb_library)
  std::filesystem::path program;         // empty: arrow_writer_program()
  const std::atomic<bool>* cancel = nullptr;
  // The whole job; absent: no limit beyond the run's own.
  std::optional<std::chrono::steady_clock::duration> time_limit;
  // How long the helper may take to load an ADBC driver and connect, and to open the batch
  // FIFO (ArrowBatchWriter).
  std::chrono::milliseconds connect_timeout{30'000};
  // Receives the helper's trace events (kEventTrace) as they arrive; empty: dropped.
  std::function<void(std::string_view)> on_trace;
};

// An ADBC driver and its database options, in order (uri, username, password, driver keys).
struct AdbcDriverSpec {
  std::string driver;
  std::optional<std::string> entrypoint;
  std::vector<std::pair<std::string, std::string>> options;
};

// The Parquet file a to_parquet job writes: created here before the start (0600, exclusive,
// replacing a file of that name) and written in place by the helper.
struct ParquetOutput {
  std::filesystem::path path;
  long long row_group_size = 1'000'000;
  std::optional<std::string> compression;  // "snappy", "zstd", "gzip", "lz4_raw", "uncompressed"
};

struct AdbcIngestTarget {
  std::string table;
  std::string ingest_mode;  // the adbc.ingest.mode value
  std::optional<std::string> schema;
  std::optional<std::string> catalog;
};

// The helper: "sorbel-arrow-writer" in the bridge folder (engine/base/bridge_module.h).
std::filesystem::path arrow_writer_program();

// libduckdb.so beside the DuckDB program the run starts (whose run path is "$ORIGIN"), the
// program found on PATH when it is a bare name. Error: Other "Parquet writer support could not
// be loaded: {path} does not exist".
Result<std::filesystem::path> writer_duckdb_library(const EngineContext& ctx);

// Runs `query` through the driver and writes its result into `output`.
ArrowWriterResult run_adbc_query_to_parquet(const ArrowWriterPlaces& places, const AdbcDriverSpec& driver,
                                            const std::string& query, bool clickhouse_rewrite,
                                            const ParquetOutput& output);

// Runs a to_parquet job whose rows the helper reads itself through a client library it loads
// (`feed`, e.g. kFeedOracle): `feed_member_json` is the JSON text of the job's member named
// after the feed. `output` is created here first, as for run_adbc_query_to_parquet.
ArrowWriterResult run_client_to_parquet(const ArrowWriterPlaces& places, std::string_view feed,
                                        std::string_view feed_member_json, const ParquetOutput& output);

// Ingests the Parquet file `input` into `target` through the driver, as one bound stream.
ArrowWriterResult run_adbc_ingest(const ArrowWriterPlaces& places, const AdbcDriverSpec& driver,
                                  const AdbcIngestTarget& target, const std::filesystem::path& input);

// A to_parquet job fed from this process. start() creates the output, starts the helper and
// sends it the schema; write() sends one batch (the batch stays the caller's: it is copied
// out); finish() ends the stream and waits for the helper's count. Dropping the writer before
// finish() aborts the job: the helper is stopped and the output is left as it is. Each call
// fails with the helper's own failure once the helper has stopped. Move-only.
class ArrowBatchWriter {
 public:
  static std::expected<ArrowBatchWriter, ArrowWriterFailure> start(const ArrowWriterPlaces& places,
                                                                  const ArrowSchema& schema,
                                                                  const ParquetOutput& output);
  ArrowBatchWriter(ArrowBatchWriter&&) noexcept;
  ArrowBatchWriter& operator=(ArrowBatchWriter&&) noexcept;
  ~ArrowBatchWriter();

  std::expected<void, ArrowWriterFailure> write(const ArrowArray& batch);
  ArrowWriterResult finish();

  struct State;

 private:
  explicit ArrowBatchWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace sorbel
