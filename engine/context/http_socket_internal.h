#pragma once
// Socket steps the server layer's files share: bounded waits, whole writes, a graceful close
// and address texts. Only engine/context/http_*.cpp include it.

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace sorbel {

enum class SocketWait { Ready, Idle, Deadline, Cancelled, Failed };

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT), for at most until `idle_until`
// and `deadline`, whichever comes first. With a cancel flag the wait is cut into slices of
// 20 ms so that the flag is seen soon after it is set.
SocketWait wait_socket(int fd, short events, std::chrono::steady_clock::time_point idle_until,
                       std::chrono::steady_clock::time_point deadline, const std::atomic<bool>* cancel);

// Writes all of `bytes` to the non-blocking socket `fd`; each wait for the client to take more
// is bounded by `write_timeout`. False when the client went away, stalled, or `cancel` was set.
bool write_socket_all(int fd, std::string_view bytes, std::chrono::milliseconds write_timeout,
                      const std::atomic<bool>* cancel);

// Shuts our side down, then discards what the client still sends for at most half a second
// and 1 MiB, so that the close does not reset an answer the client has not read yet.
void drain_socket_before_close(int fd);

// "127.0.0.1:8080", "[::1]:8080"; empty for another family.
std::string socket_address_text(const sockaddr_storage& address);

// Switches `fd` to non-blocking (or back); false on failure.
bool set_socket_nonblocking(int fd, bool on);

}  // namespace sorbel
