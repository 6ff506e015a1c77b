/*
 * Writes and recognises the 16 bytes that end a single-file artifact, shifting byte by byte so
 * that the length is little-endian whatever the host's own order.
 */
#include "engine/packaging/artifact_trailer.h"

namespace sorbel {

std::string artifact_trailer(std::uint64_t payload_length) {
  std::string out(artifact_magic);
  for (int i = 0; i < 8; ++i) {
    out.push_back(static_cast<char>((payload_length >> (8 * i)) & 0xff));
  }
  return out;
}

std::optional<std::uint64_t> artifact_payload_length(std::string_view last_bytes,
                                                     std::uint64_t file_length) {
  if (file_length < artifact_trailer_size || last_bytes.size() != artifact_trailer_size ||
      last_bytes.substr(0, artifact_magic.size()) != artifact_magic) {
    return std::nullopt;
  }
  std::uint64_t length = 0;
  // From the most significant byte down: 00 01 followed by six zeros gives 1, then 256.
  for (int i = 7; i >= 0; --i) {
    length = (length << 8) | static_cast<unsigned char>(last_bytes[8 + i]);
  }
  // Compared without adding to the length, which may be anything up to 2^64 - 1.
  if (length > file_length - artifact_trailer_size) return std::nullopt;
  return length;
}

}  // namespace sorbel
