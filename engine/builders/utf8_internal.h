#pragma once
// UTF-8 walking shared by the builders' text rules (trimming, the expression tokenizer).

#include <cstddef>
#include <cwctype>
#include <locale.h>
#include <string>
#include <string_view>

#include "engine/base/utf8.h"

namespace sorbel::builders {

using sorbel::Utf8Char;
using sorbel::is_unicode_space;
using sorbel::utf8_append;
using sorbel::utf8_decode;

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
