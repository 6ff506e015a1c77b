#include "engine/import/java/property_placeholders.h"

#include <vector>

#include "engine/base/unicode_chars.h"
#include "engine/base/utf8.h"
#include "engine/import/java/translate.h"

namespace sorbel {

namespace {

constexpr std::string_view kGlobalMapGet = "globalMap.get(";
constexpr std::string_view kContext = "context.";
constexpr std::string_view kGetProperty = "context.getProperty(";

std::string_view trim_blanks(std::string_view s) { return trim_unicode(s); }

bool is_blank_char_at(std::string_view s, std::size_t i, std::size_t& len) {
  Utf8Char c = utf8_decode(s, i);
  len = c.len;
  return is_unicode_space(c.cp);
}

std::string_view trim_start_blanks(std::string_view s) {
  std::size_t i = 0, len = 0;
  while (i < s.size() && is_blank_char_at(s, i, len)) i += len;
  return s.substr(i);
}

// A plain Java string literal: quotes at both ends, no quote or backslash between them.
bool is_plain_literal(std::string_view s) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
  std::string_view inside = s.substr(1, s.size() - 2);
  return inside.find_first_of("\"\\") == std::string_view::npos;
}

// The name a placeholder can carry: not empty, and nothing that would end the placeholder,
// open another one, or show that more than one quoted name was cut out.
bool is_placeholder_name(std::string_view name) {
  return !name.empty() && name.find_first_of("\"(){}$+") == std::string_view::npos;
}

// The property name of context.getProperty("name") when the text is exactly that call.
std::optional<std::string> property_lookup_name(std::string_view t) {
  if (!t.starts_with(kGetProperty)) return std::nullopt;
  std::string_view rest = t.substr(kGetProperty.size());
  while (!rest.empty() && rest.back() == ')') rest.remove_suffix(1);
  rest = trim_blanks(rest);
  while (!rest.empty() && rest.front() == '"') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '"') rest.remove_suffix(1);
  if (!is_placeholder_name(rest)) return std::nullopt;
  return std::string(rest);
}

std::optional<std::string> context_variable_name(std::string_view t) {
  if (!t.starts_with(kContext)) return std::nullopt;
  std::string_view rest = trim_blanks(t.substr(kContext.size()));
  if (!is_identifier(rest)) return std::nullopt;
  return std::string(rest);
}

// Splits at every "+" outside double-quoted text (every quote toggles) and at parenthesis
// depth 0; pieces are returned untrimmed.
std::vector<std::string_view> split_plus(std::string_view s) {
  std::vector<std::string_view> pieces;
  bool quoted = false;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && c == '(') {
      ++depth;
    } else if (!quoted && c == ')') {
      --depth;
    } else if (!quoted && depth == 0 && c == '+') {
      pieces.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  pieces.push_back(s.substr(start));
  return pieces;
}

// The text of one piece of a concatenation: a literal, jobName, a context value, or
// a.concat(b) (String.concat, which joins like "+"), `depth` bounding the nesting of the last.
std::optional<std::string> piece_text(std::string_view piece, std::string_view job_name, int depth) {
  if (is_plain_literal(piece)) return std::string(piece.substr(1, piece.size() - 2));
  if (auto literal = java_string_literal_text(piece)) return literal;
  if (!job_name.empty() && piece == "jobName") return std::string(job_name);
  if (auto name = context_variable_name(piece)) return "${" + *name + "}";
  if (auto property = property_lookup_name(piece)) return "${" + *property + "}";
  if (depth < kMaxJavaNesting)
    if (auto call = split_method_call(piece, "concat"); call && call->second.size() == 1) {
      auto receiver = piece_text(trim_blanks(call->first), job_name, depth + 1);
      auto argument = receiver ? piece_text(trim_blanks(call->second[0]), job_name, depth + 1) : std::nullopt;
      if (argument) return *receiver + *argument;
    }
  return std::nullopt;
}

std::optional<std::string> concatenation_text(std::string_view t, std::string_view job_name) {
  if (t.ends_with(';')) {
    t.remove_suffix(1);
    t = trim_unicode(t);
  }
  if (t.find('+') == std::string_view::npos) {
    if (t.find(".concat(") == std::string_view::npos) return std::nullopt;
    return piece_text(t, job_name, 0);
  }
  auto pieces = split_plus(t);
  if (pieces.size() < 2) return std::nullopt;
  std::string out;
  for (std::string_view raw : pieces) {
    auto text = piece_text(trim_blanks(raw), job_name, 0);
    if (!text) return std::nullopt;
    out += *text;
  }
  return out;
}

