#pragma once
// Glob patterns over names such as asset ids and pipeline names: `?` one character, `*` any run
// of characters ("/" included), `**` as a whole path component, `[...]` / `[!...]` a character
// class with ranges. The whole name must match, case-sensitively, character by character
// (UTF-8 characters, not bytes).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace sorbel {

class GlobPattern {
 public:
  // The compiled pattern, or why it is not one: "wildcards are either regular `*` or recursive
  // `**`" (three or more stars in a row), "recursive wildcards must form a single path
  // component" (`**` next to other characters between separators "/" or "\"), "invalid range
  // pattern" (a `[` without its `]`).
  static std::expected<GlobPattern, std::string> compile(std::string_view pattern);

  bool matches(std::string_view name) const;

  struct Token {
    enum class Kind { Literal, AnyOne, AnyRun, Class } kind;
    char32_t literal = 0;
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;  // inclusive
  };

 private:
  std::vector<Token> tokens_;
};

// Whether `pattern` is a valid glob that matches the whole of `name`; an invalid pattern
// matches nothing.
bool glob_matches(std::string_view pattern, std::string_view name);

}  // namespace sorbel
