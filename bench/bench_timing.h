#pragma once
// Timing a piece of work over repeated runs, after one warm-up run (the file system's caches,
// the program text, the allocator).

#include <algorithm>
#include <chrono>
#include <vector>

namespace sorbel::bench {

struct Timing {
  double mean_ms = 0;
  double best_ms = 0;
};

template <class F>
Timing time_it(int iterations, F&& body) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> ms;
  body();
  for (int i = 0; i < iterations; ++i) {
    auto t0 = Clock::now();
    body();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  Timing t;
  for (double m : ms) t.mean_ms += m;
  t.mean_ms /= static_cast<double>(ms.size());
  t.best_ms = *std::min_element(ms.begin(), ms.end());
  return t;
}

}  // namespace sorbel::bench
