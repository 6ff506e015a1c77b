/*
 * Callers queue refusals in a heap ordered by due time, and a single thread, started by the first
 * call that needs it, sleeps until the earliest is due and writes it. The mutex guards the heap,
 * the stop flag and the start of the thread, and is released around each write.
 */
#include "console/server/delayed_answers.h"

#include <system_error>
#include <utility>

namespace sorbel {

namespace {

void write_now(HttpKeptReply& reply, std::string_view bytes) {
  reply.write(bytes);
  reply.finish();
}

}  // namespace

DelayedAnswers::~DelayedAnswers() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void DelayedAnswers::answer_later(HttpConnection& connection, std::string bytes, std::chrono::milliseconds delay) {
  std::unique_lock lock(mu_);
  if (!thread_.joinable() && !stopping_) {
    try {
      thread_ = std::thread([this] { serve(); });
    } catch (const std::system_error&) {
    }
  }
  // When the heap is full, stopping has begun or no thread could start, the caller writes the
  // bytes itself, dropping the lock first so that a slow client holds up no other refusal.
  if (held_.size() >= kMaxHeld || !thread_.joinable() || stopping_) {
    lock.unlock();
    connection.write(bytes);
    return;
  }
  held_.push(Held{std::chrono::steady_clock::now() + delay, connection.keep(), std::move(bytes)});
  lock.unlock();
  // Wakes the thread even while it sleeps towards a later due time, since the new entry may be the
  // earliest.
  cv_.notify_all();
}

std::size_t DelayedAnswers::held() {
  std::lock_guard lock(mu_);
  return held_.size();
}

void DelayedAnswers::serve() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (held_.empty()) {
      if (stopping_) return;
      cv_.wait(lock);
      continue;
    }
    // Once stopping, due times no longer count, so the destructor's join waits for the remaining
    // writes but not for their delays.
    if (!stopping_ && held_.top().due > std::chrono::steady_clock::now()) {
      cv_.wait_until(lock, held_.top().due);
      continue;
    }
    // priority_queue gives its top as const: the element is moved out before it is popped.
    Held due = std::move(const_cast<Held&>(held_.top()));
    held_.pop();
    lock.unlock();
    write_now(due.reply, due.bytes);
    lock.lock();
  }
}

}  // namespace sorbel
