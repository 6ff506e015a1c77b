#include "engine/connectors/remote/object_store/glob.h"

#include <vector>

namespace sorbel {

namespace {

constexpr std::string_view kGlobCharacters = "*?[\\";

std::vector<std::string_view> segments_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (true) {
    const std::size_t slash = text.find('/');
    out.push_back(text.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    text.remove_prefix(slash + 1);
  }
}

// One "[...]" set at the start of `pattern` (after its "["): whether `c` is in it, and how many
// characters of the pattern the set takes, its "]" included; 0 when the set is not closed, and
// the "[" is then a plain character.
std::size_t match_set(std::string_view pattern, char c, bool& matched) {
  std::size_t i = 0;
  bool negate = false;
  if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^')) {
    negate = true;
    ++i;
  }
  bool found = false;
  bool first = true;
  while (i < pattern.size() && (pattern[i] != ']' || first)) {
    first = false;
    char low = pattern[i];
    if (low == '\\' && i + 1 < pattern.size()) low = pattern[++i];
    char high = low;
    if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
      high = pattern[i + 2];
      if (high == '\\' && i + 3 < pattern.size()) high = pattern[++i + 2];
      i += 2;
    }
    if (c >= low && c <= high) found = true;
    ++i;
  }
  if (i >= pattern.size()) return 0;
  matched = found != negate;
  return i + 1;
}

bool match_name(std::string_view pattern, std::string_view name) {
  // Backtracking over the last "*" only, which is enough: a later star can take whatever an
  // earlier one would have.
  std::size_t p = 0, n = 0;
  std::size_t star = std::string_view::npos, star_n = 0;
  while (n < name.size()) {
    if (p < pattern.size()) {
      const char c = pattern[p];
      if (c == '*') {
        star = ++p;
        star_n = n;
        continue;
      }
      if (c == '?') {
        ++p;
        ++n;
        continue;
      }
      if (c == '[') {
        bool in = false;
        if (std::size_t used = match_set(pattern.substr(p + 1), name[n], in); used != 0) {
          if (in) {
            p += used + 1;
            ++n;
            continue;
          }
        } else if (name[n] == '[') {
          ++p;
          ++n;
          continue;
        }
      } else {
        char plain = c;
        std::size_t used = 1;
        if (c == '\\' && p + 1 < pattern.size()) {
          plain = pattern[p + 1];
          used = 2;
        }
        if (plain == name[n]) {
          p += used;
          ++n;
          continue;
        }
      }
    }
    if (star == std::string_view::npos) return false;
    p = star;
    n = ++star_n;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool match_segments(const std::vector<std::string_view>& key, std::size_t k,
                    const std::vector<std::string_view>& pattern, std::size_t p) {
  while (k < key.size() && p < pattern.size()) {
    if (pattern[p] == "**") {
      if (p + 1 == pattern.size()) return true;
      for (; k < key.size(); ++k)
        if (match_segments(key, k, pattern, p + 1)) return true;
      return false;
    }
    if (!match_name(pattern[p], key[k])) return false;
    ++k;
    ++p;
  }
  return k == key.size() && p == pattern.size();
}

}  // namespace

bool object_key_has_glob(std::string_view key) { return key.find_first_of(kGlobCharacters) != std::string_view::npos; }

std::string_view object_glob_prefix(std::string_view pattern) {
  return pattern.substr(0, pattern.find_first_of(kGlobCharacters));
}

bool object_glob_match(std::string_view pattern, std::string_view key) {
  return match_segments(segments_of(key), 0, segments_of(pattern), 0);
}

}  // namespace sorbel
