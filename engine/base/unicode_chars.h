#pragma once
// Character classes of Unicode scalar values: white space, letters, digits.

#include <string>
#include <string_view>

namespace sorbel {

// True when `c` is white space by the Unicode White_Space property.
bool is_unicode_space(char32_t c);

// True when `s` holds nothing but Unicode white space (the empty text included). Characters are
// read by shape (utf8_decode); a malformed byte is not space.
bool is_unicode_blank(std::string_view s);

// `text` without the Unicode white space at either end (characters read as by utf8_decode).
std::string_view trim_unicode(std::string_view text);

// Unicode letters. Classes outside ASCII come from the C library's UTF-8 locale tables, which
// follow the Unicode character database; on a system without a UTF-8 locale every non-space
// character outside ASCII counts, so that accented column names still read as words.
bool is_unicode_alpha(char32_t c);

// Unicode letters and digits, with the same fallback as is_unicode_alpha.
bool is_unicode_alnum(char32_t c);

// `text` with every letter upper-cased one character at a time (not only ASCII), by the C.UTF-8
// tables; other characters, and bytes that start no character, are kept. The run names the
// variables of a loop item "ITER_ITEM_" + this form of the column name, so whatever writes
// such a placeholder must spell the name the same way.
std::string unicode_upper(std::string_view text);

}  // namespace sorbel
