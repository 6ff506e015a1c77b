#include "duckdb-shell/ordered_chunk_writer.h"

#include <algorithm>

namespace sorbel::shell {

struct OrderedChunkWriter::Job {
  duckdb_data_chunk chunk = nullptr;
  std::string text;
  bool done = false;
  ~Job() {
    if (chunk) duckdb_destroy_data_chunk(&chunk);
  }
};

OrderedChunkWriter::OrderedChunkWriter(Format format, std::size_t workers)
    : format_(std::move(format)), worker_count_(std::max<std::size_t>(workers, 1)) {}

OrderedChunkWriter::~OrderedChunkWriter() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  todo_ready_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void OrderedChunkWriter::work(std::size_t worker) {
  for (;;) {
    Job* job = nullptr;
    {
      std::unique_lock lock(mu_);
      todo_ready_.wait(lock, [&] { return stopping_ || !todo_.empty(); });
      // Checked before the queue, so jobs still waiting are dropped; ~Job frees their chunks.
      if (stopping_) return;
      job = todo_.front();
      todo_.pop_front();
    }
    // Runs unlocked; the job stays alive because take_ready removes none before done is set.
    format_(job->text, job->chunk, worker);
    duckdb_destroy_data_chunk(&job->chunk);
    {
      std::lock_guard lock(mu_);
      job->done = true;
    }
    job_done_.notify_all();
  }
}

void OrderedChunkWriter::take_ready(std::string& out, bool wait_for_all) {
  // A few chunks per thread in hand keep every thread busy while bounding the memory held.
  const std::size_t most_in_hand = 2 * worker_count_;
  std::unique_lock lock(mu_);
  while (!in_order_.empty()) {
    Job& oldest = *in_order_.front();
    if (!oldest.done) {
      // With 4 workers, 7 unfinished jobs let add return, while an eighth makes it wait for the
      // oldest.
      if (!wait_for_all && in_order_.size() < most_in_hand) return;
      job_done_.wait(lock, [&] { return oldest.done; });
    }
    std::unique_ptr<Job> job = std::move(in_order_.front());
    in_order_.pop_front();
    lock.unlock();
    out += job->text;
    job.reset();
    lock.lock();
  }
}

void OrderedChunkWriter::add(duckdb_data_chunk chunk, std::string& out) {
  auto job = std::make_unique<Job>();
  job->chunk = chunk;
  // Worker number 0 is free here, since no thread has started yet.
  if (++added_ == 1) {
    // The first chunk goes on this thread: most results have one, and need no threads.
    format_(job->text, job->chunk, 0);
    out += job->text;
    return;
  }
  if (threads_.empty()) {
    for (std::size_t i = 0; i < worker_count_; ++i) threads_.emplace_back([this, i] { work(i); });
  }
  {
    std::lock_guard lock(mu_);
    todo_.push_back(job.get());
    in_order_.push_back(std::move(job));
  }
  todo_ready_.notify_one();
  take_ready(out, false);
}

void OrderedChunkWriter::finish(std::string& out) { take_ready(out, true); }

}  // namespace sorbel::shell
