#include "engine/base/unicode_chars.h"

#include <cwctype>
#include <locale>
#include <locale.h>

#include "engine/base/utf8.h"

namespace sorbel {
namespace {

// The UTF-8 character tables, opened once per process; null when the system has none.
locale_t utf8_ctype() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (l == static_cast<locale_t>(0)) l = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }

}  // namespace

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool is_unicode_blank(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    Utf8Char c = utf8_decode(s, i);
    if (!is_unicode_space(c.cp)) return false;
    i += c.len;
  }
  return true;
}

std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = text.size(), end = 0;
  for (std::size_t i = 0; i < text.size();) {
    Utf8Char c = utf8_decode(text, i);
    if (!is_unicode_space(c.cp)) {
      if (begin == text.size()) begin = i;
      end = i + c.len;
    }
    i += c.len;
  }
  if (begin == text.size()) return text.substr(0, 0);
  return text.substr(begin, end - begin);
}

bool is_unicode_alpha(char32_t c) {
  if (c < 0x80) return is_ascii_letter(c);
  if (locale_t l = utf8_ctype(); l != static_cast<locale_t>(0))
    return iswalpha_l(static_cast<wint_t>(c), l) != 0;
  return !is_unicode_space(c);
}

bool is_unicode_alnum(char32_t c) {
  if (c < 0x80) return is_ascii_letter(c) || is_ascii_digit(c);
  if (locale_t l = utf8_ctype(); l != static_cast<locale_t>(0))
    return iswalnum_l(static_cast<wint_t>(c), l) != 0;
  return !is_unicode_space(c);
}

std::string unicode_upper(std::string_view text) {
  static const std::locale kLocale = [] {
    try {
      return std::locale("C.UTF-8");
    } catch (...) {
      return std::locale::classic();
    }
  }();
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t len = utf8_sequence_length(c);
    if (len == 0 || i + len > text.size()) {
      out.push_back(text[i++]);
      continue;
    }
    char32_t cp = len == 1 ? c : (c & (0xFF >> (len + 1)));
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    char32_t up = static_cast<char32_t>(std::toupper(static_cast<wchar_t>(cp), kLocale));
    utf8_append(out, up);
    i += len;
  }
  return out;
}

}  // namespace sorbel