// True when `prefix` holds only blanks, opening parentheses and casts such as "(String)" or
// "(java.lang.Integer)".
bool only_casts(std::string_view prefix) {
  std::size_t i = 0;
  auto skip_blanks = [&] {
    std::size_t len = 0;
    while (i < prefix.size() && is_blank_char_at(prefix, i, len)) i += len;
  };
  for (skip_blanks(); i < prefix.size(); skip_blanks()) {
    if (prefix[i] != '(') return false;
    ++i;
    std::size_t name_start = i;
    while (i < prefix.size()) {
      Utf8Char c = utf8_decode(prefix, i);
      if (!(is_unicode_alnum(c.cp) || c.cp == '_' || c.cp == '.')) break;
      i += c.len;
    }
    if (i == name_start) continue;  // a bare opening parenthesis
    if (i >= prefix.size() || prefix[i] != ')') return false;
    ++i;
  }
  return true;
}

}  // namespace

bool is_identifier(std::string_view text) {
  if (text.empty()) return false;
  for (std::size_t i = 0; i < text.size();) {
    Utf8Char c = utf8_decode(text, i);
    if (!(c.valid && (is_unicode_alnum(c.cp) || c.cp == '_'))) return false;
    i += c.len;
  }
  return true;
}

std::string iter_item_placeholder(std::string_view column) {
  return "${ITER_ITEM_" + unicode_upper(column) + "}";
}

std::optional<std::string> iter_item_column(std::string_view text) {
  std::size_t first = text.find(kGlobalMapGet);
  if (first == std::string_view::npos) return std::nullopt;
  if (!only_casts(text.substr(0, first))) return std::nullopt;
  std::string_view rest = text.substr(first + kGlobalMapGet.size());
  if (std::size_t second = rest.find(kGlobalMapGet); second != std::string_view::npos)
    rest = rest.substr(0, second);
  rest = trim_start_blanks(rest);
  if (rest.empty() || rest.front() != '"') return std::nullopt;
  std::size_t close = rest.find('"', 1);
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view key = rest.substr(1, close - 1);
  for (char c : rest.substr(close + 1))
    if (c != ')' && c != ' ') return std::nullopt;
  std::size_t point = key.find('.');
  if (point == std::string_view::npos) return std::nullopt;
  std::string_view column = key.substr(point + 1);
  if (!is_identifier(column)) return std::nullopt;
  return std::string(column);
}

std::optional<std::string> java_string_literal_text(std::string_view value) {
  std::string_view t = trim_blanks(value);
  if (t.size() < 2 || t.front() != '"' || t.back() != '"') return std::nullopt;
  t = t.substr(1, t.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '"') return std::nullopt;  // the literal ends here: something else follows
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == t.size()) return std::nullopt;
    switch (t[i]) {
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case '\'': out += '\''; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'u': {
        char32_t cp = 0;
        for (std::size_t k = 1; k <= 4; ++k) {
          if (i + k >= t.size()) return std::nullopt;
          const char h = t[i + k];
          const int d = h >= '0' && h <= '9'   ? h - '0'
                        : h >= 'a' && h <= 'f' ? h - 'a' + 10
                        : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                               : -1;
          if (d < 0) return std::nullopt;
          cp = cp * 16 + static_cast<char32_t>(d);
        }
        // A surrogate half alone is no character.
        if (cp >= 0xD800 && cp <= 0xDFFF) return std::nullopt;
        utf8_append(out, cp);
        i += 4;
        break;
      }
      default: return std::nullopt;
    }
  }
  return out;
}

std::optional<std::string> java_value_to_placeholder_text(std::string_view expression, std::string_view job_name) {
  std::string_view t = trim_blanks(expression);
  if (!job_name.empty() && t == "jobName") return std::string(job_name);
  if (auto column = iter_item_column(t)) return iter_item_placeholder(*column);
  if (t.starts_with(kGetProperty)) {
    if (auto name = property_lookup_name(t)) return "${" + *name + "}";
  }
  if (auto name = context_variable_name(t)) return "${" + *name + "}";
  return concatenation_text(t, job_name);
}

}  // namespace sorbel
