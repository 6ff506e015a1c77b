#pragma once
// Helpers shared by the files of the runs area.

#include <chrono>
#include <cstdint>

namespace sorbel {

// The system clock in Unix milliseconds; 0 for a clock set before 1970. Run ids, follow
// session ids and manifest times are made from it.
inline std::uint64_t runs_clock_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace sorbel
