#pragma once
// SHA-256 and HMAC-SHA256 of byte strings, and their lowercase hex text: the content hashes of
// manifests, pipeline documents, cached outputs and masked values, and the S3 request signer.
// Pure functions, safe to call from any thread.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace sorbel {

using Sha256Digest = std::array<unsigned char, 32>;

Sha256Digest sha256_digest(std::string_view bytes);
// 64 lowercase hex digits.
std::string sha256_hex(std::string_view bytes);
// The SHA-256 of what `fd` reads from where it stands to its end, read in blocks, and how many
// bytes that was. Fails with the errno of a read, or with EFBIG as soon as more than `limit`
// bytes have come (nothing beyond limit + one block is read).
struct Sha256OfFile {
  Sha256Digest digest{};
  std::uint64_t bytes = 0;
};
std::expected<Sha256OfFile, int> sha256_of_fd(int fd, std::uint64_t limit);
// HMAC-SHA256 with a key of any length (longer keys are hashed first, empty keys allowed).
Sha256Digest hmac_sha256(std::string_view key, std::string_view message);
// Whether `text` has the shape sha256_hex gives: exactly 64 lowercase hex digits. Release ids
// and content-addressed names are checked against it before they name a file.
bool is_sha256_hex(std::string_view text);
// Two lowercase hex digits per byte, no separators.
std::string hex_encode(std::string_view bytes);
inline std::string hex_encode(const Sha256Digest& digest) {
  return hex_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

}  // namespace sorbel
