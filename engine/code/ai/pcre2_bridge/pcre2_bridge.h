#pragma once
// The PCRE2 bridge: the patterns of the ai.pii step, loaded by the first such step of a process.
// Compiled patterns and match states are opaque handles. Plain standard types only; no PCRE2 or
// engine type.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace sorbel {

// One scan's outcome: a match of [start, end), none, or a failure with the library's message.
struct Pcre2Scan {
  enum Kind : int { Match, NoMatch, Failed } kind = NoMatch;
  std::size_t start = 0;
  std::size_t end = 0;
  std::string message;
};

struct Pcre2Bridge {
  // `pattern` compiled as UTF with Unicode properties (\d any Unicode decimal digit, \b a
  // Unicode word boundary); null when it does not compile.
  void* (*compile)(std::string_view pattern);
  void (*free_pattern)(void* pattern);
  // A match state whose scans take at most `match_limit` backtracking steps; null when out of
  // memory.
  void* (*create_matcher)(std::uint32_t match_limit);
  void (*free_matcher)(void* matcher);
  // The first match of `pattern` in `text` from `at` on. `check_utf` false skips the check that
  // `text` is valid UTF-8 (done by an earlier scan of the same text).
  Pcre2Scan (*scan)(const void* pattern, void* matcher, std::string_view text, std::size_t at, bool check_utf);
};

}  // namespace sorbel
