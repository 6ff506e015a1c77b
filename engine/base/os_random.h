#pragma once
// Bytes from the kernel's secure random source: unpredictable names of temporary folders and
// files, salts and nonces.

#include <expected>
#include <span>

namespace sorbel {

// Fills `out` from getrandom, retrying short reads and interrupted calls; the errno of the
// failure otherwise (the buffer is then partly filled).
std::expected<void, int> fill_os_random(std::span<unsigned char> out);

}  // namespace sorbel
