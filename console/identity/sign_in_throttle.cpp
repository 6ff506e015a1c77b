/*
 * Keeps a failure count and a block time per address, all under one mutex. A caller asks
 * wait_seconds before checking a token and calls record_failure after a wrong one; nothing here is
 * told of a success. Times are seconds on the caller's clock, which must be the same for both
 * calls.
 */
#include "console/identity/sign_in_throttle.h"

#include <algorithm>

namespace sorbel {

std::int64_t SignInThrottle::wait_seconds(std::string_view address, std::int64_t now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(std::string(address));
  if (it == entries_.end()) return 0;
  // Forgetting can't cut a block short: a block ends at most 300 seconds after the last failure,
  // and this needs 900.
  if (now - it->second.last_failure >= kForgetAfterSeconds) {
    entries_.erase(it);
    return 0;
  }
  return std::max<std::int64_t>(0, it->second.blocked_until - now);
}

void SignInThrottle::record_failure(std::string_view address, std::int64_t now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(std::string(address));
  if (it == entries_.end()) {
    make_room(now);
    it = entries_.emplace(std::string(address), Entry{}).first;
  } else if (now - it->second.last_failure >= kForgetAfterSeconds) {
    it->second = Entry{};
  }
  Entry& entry = it->second;
  entry.failures += 1;
  entry.last_failure = now;
  // The fifth failure blocks for 1 second, the thirteenth for 256, the fourteenth for 300 instead
  // of 512. Capping the step at 20 keeps the shift in range.
  if (entry.failures >= kFreeFailures) {
    // 1, 2, 4, ... seconds, up to the cap.
    const std::int64_t step = std::min<std::int64_t>(entry.failures - kFreeFailures, 20);
    entry.blocked_until = now + std::min<std::int64_t>(std::int64_t{1} << step, kMaxWaitSeconds);
  }
}

std::size_t SignInThrottle::tracked_addresses() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// Call with mu_ held; it doesn't lock.
void SignInThrottle::make_room(std::int64_t now) {
  if (entries_.size() < kMaxAddresses) return;
  std::erase_if(entries_, [now](const auto& item) {
    return now - item.second.last_failure >= kForgetAfterSeconds;
  });
  if (entries_.size() < kMaxAddresses) return;
  auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
    return a.second.last_failure < b.second.last_failure;
  });
  entries_.erase(oldest);
}

std::string peer_address(std::string_view peer) {
  // "[::1]:8080" gives "::1"; an unclosed bracket returns the text whole.
  if (!peer.empty() && peer.front() == '[') {
    const auto close = peer.find(']');
    if (close != std::string_view::npos) return std::string(peer.substr(1, close - 1));
    return std::string(peer);
  }
  const auto colon = peer.find(':');
  // More than one colon without brackets: a bare IPv6 address, no port to cut.
  if (colon == std::string_view::npos || peer.find(':', colon + 1) != std::string_view::npos)
    return std::string(peer);
  return std::string(peer.substr(0, colon));
}

}  // namespace sorbel
