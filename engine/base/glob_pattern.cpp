/*
 * Compiles a glob into a flat list of tokens and runs that list over a name. Pattern and name both
 * go through the same decoding into 32-bit characters, so one token takes one character however
 * many bytes it had. Syntax errors come out of compile alone; matches assumes a well-formed list
 * and only answers yes or no.
 */
#include "engine/base/glob_pattern.h"

#include "engine/base/utf8.h"

namespace sorbel {

namespace {

// The text as characters; a byte that starts no well-formed sequence stands for itself, in a
// range no character takes, so that it only ever matches itself.
std::u32string characters(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    Utf8Char c = utf8_decode_strict(text, i);
    if (c.valid) {
      out.push_back(c.cp);
      i += c.len;
    } else {
      // Code points end at 0x10FFFF, so a stray byte 0xFF becomes 0x1100FF and cannot equal a
      // decoded character.
      out.push_back(0x110000u + static_cast<unsigned char>(text[i]));
      i += 1;
    }
  }
  return out;
}

bool is_separator(char32_t c) { return c == U'/' || c == U'\\'; }

bool token_takes(const GlobPattern::Token& t, char32_t c) {
  using Kind = GlobPattern::Token::Kind;
  switch (t.kind) {
    case Kind::Literal: return t.literal == c;
    case Kind::AnyOne: return true;
    case Kind::Class: {
      bool in = false;
      for (const auto& [lo, hi] : t.ranges)
        if (c >= lo && c <= hi) in = true;
      // With no range hit, a negated class takes the character and a plain one does not. A
      // descending range such as "z-a" holds nothing.
      return in != t.negated;
    }
    // Not reached from matches, which handles a run before asking about single characters.
    case Kind::AnyRun: return false;
  }
  return false;
}

}  // namespace

std::expected<GlobPattern, std::string> GlobPattern::compile(std::string_view pattern) {
  const std::u32string p = characters(pattern);
  GlobPattern out;
  for (std::size_t i = 0; i < p.size();) {
    char32_t c = p[i];
    if (c == U'*') {
      std::size_t run = 0;
      while (i + run < p.size() && p[i + run] == U'*') ++run;
      if (run >= 3) return std::unexpected(std::string("wildcards are either regular `*` or recursive `**`"));
      if (run == 2) {
        bool starts = i == 0 || is_separator(p[i - 1]);
        bool ends = i + 2 == p.size() || is_separator(p[i + 2]);
        if (!starts || !ends)
          return std::unexpected(std::string("recursive wildcards must form a single path component"));
      }
      // One star and two yield the same token; the number of stars matters only to the checks
      // above.
      out.tokens_.push_back(Token{Token::Kind::AnyRun});
      i += run;
      continue;
    }
    if (c == U'?') {
      out.tokens_.push_back(Token{Token::Kind::AnyOne});
      ++i;
      continue;
    }
    if (c == U'[') {
      Token t{Token::Kind::Class};
      std::size_t j = i + 1;
      if (j < p.size() && p[j] == U'!') {
        t.negated = true;
        ++j;
      }
      const std::size_t first = j;
      // A "]" right after "[" or "[!" belongs to the set.
      std::size_t close = first < p.size() && p[first] == U']' ? first + 1 : first;
      while (close < p.size() && p[close] != U']') ++close;
      // Since a leading "]" is a member, "[]" and "[!]" count as unclosed, while "[]a]" is the set
      // of "]" and "a".
      if (close >= p.size()) return std::unexpected(std::string("invalid range pattern"));
      for (std::size_t k = first; k < close; ++k) {
        // "a-z" is a range; a "-" first or last is itself.
        if (k + 2 < close && p[k + 1] == U'-') {
          // In "[a-c-]" this takes a to c and skips to the last "-", which has no character after
          // it and becomes a range of itself.
          t.ranges.emplace_back(p[k], p[k + 2]);
          k += 2;
        } else {
          t.ranges.emplace_back(p[k], p[k]);
        }
      }
      out.tokens_.push_back(std::move(t));
      i = close + 1;
      continue;
    }
    out.tokens_.push_back(Token{Token::Kind::Literal, c});
    ++i;
  }
  return out;
}

bool GlobPattern::matches(std::string_view name) const {
  const std::u32string s = characters(name);
  // One pass with a single back-track point: the last run wildcard and where it was tried.
  std::size_t ti = 0, si = 0;
  std::size_t star = std::u32string::npos, star_at = 0;
  while (si < s.size()) {
    if (ti < tokens_.size() && tokens_[ti].kind == Token::Kind::AnyRun) {
      // A later run replaces the earlier one as the point to return to. That loses no match: the
      // tokens between the two already matched at their earliest place, which leaves the later run
      // the most text to work with.
      star = ti++;
      star_at = si;
    } else if (ti < tokens_.size() && token_takes(tokens_[ti], s[si])) {
      ++ti;
      ++si;
    } else if (star != std::u32string::npos) {
      // The run swallows one more character and the tokens after it start over. For "*ab" on
      // "aab", "b" fails at the second "a", so the run takes the first "a" and "ab" matches from
      // index 1.
      ti = star + 1;
      si = ++star_at;
    } else {
      return false;
    }
  }
  while (ti < tokens_.size() && tokens_[ti].kind == Token::Kind::AnyRun) ++ti;
  // Trailing runs may match nothing, so "a*" takes "a"; any other token left over means the name
  // was too short.
  return ti == tokens_.size();
}

bool glob_matches(std::string_view pattern, std::string_view name) {
  auto compiled = GlobPattern::compile(pattern);
  return compiled && compiled->matches(name);
}

}  // namespace sorbel
