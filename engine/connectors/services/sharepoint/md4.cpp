#include "engine/connectors/services/sharepoint/md4.h"

#include <cstdint>
#include <cstring>

namespace sorbel {

namespace {

inline std::uint32_t md4_rotl(std::uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }
inline std::uint32_t md4_f(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & y) | (~x & z); }
inline std::uint32_t md4_g(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & y) | (x & z) | (y & z); }
inline std::uint32_t md4_h(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x ^ y ^ z; }

// One 64-byte block into the state (RFC 1320, section 3.4).
void md4_block(std::uint32_t state[4], const unsigned char* block) {
  std::uint32_t x[16];
  for (int i = 0; i < 16; ++i)
    x[i] = static_cast<std::uint32_t>(block[i * 4]) | (static_cast<std::uint32_t>(block[i * 4 + 1]) << 8) |
           (static_cast<std::uint32_t>(block[i * 4 + 2]) << 16) | (static_cast<std::uint32_t>(block[i * 4 + 3]) << 24);
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

  static constexpr int kRound1Shifts[4] = {3, 7, 11, 19};
  for (int i = 0; i < 16; ++i) {
    const std::uint32_t t = a + md4_f(b, c, d) + x[i];
    a = d;
    d = c;
    c = b;
    b = md4_rotl(t, kRound1Shifts[i % 4]);
  }
  static constexpr int kRound2Order[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
  static constexpr int kRound2Shifts[4] = {3, 5, 9, 13};
  for (int i = 0; i < 16; ++i) {
    const std::uint32_t t = a + md4_g(b, c, d) + x[kRound2Order[i]] + 0x5A827999u;
    a = d;
    d = c;
    c = b;
    b = md4_rotl(t, kRound2Shifts[i % 4]);
  }
  static constexpr int kRound3Order[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
  static constexpr int kRound3Shifts[4] = {3, 9, 11, 15};
  for (int i = 0; i < 16; ++i) {
    const std::uint32_t t = a + md4_h(b, c, d) + x[kRound3Order[i]] + 0x6ED9EBA1u;
    a = d;
    d = c;
    c = b;
    b = md4_rotl(t, kRound3Shifts[i % 4]);
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

}  // namespace

Md4Digest ntlm_md4(std::string_view bytes) {
  std::uint32_t state[4] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u};
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t whole = bytes.size() / 64 * 64;
  for (std::size_t at = 0; at < whole; at += 64) md4_block(state, data + at);

  // Padding: a 1 bit, zeros up to 56 bytes mod 64, then the bit length, little-endian.
  unsigned char tail[128] = {};
  const std::size_t rest = bytes.size() - whole;
  if (rest > 0) std::memcpy(tail, data + whole, rest);
  tail[rest] = 0x80;
  const std::size_t tail_len = rest < 56 ? 64 : 128;
  const std::uint64_t bits = static_cast<std::uint64_t>(bytes.size()) * 8;
  for (int i = 0; i < 8; ++i) tail[tail_len - 8 + i] = static_cast<unsigned char>(bits >> (8 * i));
  for (std::size_t at = 0; at < tail_len; at += 64) md4_block(state, tail + at);

  Md4Digest out{};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) out[i * 4 + j] = static_cast<unsigned char>(state[i] >> (8 * j));
  return out;
}

}  // namespace sorbel
