#pragma once
// Refusals given back later without a thread. A client that keeps sending wrong tokens is
// answered 429 or 503 at once by the credential check, and would send the next one as soon as
// it read that: a flood from many addresses would keep every thread of the server answering it.
// Its refusal is held here instead, a second, and written then by one thread of its own, so
// that each flooding client sends at most about one request a second, and a thread is free for
// everyone else meanwhile. The held connections are bounded; past the bound a refusal is written
// at once.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "engine/context/http/server.h"

namespace sorbel {

class DelayedAnswers {
 public:
  static constexpr std::size_t kMaxHeld = 4096;

  DelayedAnswers() = default;
  // Writes what is still held at once and ends the thread.
  ~DelayedAnswers();
  DelayedAnswers(const DelayedAnswers&) = delete;
  DelayedAnswers& operator=(const DelayedAnswers&) = delete;

  // Writes `bytes` on `connection` after `delay` and closes it; at once when kMaxHeld are held
  // already or the thread cannot start. Thread-safe.
  void answer_later(HttpConnection& connection, std::string bytes, std::chrono::milliseconds delay);

  std::size_t held();

 private:
  struct Held {
    std::chrono::steady_clock::time_point due;
    HttpKeptReply reply;
    std::string bytes;
  };
  struct Later {
    bool operator()(const Held& a, const Held& b) const { return a.due > b.due; }
  };
  void serve();

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Held, std::vector<Held>, Later> held_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace sorbel
