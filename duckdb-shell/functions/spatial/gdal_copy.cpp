#include "duckdb-shell/functions/spatial/gdal_copy.h"

#include <cctype>
#include <vector>

#include "engine/base/text.h"

namespace sorbel::shell {

namespace {

void skip_blanks(std::string_view& rest) {
  while (!rest.empty() && is_ascii_space(rest.front())) rest.remove_prefix(1);
}

bool take_word(std::string_view& rest, std::string_view word) {
  skip_blanks(rest);
  if (rest.size() < word.size() || ascii_lower(rest.substr(0, word.size())) != word) return false;
  if (rest.size() > word.size() && (std::isalnum(static_cast<unsigned char>(rest[word.size()])) || rest[word.size()] == '_'))
    return false;
  rest.remove_prefix(word.size());
  return true;
}

// A single-quoted literal ('' inside stands for one quote).
std::optional<std::string> take_literal(std::string_view& rest) {
  skip_blanks(rest);
  if (rest.empty() || rest.front() != '\'') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i < rest.size(); ++i) {
    if (rest[i] != '\'') {
      out += rest[i];
      continue;
    }
    if (i + 1 < rest.size() && rest[i + 1] == '\'') {
      out += '\'';
      ++i;
      continue;
    }
    rest.remove_prefix(i + 1);
    return out;
  }
  return std::nullopt;
}

// The text inside the parentheses that open `rest`, quotes respected.
std::optional<std::string_view> take_parenthesized(std::string_view& rest) {
  skip_blanks(rest);
  if (rest.empty() || rest.front() != '(') return std::nullopt;
  int depth = 0;
  char quote = 0;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (quote) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') quote = c;
    else if (c == '(') ++depth;
    else if (c == ')' && --depth == 0) {
      std::string_view inner = rest.substr(1, i - 1);
      rest.remove_prefix(i + 1);
      return inner;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<GdalCopy> parse_gdal_copy(std::string_view statement) {
  std::string_view rest = statement;
  if (!take_word(rest, "copy")) return std::nullopt;
  auto query = take_parenthesized(rest);
  if (!query || !take_word(rest, "to")) return std::nullopt;
  auto path = take_literal(rest);
  if (!path) return std::nullopt;
  auto options = take_parenthesized(rest);
  if (!options) return std::nullopt;
  skip_blanks(rest);
  while (!rest.empty() && (rest.front() == ';' || is_ascii_space(rest.front()))) rest.remove_prefix(1);
  if (!rest.empty()) return std::nullopt;

  GdalCopy out{std::string(*query), std::move(*path), {}, {}};
  bool gdal = false;
  std::string_view opts = *options;
  while (true) {
    skip_blanks(opts);
    if (opts.empty()) break;
    std::size_t n = 0;
    while (n < opts.size() && (std::isalnum(static_cast<unsigned char>(opts[n])) || opts[n] == '_')) ++n;
    const std::string key = ascii_lower(opts.substr(0, n));
    opts.remove_prefix(n);
    std::optional<std::string> value = take_literal(opts);
    if (!value) {
      skip_blanks(opts);
      std::size_t m = 0;
      while (m < opts.size() && (std::isalnum(static_cast<unsigned char>(opts[m])) || opts[m] == '_')) ++m;
      if (m == 0) return std::nullopt;
      value = std::string(opts.substr(0, m));
      opts.remove_prefix(m);
    }
    if (key == "format") gdal = ascii_lower(*value) == "gdal";
    else if (key == "driver") out.driver = *value;
    else if (key == "layer_creation_options") out.layer_options = *value;
    else return std::nullopt;
    skip_blanks(opts);
    if (!opts.empty() && opts.front() == ',') opts.remove_prefix(1);
    else if (!opts.empty()) return std::nullopt;
  }
  if (!gdal || out.driver.empty()) return std::nullopt;
  return out;
}

std::optional<ParquetCopy> parse_parquet_copy(std::string_view statement) {
  std::string_view rest = statement;
  if (!take_word(rest, "copy")) return std::nullopt;
  auto query = take_parenthesized(rest);
  if (!query) return std::nullopt;
  ParquetCopy out{std::string(*query), std::string(rest)};
  if (!take_word(rest, "to")) return std::nullopt;
  auto path = take_literal(rest);
  if (!path) return std::nullopt;
  std::optional<std::string_view> options = take_parenthesized(rest);
  while (!rest.empty() && (rest.front() == ';' || is_ascii_space(rest.front()))) rest.remove_prefix(1);
  if (!rest.empty()) return std::nullopt;
  // The format named among the options, else the one DuckDB takes from the file's name.
  std::string_view opts = options.value_or("");
  while (true) {
    skip_blanks(opts);
    if (opts.empty()) return ascii_lower(*path).ends_with(".parquet") ? std::optional(out) : std::nullopt;
    if (take_word(opts, "format")) {
      skip_blanks(opts);
      std::string format;
      if (auto literal = take_literal(opts)) {
        format = *literal;
      } else {
        std::size_t n = 0;
        while (n < opts.size() && (std::isalnum(static_cast<unsigned char>(opts[n])) || opts[n] == '_')) ++n;
        format = opts.substr(0, n);
      }
      return ascii_lower(format) == "parquet" ? std::optional(out) : std::nullopt;
    }
    // Past one option: its name, then its value up to the next comma outside quotes and
    // parentheses.
    int depth = 0;
    char quote = 0;
    while (!opts.empty() && (quote || depth > 0 || opts.front() != ',')) {
      const char c = opts.front();
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '\'' || c == '"') {
        quote = c;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')') {
        --depth;
      }
      opts.remove_prefix(1);
    }
    if (!opts.empty()) opts.remove_prefix(1);
  }
}

}  // namespace sorbel::shell
