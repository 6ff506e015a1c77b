#pragma once
// Slows down guessing of console tokens. A wrong account token costs one Argon2id evaluation
// (19 MiB, 2 passes) per account, so an address that keeps sending wrong tokens could tie up
// the server's memory and cores; after a few failures such an address must wait, longer after
// each further failure, before another token of its is checked. A success does not clear the
// count (a caller holding one valid key could otherwise keep guessing others). The table is
// bounded: old entries are forgotten and, when full, the least recently failing address goes.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace sorbel {

class SignInThrottle {
 public:
  // Failures an address may make before it has to wait.
  static constexpr std::int64_t kFreeFailures = 5;
  // The longest wait, in seconds.
  static constexpr std::int64_t kMaxWaitSeconds = 300;
  // An address whose last failure is this old starts afresh.
  static constexpr std::int64_t kForgetAfterSeconds = 900;
  static constexpr std::size_t kMaxAddresses = 4096;

  // Seconds `address` must still wait before a token of its is checked; 0 when it may try now.
  std::int64_t wait_seconds(std::string_view address, std::int64_t now);
  void record_failure(std::string_view address, std::int64_t now);
  std::size_t tracked_addresses();

 private:
  struct Entry {
    std::int64_t failures = 0;
    std::int64_t last_failure = 0;
    std::int64_t blocked_until = 0;
  };
  void make_room(std::int64_t now);

  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

// The address part of a request's peer text ("host:port" or "[v6]:port"); the whole text when
// it has no port.
std::string peer_address(std::string_view peer);

}  // namespace sorbel
