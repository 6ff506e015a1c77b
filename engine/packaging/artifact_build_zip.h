#pragma once
// The payload of a single-file artifact: a zip archive written in memory with fixed settings,
// so that equal inputs give byte-equal payloads.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace sorbel {

struct PayloadEntry {
  std::string name;   // "/"-separated, relative, as stored
  std::string bytes;  // the whole content
  // Stored with Unix mode 0100755 instead of 0100644: the DuckDB program and helper programs,
  // which must stay startable once extracted.
  bool executable = false;
};

// The largest entry the payload stores: entries are written without the ZIP64 extension.
inline constexpr std::uint64_t kPayloadEntryLimit = (std::uint64_t{1} << 32) - 1;

// The zip archive of `entries`, in the order given: deflate at level 6, MS-DOS time 0 and date
// 0x0021 (1980-01-01 00:00), the Unix mode in the upper 16 bits of the external attributes
// (made by Unix), no directory entries, no comment. Errors: "zip start_file: {}" (an entry of
// 4 GiB or more is refused here), "zip write: {}", "zip finish: {}".
std::expected<std::string, std::string> write_payload_zip(const std::vector<PayloadEntry>& entries);

}  // namespace sorbel
