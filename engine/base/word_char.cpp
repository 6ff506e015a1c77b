#include "engine/base/word_char.h"

#include <locale.h>
#include <wctype.h>

namespace sorbel {

bool is_word_char(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }
  if (c == 0xFFFD) return false;
  // C.UTF-8 classifies all of Unicode whatever the process locale is.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (!utf8) return true;  // without tables, a non-ASCII neighbour is taken as part of a word
  return iswalnum_l(static_cast<wint_t>(c), utf8) != 0;
}

}  // namespace sorbel
