#pragma once
// The conversation between the engine and its Arrow writer helper, `lib/sorbel/sorbel-arrow-writer`
// (sources in arrow_writer_bridge/). Shared by both ends; standard C++ only, so the helper
// compiles it without the engine.
//
// Why a helper program: turning Arrow batches into Parquet takes DuckDB, and feeding it takes an
// ADBC driver or another client library, all loaded at run time into a process. Loaded into the
// runner, a crash in any of them would end the runner; the runner runs DuckDB only as a child
// process. So one run of the writer is one child process: a crash ends that child, and the stage
// that started it fails naming the helper.
//
// One run of the helper ("a job"):
//   1. The engine starts `sorbel-arrow-writer` with no arguments (nothing secret ever reaches
//      argv) through run_child, in its own process group, with a time limit and the run's cancel
//      flag; it dies with the runner.
//   2. Its standard input carries one JSON object, the job, then ends. Credentials (ADBC
//      options) travel only there.
//   3. With the "frames" feed, the batches come through a FIFO in the run's private folder that
//      the job names ("frames"): the encoded frames of frames.h, a schema frame, batch
//      frames, then an end frame (or an abort frame).
//   4. The helper prints one JSON object per line on standard output (kEvent... below) and
//      exits 0 after a "done" line, 1 after an "error" line. Anything else (a signal, a missing
//      "done") is a crash of the helper.
//
// Job members (every key below is fixed; unknown keys are refused by the helper):
//   "action":    kActionToParquet  — read an Arrow stream from the feed, write it to "output"
//                kActionAdbcIngest — read the Parquet file "input", bulk-ingest it through ADBC
//   "duckdb_library": path of libduckdb.so, loaded through its ADBC entry `duckdb_adbc_init`
//   "work_dir":  the run's private folder: DuckDB's spill folder; nothing else is left there
//   "connect_timeout_ms": how long loading the driver and connecting may take (30,000 unless
//                set); past it the job fails at step "connect"
//   to_parquet:
//     "feed":    kFeedAdbc (the helper runs "adbc"."query" through an ADBC driver),
//                kFeedFrames (the engine sends the batches through the FIFO "frames") or
//                kFeedOracle (the helper logs on to Oracle through libclntsh.so, runs
//                "oracle"."sql" and writes its rows; the member's form is
//                oracle_export_job_json's, engine/connectors/databases/oracle/export.h)
//     "output":  the Parquet file to write; the engine creates it (0600, exclusive) and the
//                helper writes into it in place
//     "row_group_size": rows per row group (1,000,000 unless the caller says otherwise)
//     "compression": "snappy", "zstd", "gzip", "lz4_raw" or "uncompressed" (absent: DuckDB's
//                    default)
//     "frames":  the FIFO path, kFeedFrames only
//   "oracle" (kFeedOracle): the export job, its password included
//   adbc_ingest:
//     "input":   the Parquet file to read
//   "adbc" (kFeedAdbc and adbc_ingest): {
//     "driver": path or bare name, "entrypoint": text or null,
//     "options": [[key, value], ...] database options in order (uri, username, password, ...),
//     to_parquet: "query": SQL text, "clickhouse": true to apply the ClickHouse type rewrite,
//     adbc_ingest: "ingest_mode": the value of adbc.ingest.mode, "table": text,
//                  "schema": text or null, "catalog": text or null }
//
// Events (one JSON object per line, in this order):
//   {"event":"progress","rows":N}    now and then while batches are written
//   {"event":"trace","message":M}    kFeedOracle: a line for the stage's trace
//   {"event":"done","rows":N}        to_parquet: N rows written and the file closed
//   {"event":"done","affected":N}    adbc_ingest: the driver's count, -1 when it gives none
//   {"event":"error","step":S,"message":M}  the job failed at step S (kStep... below); M is the
//                                    failing layer's own text and never holds an option value

#include <string_view>

namespace sorbel::arrow_writer {

inline constexpr std::string_view kProgramName = "sorbel-arrow-writer";

inline constexpr std::string_view kActionToParquet = "to_parquet";
inline constexpr std::string_view kActionAdbcIngest = "adbc_ingest";
inline constexpr std::string_view kFeedAdbc = "adbc";
inline constexpr std::string_view kFeedFrames = "frames";
inline constexpr std::string_view kFeedOracle = "oracle";

inline constexpr std::string_view kEventProgress = "progress";
inline constexpr std::string_view kEventDone = "done";
inline constexpr std::string_view kEventError = "error";
inline constexpr std::string_view kEventTrace = "trace";

// Steps an "error" event names. Each caller puts its own words around them (the ADBC source
// reports kStepExecute as "adbc: execute: {}", the Oracle export kStepWriteParquet as
// "oracle: write parquet: {}").
inline constexpr std::string_view kStepJob = "job";                  // the job or a frame did not read
inline constexpr std::string_view kStepDuckdb = "duckdb";            // libduckdb could not be loaded
inline constexpr std::string_view kStepLoadDriver = "load_driver";
inline constexpr std::string_view kStepOpenDatabase = "open_database";
inline constexpr std::string_view kStepConnect = "connect";
inline constexpr std::string_view kStepStatement = "statement";
inline constexpr std::string_view kStepSetQuery = "set_query";
inline constexpr std::string_view kStepExecute = "execute";
inline constexpr std::string_view kStepTempParquet = "temp_parquet";      // the output cannot be opened
inline constexpr std::string_view kStepReadBatch = "read_batch";          // the feed yielded an error
inline constexpr std::string_view kStepWriteParquet = "write_parquet";    // the writer failed
inline constexpr std::string_view kStepWriterPanicked = "writer_panicked";  // the writer thread threw
inline constexpr std::string_view kStepIngestMode = "set_ingest_mode";
inline constexpr std::string_view kStepTargetTable = "set_target_table";
inline constexpr std::string_view kStepTargetSchema = "set_target_schema";
inline constexpr std::string_view kStepTargetCatalog = "set_target_catalog";
inline constexpr std::string_view kStepOpenTempParquet = "open_temp_parquet";
inline constexpr std::string_view kStepReadTempParquet = "read_temp_parquet";
inline constexpr std::string_view kStepParquetReader = "parquet_reader";
inline constexpr std::string_view kStepBindRows = "bind_rows";
inline constexpr std::string_view kStepIngest = "ingest";
// kFeedOracle: the steps of an Oracle export job; the message of kStepOracleExport is the
// export's whole error text ("oracle row: ...", "oracle: write parquet: ...").
inline constexpr std::string_view kStepOracleConnect = "oracle_connect";
inline constexpr std::string_view kStepOraclePin = "oracle_pin";
inline constexpr std::string_view kStepOraclePrepare = "oracle_prepare";
inline constexpr std::string_view kStepOracleQuery = "oracle_query";
inline constexpr std::string_view kStepOracleExport = "oracle_export";

// Batches the hand-over queue between the feed and the writer thread holds at most: a slow
// disk holds the feed back instead of filling memory.
inline constexpr int kQueueBatches = 8;
inline constexpr long long kDefaultRowGroupSize = 1'000'000;

}  // namespace sorbel::arrow_writer
