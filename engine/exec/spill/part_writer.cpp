/*
 * Hands staged JSON-lines files to worker threads, each running a separate DuckDB program that
 * writes one Parquet file. Submitting and draining callers share one mutex and one condition
 * variable with the workers; the jobs outstanding are the queued ones plus the running ones. A
 * failure is stored under that mutex and surfaces in later calls, and stopping is final.
 */
#include "engine/exec/spill/part_writer.h"

#include <chrono>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "engine/base/sql/text.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/duckdb/stage_probes.h"

namespace sorbel {

namespace fs = std::filesystem;

SpillPartWriter::SpillPartWriter(fs::path duckdb_bin, std::string columns, fs::path temp_dir,
                                 const std::atomic<bool>* cancel)
    : duckdb_bin_(std::move(duckdb_bin)), columns_(std::move(columns)), temp_dir_(std::move(temp_dir)), cancel_(cancel) {}

SpillPartWriter::~SpillPartWriter() { stop(); }

void SpillPartWriter::stop() noexcept {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  changed_.notify_all();
  // Joined without the mutex, because a worker must take it again to finish its job.
  for (std::thread& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

void SpillPartWriter::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    // Counted under the same lock as the pop, so drain() never sees a taken job as neither queued
    // nor running.
    ++running_;
    lock.unlock();
    // An in-memory DuckDB: the part needs nothing of the run database, and leaving its file
    // alone lets parts be written side by side while the run database stays free.
    const std::string sql = fmt::format(
        "SET temp_directory = '{0}'; "
        "COPY (SELECT * FROM read_json('{1}', format='newline_delimited', columns={{{2}}})) TO '{3}' "
        "(FORMAT PARQUET, COMPRESSION ZSTD);",
        sql_path_text(temp_dir_), sql_path_text(job.staged), columns_, sql_path_text(job.part));
    Result<void> written = run_duckdb_sql(duckdb_bin_, ":memory:", sql, &stopping_);
    std::error_code ec;
    fs::remove(job.staged, ec);
    lock.lock();
    --running_;
    if (!written && !failure_) {
      failure_ = std::move(written).error();
      // Nothing after a failed part is worth writing.
      queue_.clear();
    }
    changed_.notify_all();
  }
}

Result<void> SpillPartWriter::failure() const {
  std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(*failure_);
  return {};
}

template <typename Done>
Result<void> SpillPartWriter::wait_for(std::unique_lock<std::mutex>& lock, Done done) {
  for (;;) {
    // Tested before done(): a failure empties the queue, which would otherwise let drain() report
    // success.
    if (failure_) return std::unexpected(*failure_);
    if (done()) return {};
    if (cancel_ != nullptr && cancel_->load()) {
      // stop() locks this mutex itself and joins workers that need it.
      lock.unlock();
      stop();
      lock.lock();
      return cancelled_error();
    }
    // Setting the run's stop does not notify changed_, so the wait wakes every 50 ms to look at
    // it.
    changed_.wait_for(lock, std::chrono::milliseconds(50));
  }
}

Result<void> SpillPartWriter::submit(fs::path staged, fs::path part) {
  std::unique_lock lock(mutex_);
  if (stopping_) return cancelled_error();
  // A thread is added only when the outstanding jobs occupy all existing ones: the first submit
  // starts one, and a second starts another only if the first job is unfinished.
  if (threads_.size() < kSpillPartThreads && running_ + queue_.size() >= threads_.size()) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error& e) {
      // One thread is enough to go on with; none is an error.
      if (threads_.empty()) return query_error(fmt::format("spill: start a part writer: {}", e.what()));
    }
  }
  // With 2 threads and 1 queued part, a fourth job waits until one of three ends.
  TRY(wait_for(lock, [&] { return running_ + queue_.size() < kSpillPartThreads + kSpillPartsQueued; }));
  queue_.push_back(Job{std::move(staged), std::move(part)});
  changed_.notify_all();
  return {};
}

Result<void> SpillPartWriter::drain() {
  std::unique_lock lock(mutex_);
  if (stopping_) return cancelled_error();
  return wait_for(lock, [&] { return queue_.empty() && running_ == 0; });
}

}  // namespace sorbel
