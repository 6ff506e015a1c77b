#pragma once
// The system clock as Unix milliseconds, the unit of run ids, session ids and record times.

#include <chrono>
#include <cstdint>

namespace sorbel {

// Milliseconds since 1970-01-01T00:00:00Z by the system clock; 0 for a clock set before 1970,
// so that ids and times made from it never carry a sign.
inline std::uint64_t unix_time_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace sorbel
