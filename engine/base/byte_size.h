#pragma once
// Byte counts as people read them in listings.

#include <cstdint>
#include <string>

namespace sorbel {

// "{} B" below 1024; otherwise the count divided by 1024 while it stays at least 1024, at most
// four times, with one decimal and "KB", "MB", "GB" or "TB" (1536 gives "1.5 KB"). The unit is
// chosen before rounding, so 1048575 gives "1024.0 KB"; past 1024 TB the unit stays TB.
std::string format_byte_size(std::uint64_t bytes);

}  // namespace sorbel
