#include "engine/builders/pyexpr/tokens.h"

#include <fmt/format.h>

#include "engine/builders/builder_helpers.h"
#include "engine/base/unicode_chars.h"
#include "engine/base/utf8.h"

namespace sorbel {

namespace {

bool is_digit_code_point(char32_t c) { return c >= '0' && c <= '9'; }

const char* kind_name(PyTokenKind k) {
  switch (k) {
    case PyTokenKind::Name: return "Name";
    case PyTokenKind::Num: return "Num";
    case PyTokenKind::Str: return "Str";
    case PyTokenKind::FString: return "FString";
    case PyTokenKind::Op: return "Op";
    case PyTokenKind::LParen: return "LParen";
    case PyTokenKind::RParen: return "RParen";
    case PyTokenKind::LBracket: return "LBracket";
    case PyTokenKind::RBracket: return "RBracket";
    case PyTokenKind::Comma: return "Comma";
    case PyTokenKind::Dot: return "Dot";
    case PyTokenKind::End: return "End";
  }
  return "End";
}

bool has_text(PyTokenKind k) {
  return k == PyTokenKind::Name || k == PyTokenKind::Num || k == PyTokenKind::Str ||
         k == PyTokenKind::FString || k == PyTokenKind::Op;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The character a \x, \u or \U escape names: exactly `digits` hexadecimal digits after the
// letter at `at`.
std::expected<char32_t, std::string> hex_escape(std::string_view src, std::size_t at, std::size_t digits) {
  char32_t cp = 0;
  for (std::size_t k = 1; k <= digits; ++k) {
    int v = at + k < src.size() ? hex_value(src[at + k]) : -1;
    if (v < 0)
      return std::unexpected(fmt::format("truncated \\{}{} escape in a string literal", src[at], std::string(digits, 'X')));
    cp = cp * 16 + static_cast<char32_t>(v);
  }
  return cp;
}

// Reads the escape sequence whose backslash is at `j` into `out` as Python reads it in a
// string literal, and gives the position after it. A backslash before a character that starts
// no escape stays in the text, as in Python.
std::expected<std::size_t, std::string> read_escape(std::string_view src, std::size_t j, std::string& out) {
  const char e = src[j + 1];
  auto simple = [&](char c) {
    out.push_back(c);
    return j + 2;
  };
  switch (e) {
    case '\\': return simple('\\');
    case '\'': return simple('\'');
    case '"': return simple('"');
    case 'n': return simple('\n');
    case 't': return simple('\t');
    case 'r': return simple('\r');
    case 'a': return simple('\a');
    case 'b': return simple('\b');
    case 'f': return simple('\f');
    case 'v': return simple('\v');
    case '\n': return j + 2;  // a backslash at the end of a line joins the lines
    case 'N': return std::unexpected(std::string("named escapes (\\N{...}) are not supported; write the character itself"));
    default: break;
  }
  char32_t cp = 0;
  std::size_t next = 0;
  if (e >= '0' && e <= '7') {
    next = j + 1;
    while (next < src.size() && next < j + 4 && src[next] >= '0' && src[next] <= '7') cp = cp * 8 + (src[next++] - '0');
  } else if (e == 'x' || e == 'u' || e == 'U') {
    std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
    auto named = hex_escape(src, j + 1, digits);
    if (!named) return std::unexpected(std::move(named).error());
    cp = *named;
    next = j + 2 + digits;
  } else {
    // Not an escape: the backslash and the character are kept.
    std::size_t n = utf8_decode(src, j + 1).len;
    out.append(src.substr(j, 1 + n));
    return j + 1 + n;
  }
  if (cp == 0) return std::unexpected(std::string("a string literal cannot hold the character U+0000"));
  if (cp > 0x10FFFF) return std::unexpected(std::string("an escape in a string literal names no character (above U+10FFFF)"));
  if (cp >= 0xD800 && cp <= 0xDFFF)
    return std::unexpected(std::string("an escape in a string literal names a lone surrogate, which a text column cannot hold"));
  utf8_append(out, cp);
  return next;
}

}  // namespace

std::string py_token_debug_text(const PyToken& token) {
  std::string out = kind_name(token.kind);
  if (!has_text(token.kind)) return out;
  out += "(\"";
  std::string_view t = token.text;
  for (std::size_t i = 0; i < t.size();) {
    Utf8Char c = utf8_decode(t, i);
    switch (c.cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c.cp < 0x20 || c.cp == 0x7F || (c.cp >= 0x80 && c.cp < 0xA0))
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c.cp));
        else
          out.append(t.substr(i, c.len));
    }
    i += c.len;
  }
  out += "\")";
  return out;
}

