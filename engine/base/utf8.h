#pragma once
// UTF-8 decoding and encoding: the one walker every area uses on text bytes.
//
// Two decoders, because callers need two readings of the same bytes:
// - utf8_decode reads a sequence by its shape only (lead byte pattern, continuation bytes), so an
//   overlong form or an encoded surrogate decodes to the value it spells. Text that passed a
//   validity check earlier, and scanners that only need to step over characters, use it.
// - utf8_decode_strict accepts only well-formed UTF-8 (no overlong forms, no surrogates, nothing
//   above U+10FFFF), the same rule DuckDB and JSON readers apply.

#include <cstddef>
#include <string>
#include <string_view>

namespace sorbel {

// Appends `cp` (at most U+10FFFF; callers replace invalid ones first) as UTF-8.
inline void utf8_append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The length a sequence starting with `lead` claims by its bit pattern: 1 for ASCII, 2 to 4 for
// a lead byte (0xC0-0xF7, overlong and out-of-range leads included), 0 for a continuation byte or
// 0xF8-0xFF, which start nothing.
inline std::size_t utf8_sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 0;
}

// True for a byte that continues a sequence (10xxxxxx).
inline bool utf8_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The number of characters in `s`, counting every byte that is not a continuation byte.
inline std::size_t utf8_count(std::string_view s) {
  std::size_t n = 0;
  for (char c : s)
    if (!utf8_continuation(static_cast<unsigned char>(c))) ++n;
  return n;
}

// The first `count` characters of `s`, never cutting one in half (characters counted as by
// utf8_count).
inline std::string_view utf8_prefix(std::string_view s, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t seen = 0; i < s.size() && seen < count; ++seen) {
    ++i;
    while (i < s.size() && utf8_continuation(static_cast<unsigned char>(s[i]))) ++i;
  }
  return s.substr(0, i);
}

// The last `count` characters of `s` (all of it when it has no more), never cutting one in half;
// no mark is added. Used to keep the end of a long output or reply in a message.
inline std::string_view last_chars(std::string_view s, std::size_t count) {
  std::size_t i = s.size();
  for (std::size_t seen = 0; i > 0 && seen < count; ++seen) {
    --i;
    while (i > 0 && utf8_continuation(static_cast<unsigned char>(s[i]))) --i;
  }
  return s.substr(i);
}

// One decoded character. When `valid` is false, `cp` is U+FFFD and `len` is the number of bytes
// the replacement stands for (always at least 1, so every walk makes progress).
struct Utf8Char {
  char32_t cp;
  std::size_t len;
  bool valid;
};

// The character at byte `i` (< s.size()) by shape only. A stray byte, a sequence cut off by the
// end of the text or one with a missing continuation byte gives {U+FFFD, 1, false}.
Utf8Char utf8_decode(std::string_view s, std::size_t i);

// The well-formed character at byte `i` (< s.size()). An ill-formed sequence gives U+FFFD with
// `len` the length of its longest well-formed prefix, at least 1 (the "maximal subpart" that one
// replacement character stands for); callers that replace byte by byte use 1 instead.
Utf8Char utf8_decode_strict(std::string_view s, std::size_t i);

// The offset of the first byte where well-formed UTF-8 stops, or npos when all of `s` is
// well-formed.
std::size_t utf8_invalid_at(std::string_view s);

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8, each maximal ill-formed subpart replaced by one U+FFFD (the Unicode
// recommendation, and what DuckDB's own conversion does).
std::string utf8_lossy(std::string_view bytes);

// The bytes as UTF-8, each byte that does not begin a well-formed character replaced by its own
// U+FFFD: a cut-off three-byte sequence becomes three replacement characters.
std::string utf8_lossy_per_byte(std::string_view bytes);

// The bytes with each byte utf8_decode cannot read replaced by U+FFFD; sequences that are
// merely ill-formed values (overlong forms, surrogates) are kept as they are.
std::string utf8_lossy_by_shape(std::string_view bytes);

}  // namespace sorbel
