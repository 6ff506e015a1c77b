#include "engine/connectors/remote/ftp/wildcard.h"

#include <cstdint>
#include <vector>

namespace sorbel {

namespace {

// Code points of UTF-8 text; an invalid byte becomes a value above U+10FFFF of its own.
std::vector<std::uint32_t> wildcard_code_points(std::string_view text) {
  std::vector<std::uint32_t> out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char b = p[i];
    std::size_t length = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    bool valid = length != 0 && i + length <= n;
    std::uint32_t cp = length == 1 ? b : length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; valid && k < length; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if (!valid) {
      out.push_back(0x110000u + b);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += length;
  }
  return out;
}

}  // namespace

bool wildcard_match(std::string_view pattern, std::string_view name) {
  const std::vector<std::uint32_t> p = wildcard_code_points(pattern);
  const std::vector<std::uint32_t> s = wildcard_code_points(name);
  // Greedy scan with one backtrack point: the last star and the name position it was tried at.
  // A later star supersedes an earlier one, which is why this gives the same answers as trying
  // every split.
  std::size_t pi = 0, si = 0;
  std::size_t star = static_cast<std::size_t>(-1), star_si = 0;
  while (si < s.size()) {
    if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      star_si = si;
    } else if (pi < p.size() && (p[pi] == '?' || p[pi] == s[si])) {
      ++pi;
      ++si;
    } else if (star != static_cast<std::size_t>(-1)) {
      pi = star + 1;
      si = ++star_si;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

}  // namespace sorbel
