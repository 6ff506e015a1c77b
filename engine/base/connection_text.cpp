#include "engine/base/connection_text.h"

#include <array>

#include "engine/base/text.h"

namespace sorbel {
namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

constexpr std::array<std::string_view, 8> kConnectionSchemes = {
    "postgres", "postgresql", "mysql", "sqlite", "ducklake", "duckdb", "md", "motherduck"};

}  // namespace

bool is_url_form(std::string_view text) {
  const std::size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  if (!is_ascii_letter(text[0])) return false;
  for (char c : text.substr(0, sep)) {
    const bool ok = is_ascii_letter(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.' || c == ':';
    if (!ok) return false;
  }
  return true;
}

bool is_keyword_form(std::string_view text) {
  const std::size_t eq = text.find('=');
  if (eq == std::string_view::npos) return false;
  bool letter = false;
  for (char c : text.substr(0, eq)) {
    letter = letter || is_ascii_letter(c);
    if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != ' ' && c != '\t' && c != '_' && c != '.' && c != '-')
      return false;
  }
  return letter;
}

std::vector<std::string_view> odbc_pieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  char close = 0;  // the character that ends the quoted value we are in, if any
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (close != 0) {
      // "}}" is a brace inside a braced value, and a doubled quote a quote inside a quoted one.
      if (c == close) {
        if (i + 1 < text.size() && text[i + 1] == close) ++i;
        else close = 0;
      }
    } else if ((c == '{' || c == '"' || c == '\'') && trim_view(text.substr(start, i - start)).ends_with('=')) {
      close = c == '{' ? '}' : c;
    } else if (c == ';') {
      pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

bool is_connection_scheme(std::string_view word) {
  for (std::string_view scheme : kConnectionSchemes)
    if (iequals_ascii(word, scheme)) return true;
  return false;
}

std::size_t connection_prefix_end(std::string_view text, std::size_t at) {
  std::size_t end = at;
  for (;;) {
    std::size_t word_end = end;
    while (word_end < text.size() && (is_ascii_letter(text[word_end]) || is_ascii_digit(text[word_end]))) ++word_end;
    if (word_end == end || word_end >= text.size() || text[word_end] != ':') return end;
    if (text.compare(word_end + 1, 2, "//") == 0) return end;
    if (!is_connection_scheme(text.substr(end, word_end - end))) return end;
    end = word_end + 1;
  }
}

ConninfoPairs conninfo_pairs(std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  ConninfoPairs out;
  auto refused = [&] {
    out.readable = false;
    return out;
  };
  std::size_t i = 0;
  auto skip_space = [&] {
    while (i < text.size() && is_space(text[i])) ++i;
  };
  while (true) {
    skip_space();
    if (i >= text.size()) return out;
    const std::size_t key_start = i;
    while (i < text.size() && text[i] != '=' && !is_space(text[i])) ++i;
    std::string key(text.substr(key_start, i - key_start));
    for (char& c : key)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    skip_space();
    if (i >= text.size() || text[i] != '=' || key.empty()) return refused();
    ++i;
    skip_space();
    std::string value;
    if (i < text.size() && text[i] == '\'') {
      ++i;
      bool closed = false;
      while (i < text.size()) {
        const char c = text[i++];
        if (c == '\\' && i < text.size()) {
          value += text[i++];
        } else if (c == '\'') {
          closed = true;
          break;
        } else {
          value += c;
        }
      }
      if (!closed) return refused();
    } else {
      while (i < text.size() && !is_space(text[i])) {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        value += text[i++];
      }
    }
    out.pairs.emplace_back(std::move(key), std::move(value));
  }
}

}  // namespace sorbel