std::expected<std::vector<PyToken>, std::string> tokenize_py_expr(std::string_view text) {
  std::string_view src = builders::trim_unicode(text);
  if (src.empty()) return std::unexpected(std::string("expression is empty"));

  std::vector<PyToken> tokens;
  auto at = [&](std::size_t i) -> char32_t { return i < src.size() ? utf8_decode(src, i).cp : 0; };
  auto len_at = [&](std::size_t i) { return utf8_decode(src, i).len; };

  std::size_t i = 0;
  while (i < src.size()) {
    Utf8Char c = utf8_decode(src, i);
    if (is_unicode_space(c.cp)) {
      i += c.len;
      continue;
    }
    if (c.cp == '#') return std::unexpected(std::string("comments are not supported in a Sorbel Python expression"));

    bool fstring = (c.cp == 'f' || c.cp == 'F') && i + 1 < src.size() &&
                   (src[i + 1] == '"' || src[i + 1] == '\'');
    if (fstring || c.cp == '"' || c.cp == '\'') {
      std::size_t q = fstring ? i + 1 : i;
      char quote = src[q];
      std::string content;
      std::size_t j = q + 1;
      bool closed = false;
      while (j < src.size()) {
        if (src[j] == quote) {
          closed = true;
          ++j;
          break;
        }
        if (src[j] == '\\') {
          if (j + 1 >= src.size()) break;  // a final backslash leaves the string open
          auto step = read_escape(src, j, content);
          if (!step) return std::unexpected(std::move(step).error());
          j = *step;
          continue;
        }
        std::size_t n = len_at(j);
        content.append(src.substr(j, n));
        j += n;
      }
      if (!closed)
        return std::unexpected(std::string(fstring ? "unterminated f-string" : "unterminated string literal"));
      tokens.push_back({fstring ? PyTokenKind::FString : PyTokenKind::Str, std::move(content)});
      i = j;
      continue;
    }

    if (is_digit_code_point(c.cp) || (c.cp == '.' && is_digit_code_point(at(i + 1)))) {
      std::string num;
      std::size_t j = i;
      while (j < src.size() && (is_digit_code_point(static_cast<unsigned char>(src[j])) || src[j] == '.' || src[j] == '_')) {
        if (src[j] != '_') num.push_back(src[j]);
        ++j;
      }
      // An exponent (1e6, 2.5E-3) belongs to the number when digits follow it.
      if (j < src.size() && (src[j] == 'e' || src[j] == 'E')) {
        std::size_t k = j + 1;
        if (k < src.size() && (src[k] == '+' || src[k] == '-')) ++k;
        if (k < src.size() && is_digit_code_point(static_cast<unsigned char>(src[k]))) {
          num.append(src.substr(j, k - j));
          j = k;
          while (j < src.size() && (is_digit_code_point(static_cast<unsigned char>(src[j])) || src[j] == '_')) {
            if (src[j] != '_') num.push_back(src[j]);
            ++j;
          }
        }
      }
      tokens.push_back({PyTokenKind::Num, std::move(num)});
      i = j;
      continue;
    }

    if (c.cp == '_' || is_unicode_alpha(c.cp)) {
      std::size_t j = i;
      while (j < src.size()) {
        Utf8Char d = utf8_decode(src, j);
        if (d.cp != '_' && !is_unicode_alnum(d.cp)) break;
        j += d.len;
      }
      tokens.push_back({PyTokenKind::Name, std::string(src.substr(i, j - i))});
      i = j;
      continue;
    }

    std::string_view two = src.substr(i, 2);
    if (two == "==" || two == "!=" || two == "<=" || two == ">=" || two == "//" || two == "**") {
      tokens.push_back({PyTokenKind::Op, std::string(two)});
      i += 2;
      continue;
    }

    std::string ch(src.substr(i, c.len));
    switch (c.cp) {
      case '%': case '*': case '+': case '-': case '/': case '<': case '>':
        tokens.push_back({PyTokenKind::Op, ch});
        break;
      case '&': case '^': case '|': case '~':
        return std::unexpected(fmt::format(
            "bitwise operator '{}' is not supported; use 'and' / 'or' / 'not'", ch));
      case '(': tokens.push_back({PyTokenKind::LParen, {}}); break;
      case ')': tokens.push_back({PyTokenKind::RParen, {}}); break;
      case '[': tokens.push_back({PyTokenKind::LBracket, {}}); break;
      case ']': tokens.push_back({PyTokenKind::RBracket, {}}); break;
      case ',': tokens.push_back({PyTokenKind::Comma, {}}); break;
      case '.': tokens.push_back({PyTokenKind::Dot, {}}); break;
      case ':':
        return std::unexpected(std::string(
            "':' is not valid here; lambda, dict literals and slices are not supported"));
      case ';': return std::unexpected(std::string("';' is not valid in an expression"));
      case '=': return std::unexpected(std::string("'=' is assignment; use '==' to compare"));
      default: return std::unexpected(fmt::format("unexpected character '{}'", ch));
    }
    i += c.len;
  }
  tokens.push_back({PyTokenKind::End, {}});
  return tokens;
}

}  // namespace sorbel
