#pragma once
// Runs work on a thread whose stack is far larger than the main thread's.

#include <cstddef>
#include <functional>

namespace sorbel::shell {

//! Stack reserved for the thread that runs a script. DuckDB recurses once per nesting level
//! while parsing, binding and evaluating (JSON arrays, nested expressions), and a deep input
//! overflows the 8 MiB main stack with a segmentation fault instead of DuckDB's error. The
//! reservation is address space only: pages are committed when the recursion touches them.
inline constexpr std::size_t kScriptStackBytes = std::size_t{512} << 20;

//! Calls `work` on a new thread with `stack_bytes` of stack and returns its result once the
//! thread has ended. Where the thread cannot be made (address space limits), `work` runs on
//! the calling thread instead. Threads created afterwards with default attributes (DuckDB's
//! workers) get the same stack size. `work` must not throw.
int run_with_stack(std::size_t stack_bytes, const std::function<int()>& work);

}  // namespace sorbel::shell
