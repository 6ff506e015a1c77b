#pragma once
// ASCII case folding and trimming. Keywords, scheme names, header names and option values are compared
// without regard to case only in their ASCII letters: bytes outside A-Z/a-z, UTF-8 included,
// are left as they are, whatever the process locale says.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace sorbel {

inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
inline char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// A copy with A-Z lowered.
inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// A copy with a-z raised.
inline std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

// True for the ASCII white space characters: space, tab, line feed, vertical tab, form feed,
// carriage return.
inline bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// True for A-Z, a-z and 0-9.
inline bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Leading ASCII white space removed.
inline std::string_view trim_start_view(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  return s;
}

// Trailing ASCII white space removed.
inline std::string_view trim_end_view(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// Leading and trailing ASCII white space removed.
inline std::string_view trim_view(std::string_view s) { return trim_end_view(trim_start_view(s)); }

// The first line of `text` that holds more than blanks, trimmed; empty when there is none.
std::string_view first_filled_line(std::string_view text);

// Equal but for the case of ASCII letters.
inline bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// `s` in double quotes with quotes, backslashes and control characters escaped (\n \r \t \0,
// others as \u{hex}), the way a debug print shows a string: a value holding a line break or a
// quote cannot garble the message it is quoted in.
std::string debug_quoted(std::string_view s);

// Whether `value` is exactly one of `options`.
inline bool one_of(std::string_view value, std::initializer_list<std::string_view> options) {
  for (std::string_view o : options)
    if (value == o) return true;
  return false;
}

// Exactly `count` (at most 9) ASCII digits starting at `text[at]`, as a number: the fixed-width
// fields of a date or time. None when the text is too short or one of them is not a digit.
inline std::optional<int> fixed_digits_at(std::string_view text, std::size_t at, std::size_t count) {
  if (at > text.size() || count > text.size() - at) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// A name safe as one file-name component and readable as an identifier: ASCII letters and
// digits, "-", "." and "_" kept; each run of other characters (non-ASCII included) one "_";
// leading and trailing "." and "_" removed; `when_empty` when nothing is left
// ("Orders / Daily (EU)" -> "Orders_Daily_EU").
std::string ascii_slug(std::string_view text, std::string_view when_empty);

// An unsigned decimal: an optional "+", then ASCII digits only, no greater than `max`. None
// for empty text, any other character, or a value past `max`.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text,
                                                    std::uint64_t max = UINT64_MAX);

// The value of `c` as a hexadecimal digit (0-9, a-f, A-F); none for any other character.
std::optional<int> hex_digit_value(char c);

// `text` with every "%" and two hexadecimal digits replaced by the byte they spell, as in the
// user information of a URL ("p%40ss" gives "p@ss"); every other byte stays. None when a "%" is
// not followed by two hexadecimal digits.
std::optional<std::string> percent_decode_strict(std::string_view text);

// `text` with every "%" and two hexadecimal digits replaced by the byte they spell; a "%" that
// is not followed by two hexadecimal digits stays as written ("50%" and "%zz" are kept), for
// the user information of connection strings that careless users do not encode.
std::string percent_decode_lenient(std::string_view text);

}  // namespace sorbel
