#pragma once
// Reading a pipeline file safely: bounded in size and only from a regular file, so that a
// wrong path (a huge data file, a device, a FIFO) fails at once instead of filling memory or
// blocking forever.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace sorbel {

// Larger than any pipeline a person writes: a bigger file is a wrong path, not a pipeline.
inline constexpr std::size_t kMaxPipelineBytes = std::size_t{64} << 20;

// The bytes of the file, or the reason text ("No such file or directory", "not a regular
// file", "larger than the 64 MiB limit for a pipeline file", ...). Only a regular file is
// read: the type is checked before opening, the open does not wait for a FIFO's writer, and
// the opened file is checked again in case the path was swapped in between. At most the cap
// and one byte are read.
std::expected<std::string, std::string> read_pipeline_bytes(const std::filesystem::path& path);

}  // namespace sorbel
