#include "tests/fuzz/fuzz_mutator.h"

#include <algorithm>
#include <array>

using namespace std::literals;

namespace sorbel::fuzz {
namespace {

// Tokens every target's grammar shares or trips over.
constexpr std::array<std::string_view, 40> kCommonTokens = {
    "{",   "}",   "[",   "]",   "\"",  "'",    "\\",   "\\u",   "\\uD800", "\\uDC00",
    ":",   ",",   ";",   "$",   "$$",  "${",   "}}",   "{{",    "--",      "/*",
    "*/",  "\n",  "\r",  "\r\n", "\t", " ",    ".",    "E'",    "\"\"",    "''",
    "-",   "+",   "0",   "e",   "null", "true", "\0"sv, "\xEF\xBB\xBF", "\xC2\xA0", "\xE2\x80\xA8"};

// Byte sequences that are not UTF-8: stray continuation, overlong forms, surrogates, code
// points past U+10FFFF, a lead byte cut short, bytes never used.
constexpr std::array<std::string_view, 10> kInvalidUtf8 = {
    "\x80", "\xBF", "\xC0\x80", "\xC1\xBF", "\xE0\x80\x80", "\xED\xA0\x80",
    "\xF4\x90\x80\x80", "\xE2\x82", "\xF0\x9F\x98", "\xFF\xFE"};

// Numbers at the edges of the readers' ranges.
constexpr std::array<std::string_view, 16> kExtremeNumbers = {
    "0", "-0", "4294967295", "4294967296", "9223372036854775807", "9223372036854775808",
    "-9223372036854775808", "-9223372036854775809", "18446744073709551615",
    "18446744073709551616", "1e308", "1e309", "-1e-400", "2.2250738585072011e-308",
    "99999999999999999999999999999", "0.000000000000000000000000000000001"};

std::string_view pick_token(std::span<const std::string_view> tokens, FuzzRandom& random) {
  if (!tokens.empty() && random.one_in(2)) return tokens[random.below(tokens.size())];
  return kCommonTokens[random.below(kCommonTokens.size())];
}

// A length biased towards small values, sometimes large: most faults need a few bytes, some
// need thousands.
std::size_t pick_length(FuzzRandom& random, std::size_t max) {
  std::size_t n = 0;
  switch (random.below(4)) {
    case 0: n = 1; break;
    case 1: n = 1 + random.below(8); break;
    case 2: n = 1 + random.below(64); break;
    default: n = 1 + random.below(4096); break;
  }
  return std::min(n, max);
}

void insert_at(std::string& s, FuzzRandom& random, std::string_view piece) {
  s.insert(random.below(s.size() + 1), piece);
}

// Replaces a run of digits (or inserts, when there is none) with an extreme number.
void replace_number(std::string& s, FuzzRandom& random) {
  std::string_view number = kExtremeNumbers[random.below(kExtremeNumbers.size())];
  std::size_t start = random.below(s.size() + 1);
  std::size_t at = s.find_first_of("0123456789", start);
  if (at == std::string::npos) {
    insert_at(s, random, number);
    return;
  }
  std::size_t end = at;
  while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
  s.replace(at, end - at, number);
}

// Opening brackets nested deep, with or without their closing ones: the readers refuse past
// their depth limit and must do it without running out of stack.
void insert_nesting(std::string& s, FuzzRandom& random) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kPairs = {{
      {"[", "]"}, {"{\"a\":", "}"}, {"(", ")"}, {"/*", "*/"}, {"${", "}"}, {"{{", "}}"}}};
  const auto& [open, close] = kPairs[random.below(kPairs.size())];
  std::size_t depth = pick_length(random, 20000);
  std::string piece;
  for (std::size_t i = 0; i < depth; ++i) piece += open;
  if (random.one_in(2))
    for (std::size_t i = 0; i < depth; ++i) piece += close;
  insert_at(s, random, piece);
}

void mutate_once(std::string& s, const std::vector<std::string>& seeds,
                 std::span<const std::string_view> tokens, FuzzRandom& random) {
  switch (random.below(14)) {
    case 0:  // flip one bit
      if (!s.empty()) s[random.below(s.size())] ^= static_cast<char>(1u << random.below(8));
      break;
    case 1:  // overwrite a byte
      if (!s.empty()) s[random.below(s.size())] = static_cast<char>(random.below(256));
      break;
    case 2:  // insert random bytes
      for (std::size_t n = pick_length(random, 8); n > 0; --n)
        insert_at(s, random, std::string(1, static_cast<char>(random.below(256))));
      break;
    case 3:
    case 4:  // insert a grammar token
      insert_at(s, random, pick_token(tokens, random));
      break;
    case 5:  // overwrite with a grammar token
      if (!s.empty()) {
        std::string_view token = pick_token(tokens, random);
        std::size_t at = random.below(s.size());
        s.replace(at, std::min(token.size(), s.size() - at), token);
      } else {
        s = pick_token(tokens, random);
      }
      break;
    case 6: {  // a long run of one token or byte
      std::string_view token = pick_token(tokens, random);
      std::size_t count = pick_length(random, 8192);
      std::string piece;
      for (std::size_t i = 0; i < count; ++i) piece += token;
      insert_at(s, random, piece);
      break;
    }
    case 7: insert_nesting(s, random); break;
    case 8: insert_at(s, random, kInvalidUtf8[random.below(kInvalidUtf8.size())]); break;
    case 9: replace_number(s, random); break;
    case 10:  // delete a range
      if (!s.empty()) {
        std::size_t at = random.below(s.size());
        s.erase(at, pick_length(random, s.size() - at));
      }
      break;
    case 11:  // duplicate a range elsewhere
      if (!s.empty()) {
        std::size_t at = random.below(s.size());
        std::string piece = s.substr(at, pick_length(random, s.size() - at));
        insert_at(s, random, piece);
      }
      break;
    case 12:  // truncate
      s.resize(random.below(s.size() + 1));
      break;
    default: {  // splice: our head, another seed's tail
      const std::string& other = seeds[random.below(seeds.size())];
      std::size_t cut = random.below(s.size() + 1);
      std::size_t from = random.below(other.size() + 1);
      s = s.substr(0, cut) + other.substr(from);
      break;
    }
  }
}

}  // namespace

std::uint64_t FuzzRandom::next() {
  std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

std::string mutate_input(std::string input, const std::vector<std::string>& seeds,
                         std::span<const std::string_view> tokens, FuzzRandom& random,
                         std::size_t max_len) {
  std::size_t edits = 1 + random.below(random.one_in(4) ? 8 : 3);
  for (std::size_t i = 0; i < edits; ++i) {
    mutate_once(input, seeds, tokens, random);
    if (input.size() > max_len) input.resize(max_len);
  }
  return input;
}

}  // namespace sorbel::fuzz
