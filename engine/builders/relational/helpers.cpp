/*
 * Supplies small text rules for building SQL: an ASCII-only test for names, number text without
 * exponents, and word splitting. The functions keep no state and do not call one another.
 */
#include "engine/builders/relational/helpers.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "engine/base/unicode_chars.h"
#include "engine/base/utf8.h"
#include "engine/base/sql/text.h"

namespace sorbel::builders {

bool is_plain_identifier(std::string_view word) {
  if (word.empty()) return false;
  auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!alpha(word[0])) return false;
  for (char c : word)
    if (!alpha(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

std::string plain_decimal(double value) {
  if (value == 0) return "0";  // also -0, which would print a sign
  // Fixed notation can run past 300 characters: 1e308 alone takes 309 digits, so the buffer has to
  // be this large.
  char buf[400];
  // Fixed notation without a precision is the shortest round-trip form without an exponent.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

// The returned views point into `text`, so its buffer must outlive them. " a  b " gives "a" and
// "b"; blank text gives an empty list.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    Utf8Char c = utf8_decode(text, i);
    if (is_unicode_space(c.cp)) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += c.len;
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

}  // namespace sorbel::builders
