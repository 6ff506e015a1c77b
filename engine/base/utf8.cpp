#include "engine/base/utf8.h"

#include <cstdint>
#include <cstring>

namespace sorbel {
namespace {

// `bytes` with every character `decode` rejects replaced by U+FFFD: one replacement per
// rejected byte, or one per rejected subpart as `decode` measures it.
std::string replace_invalid(std::string_view bytes, Utf8Char (*decode)(std::string_view, std::size_t),
                            bool per_byte) {
  std::string out;
  out.reserve(bytes.size());
  // Valid text is copied in runs: program output of tens of megabytes passes through here.
  std::size_t run = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    Utf8Char c = decode(bytes, i);
    if (c.valid) {
      i += c.len;
      continue;
    }
    out.append(bytes.substr(run, i - run));
    out.append("\xEF\xBF\xBD");
    i += per_byte ? 1 : c.len;
    run = i;
  }
  out.append(bytes.substr(run));
  return out;
}

}  // namespace

Utf8Char utf8_decode(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1, true};
  std::size_t n = utf8_sequence_length(c);
  if (n == 0 || i + n > s.size()) return {0xFFFD, 1, false};
  char32_t cp = n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if (!utf8_continuation(b)) return {0xFFFD, 1, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, n, true};
}

Utf8Char utf8_decode_strict(std::string_view s, std::size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  // The second byte's range carries the rules against overlong forms (E0, F0), surrogates (ED)
  // and values above U+10FFFF (F4); the leads C0, C1 and F5-FF never start a well-formed one.
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0xFFFD, 1, false};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return {0xFFFD, k, false};
    auto b = static_cast<unsigned char>(s[i + k]);
    if (k == 1 ? (b < lo || b > hi) : !utf8_continuation(b)) return {0xFFFD, k, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, true};
}

std::size_t utf8_invalid_at(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    // ASCII 32, then eight bytes at a time: most text is.
    while (i + 32 <= s.size()) {
      std::uint64_t w[4];
      std::memcpy(w, s.data() + i, sizeof w);
      if (((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ULL) != 0) break;
      i += 32;
    }
    while (i + 8 <= s.size()) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, sizeof w);
      if ((w & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i >= s.size()) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Utf8Char c = utf8_decode_strict(s, i);
    if (!c.valid) return i;
    i += c.len;
  }
  return std::string_view::npos;
}

bool is_valid_utf8(std::string_view bytes) { return utf8_invalid_at(bytes) == std::string_view::npos; }

std::string utf8_lossy(std::string_view bytes) { return replace_invalid(bytes, utf8_decode_strict, false); }

std::string utf8_lossy_per_byte(std::string_view bytes) { return replace_invalid(bytes, utf8_decode_strict, true); }

std::string utf8_lossy_by_shape(std::string_view bytes) { return replace_invalid(bytes, utf8_decode, true); }

}  // namespace sorbel
