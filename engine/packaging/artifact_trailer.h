#pragma once
// The end of a single-file artifact: a runner program with a zip payload appended, then 16 bytes
// saying where the payload begins. Writer (the build) and reader (the runner's start-up) share
// this one description.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sorbel {

inline constexpr std::string_view artifact_magic = "SORBEL01";
inline constexpr std::size_t artifact_trailer_size = 16;

// The 16 trailer bytes for a payload of `payload_length` bytes: the magic, then the length as
// unsigned 64-bit little-endian.
std::string artifact_trailer(std::uint64_t payload_length);

// The payload length when `last_bytes` (the last 16 bytes of a file of `file_length` bytes) is
// an artifact trailer whose length fits in the file; nothing for an ordinary program file.
std::optional<std::uint64_t> artifact_payload_length(std::string_view last_bytes,
                                                     std::uint64_t file_length);

}  // namespace sorbel
