#pragma once
// The writer half of the Arrow writer helper: a bounded queue of record batches, and the thread
// (`parquet_writer_thread`) that drains it into one Parquet file through DuckDB, loaded at run
// time from libduckdb.so: an in-memory database, held to a memory limit past which it spills
// into the run's private folder, scans the queue as an Arrow stream in one COPY, so the file is
// whole or the job fails. The reader side (open_writer_duckdb) reaches the same library through
// its ADBC entry.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "engine/base/arrow_c_data.h"
#include "engine/connectors/databases/arrow/arrow_writer_bridge/adbc_driver_manager.h"

namespace sorbel::arrow_writer {

// At most `capacity` batches between the feed and the writer. Closing from the feed's side ends
// the stream (after what is queued); closing from the writer's side makes every push fail.
class BatchQueue {
 public:
  explicit BatchQueue(std::size_t capacity) : capacity_(capacity) {}
  ~BatchQueue();
  // Takes the batch over. False when the writer has stopped (the batch is released).
  bool push(ArrowArray* batch);
  // Fills `out` with the next batch; false at the end (feed closed and nothing queued).
  bool pop(ArrowArray* out);
  void close_from_feed();
  void close_from_writer();
  std::uint64_t rows_popped() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::deque<ArrowArray> items_;
  std::size_t capacity_;
  bool feed_closed_ = false, writer_closed_ = false;
  std::uint64_t rows_popped_ = 0;
};

struct ParquetTarget {
  std::string output;
  long long row_group_size = 1'000'000;
  std::optional<std::string> compression;
};

// DuckDB, in memory, with its spill folder in `work_dir`. Step: duckdb.
Outcome<std::unique_ptr<AdbcSession>> open_writer_duckdb(const std::string& duckdb_library, const std::string& work_dir);

// A Parquet file being written from a queue by its own thread.
class ParquetWriter {
 public:
  // Starts parquet_writer_thread for batches of `schema`, with DuckDB from `duckdb_library`
  // spilling into `work_dir`.
  ParquetWriter(std::string duckdb_library, const std::string& work_dir, const ArrowSchema& schema, ParquetTarget target);
  ~ParquetWriter();
  BatchQueue& queue() { return queue_; }
  // Waits for the thread: the rows written, or its failure (write_parquet, writer_panicked).
  Outcome<std::uint64_t> wait();

 private:
  void run();
  Outcome<void> ingest_and_copy();
  std::string duckdb_library_, spill_dir_;
  ArrowSchema schema_{};
  ParquetTarget target_;
  BatchQueue queue_;
  std::optional<Failure> failure_;
  std::thread thread_;
};

// The text as a SQL string literal, quotes doubled.
std::string sql_text_literal(const std::string& text);

}  // namespace sorbel::arrow_writer
