#pragma once
// Reading a pipeline file safely: bounded in size and only from a regular file, so that a
// wrong path (a huge data file, a device, a FIFO) fails at once instead of filling memory or
// blocking forever.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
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

// What read_pipeline_bytes_at read, and from where.
struct PipelineFileBytes {
  std::string bytes;
  // The file the bytes came from: the absolute path, links followed, of the file that was
  // opened, taken from the open descriptor itself, so a path swapped after the read cannot
  // make other bytes seem to come from here.
  std::filesystem::path opened;
};

// read_pipeline_bytes, with where the bytes came from. The same errors, and "the file was
// replaced while it was read" when where it lies cannot be told.
std::expected<PipelineFileBytes, std::string> read_pipeline_bytes_at(const std::filesystem::path& path);

// Called with the path after every successful read of read_pipeline_bytes and
// read_pipeline_bytes_at, before the bytes are handed back; empty: nothing. For tests that change
// a file between a read and whatever follows it. Set it while no read runs.
void set_pipeline_read_observer(std::function<void(const std::filesystem::path&)> observer);

}  // namespace sorbel
