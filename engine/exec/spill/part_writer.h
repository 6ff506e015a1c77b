#pragma once
// The Parquet parts of a rolling spill, written while the rows of the next part are produced.
// Each staged part (a JSON-lines file) is handed over to one of a few threads of the writer,
// which has DuckDB copy it into its Parquet part and then deletes it. Writing a part in the
// producer's own thread held the producer up for as long as DuckDB took, part after part.
//
// The queue is bounded: a producer that runs ahead waits until a thread is free, so no more
// than kSpillPartThreads + kSpillPartsQueued staged parts are on disk besides the one being
// filled. The first part that fails stops the writer; its error is what every later call
// returns. Destroying the writer (or stop()) kills the DuckDB programs still running, drops
// the parts not yet started and joins the threads; it deletes no file (the spill deletes its
// parts folder).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/error.h"

namespace sorbel {

inline constexpr std::size_t kSpillPartThreads = 2;
inline constexpr std::size_t kSpillPartsQueued = 1;

class SpillPartWriter {
 public:
  // `columns` is read_json's column list for the staged rows (SpillRolling::columns). `temp_dir`
  // is where DuckDB may spill while it writes a part (inside the spill's private parts folder).
  // `cancel` (may be null) is the run's stop, watched while a caller waits on the writer.
  SpillPartWriter(std::filesystem::path duckdb_bin, std::string columns, std::filesystem::path temp_dir,
                  const std::atomic<bool>* cancel);
  SpillPartWriter(const SpillPartWriter&) = delete;
  SpillPartWriter& operator=(const SpillPartWriter&) = delete;
  ~SpillPartWriter();

  // Queues `staged` to become `part`, waiting while the queue is full. Errors: the first failed
  // part's error (DuckDB's, as run_duckdb_sql gives it), or Cancelled when the run's stop came
  // while waiting; `staged` is then left where it is.
  Result<void> submit(std::filesystem::path staged, std::filesystem::path part);
  // Waits until every queued part is written. Errors: as submit.
  Result<void> drain();
  // The first failure so far, without waiting.
  Result<void> failure() const;
  // Kills the DuckDB programs still running and stops the threads; idempotent.
  void stop() noexcept;

 private:
  struct Job {
    std::filesystem::path staged;
    std::filesystem::path part;
  };
  void work();
  // Waits under `lock` until `done` holds, watching the run's stop. Errors: as submit.
  template <typename Done>
  Result<void> wait_for(std::unique_lock<std::mutex>& lock, Done done);

  const std::filesystem::path duckdb_bin_;
  const std::string columns_;
  const std::filesystem::path temp_dir_;
  const std::atomic<bool>* const cancel_;
  std::atomic<bool> stopping_{false};  // DuckDB's own cancel flag for the parts being written

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> queue_;
  std::size_t running_ = 0;
  std::optional<EngineError> failure_;
  std::vector<std::thread> threads_;
};

}  // namespace sorbel
