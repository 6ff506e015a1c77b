#pragma once
// UTF-8 walking shared by the builders' text rules (trimming, the expression tokenizer).

#include <cstddef>
#include <cwctype>
#include <locale.h>
#include <string>
#include <string_view>

#include "engine/base/utf8.h"

namespace sorbel::builders {

// One decoded character: its scalar value and its byte length. A malformed byte decodes as
// U+FFFD with length 1, so every walk makes progress.
struct Utf8Char {
  char32_t cp;
  std::size_t len;
};

inline Utf8Char utf8_decode(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  std::size_t n = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return {0xFFFD, 1};
  char32_t cp = n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  return {cp, n};
}

using sorbel::utf8_append;

// Unicode White_Space.
inline bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Letter and digit classes of non-ASCII characters come from the C library's UTF-8 locale
// tables, which follow the Unicode character database. The locale is opened once per process;
// null when the system has no UTF-8 locale at all.
inline locale_t utf8_ctype() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (l == static_cast<locale_t>(0)) l = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

inline bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_ascii_digit_cp(char32_t c) { return c >= '0' && c <= '9'; }

// Unicode letters. Without a UTF-8 locale every non-space character outside ASCII counts, so
// that accented column names still read as words.
inline bool is_unicode_alpha(char32_t c) {
  if (c < 0x80) return is_ascii_letter(c);
  if (locale_t l = utf8_ctype(); l != static_cast<locale_t>(0))
    return iswalpha_l(static_cast<wint_t>(c), l) != 0;
  return !is_unicode_space(c);
}

// Unicode letters and digits, with the same fallback as is_unicode_alpha.
inline bool is_unicode_alnum(char32_t c) {
  if (c < 0x80) return is_ascii_letter(c) || is_ascii_digit_cp(c);
  if (locale_t l = utf8_ctype(); l != static_cast<locale_t>(0))
    return iswalnum_l(static_cast<wint_t>(c), l) != 0;
  return !is_unicode_space(c);
}

}  // namespace sorbel::builders
