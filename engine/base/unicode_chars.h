#pragma once
// Character classes of Unicode scalar values: white space, letters, digits.

namespace sorbel {

// True when `c` is white space by the Unicode White_Space property.
bool is_unicode_space(char32_t c);

// Unicode letters. Classes outside ASCII come from the C library's UTF-8 locale tables, which
// follow the Unicode character database; on a system without a UTF-8 locale every non-space
// character outside ASCII counts, so that accented column names still read as words.
bool is_unicode_alpha(char32_t c);

// Unicode letters and digits, with the same fallback as is_unicode_alpha.
bool is_unicode_alnum(char32_t c);

}  // namespace sorbel
