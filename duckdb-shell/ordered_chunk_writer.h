#pragma once
// Turns result chunks into text on a few threads and hands the texts back in the order the
// chunks came. DuckDB computes a result on all its threads but hands it over on one; printing a
// million rows on that one thread takes longer than computing them, so the printing is spread.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/duckdb_capi.h"

namespace sorbel::shell {

class OrderedChunkWriter {
 public:
  //! Appends the text of a chunk to the string; called on the worker threads, several at once,
  //! each with a chunk of its own. `worker` numbers the thread (0 .. workers - 1), for state of
  //! its own.
  using Format = std::function<void(std::string& out, duckdb_data_chunk chunk, std::size_t worker)>;

  //! `workers` threads (at least one), started with the second chunk: a result of one chunk is
  //! printed on the calling thread.
  OrderedChunkWriter(Format format, std::size_t workers);
  OrderedChunkWriter(const OrderedChunkWriter&) = delete;
  OrderedChunkWriter& operator=(const OrderedChunkWriter&) = delete;
  //! Stops the threads; texts not taken are dropped.
  ~OrderedChunkWriter();

  //! Takes over `chunk` (destroyed once formatted). Texts of earlier chunks that are ready are
  //! appended to `out` in order; with many chunks in hand the call waits for the oldest.
  void add(duckdb_data_chunk chunk, std::string& out);
  //! Appends the texts of every chunk added, in order.
  void finish(std::string& out);

 private:
  struct Job;
  void work(std::size_t worker);
  void take_ready(std::string& out, bool wait_for_all);

  Format format_;
  std::size_t worker_count_;
  std::size_t added_ = 0;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::condition_variable todo_ready_;
  std::condition_variable job_done_;
  std::deque<std::unique_ptr<Job>> in_order_;  // added, not yet taken, oldest first
  std::deque<Job*> todo_;                      // added, not yet formatted
  bool stopping_ = false;
};

}  // namespace sorbel::shell
