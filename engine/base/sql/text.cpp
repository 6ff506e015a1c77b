#include "engine/base/sql/text.h"

#include <nlohmann/json.hpp>

#include "engine/base/unicode_chars.h"
#include "engine/base/utf8.h"

namespace sorbel {

std::string quote_ident(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back('"');
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string escape_sql_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  return out;
}

std::string sql_string_literal(std::string_view text) {
  return "'" + escape_sql_literal(text) + "'";
}

std::string quote_sql_literal(std::string_view text) { return sql_string_literal(text); }

std::string duckdb_text_expression(std::string_view text) { return text_expression_with_nul(text, "chr(0)"); }

std::string text_expression_with_nul(std::string_view text, std::string_view nul_text) {
  if (text.find('\0') == std::string_view::npos) return sql_string_literal(text);
  std::string out = "(";
  std::size_t start = 0;
  while (true) {
    const std::size_t nul = text.find('\0', start);
    out += sql_string_literal(text.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
    if (nul == std::string_view::npos) break;
    out += " || ";
    out += nul_text;
    out += " || ";
    start = nul + 1;
  }
  return out + ")";
}

std::string escape_backslash_sql_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '\'') out.push_back(c);
    out.push_back(c);
  }
  return out;
}

std::string quote_ident_backtick(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out.push_back('`');
    out.push_back(c);
  }
  out.push_back('`');
  return out;
}

std::string quote_ident_bracket(std::string_view name) {
  std::string out = "[";
  for (char c : name) {
    out.push_back(c);
    if (c == ']') out.push_back(']');
  }
  out.push_back(']');
  return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

std::string replaced_all(std::string text, std::string_view from, std::string_view to) {
  replace_all(text, from, to);
  return text;
}

std::string sanitize_path_segment(std::string_view name) {
  std::string_view trimmed = trim_unicode(name);
  std::string out;
  for (std::size_t i = 0; i < trimmed.size();) {
    Utf8Char ch = utf8_decode(trimmed, i);
    unsigned char c = static_cast<unsigned char>(trimmed[i]);
    if (ch.len == 1) {
      // ASCII, or a stray byte (which is never a letter and becomes "_").
      bool keep = c < 0x80 && (std::isalnum(c) || c == ' ' || c == '-' || c == '.' || c == '_');
      out.push_back(keep ? static_cast<char>(c) : '_');
    } else if (ch.valid && is_unicode_alnum(ch.cp)) {
      // Letters and digits of every script stay; other characters (symbols, punctuation,
      // separators) become one "_" each, whatever their length in bytes.
      out.append(trimmed.substr(i, ch.len));
    } else {
      out.push_back('_');
    }
    i += ch.len;
  }
  std::string_view v = trim_unicode(out);
  while (!v.empty() && v.front() == '.') v.remove_prefix(1);
  while (!v.empty() && v.back() == '.') v.remove_suffix(1);
  return std::string(trim_unicode(v));
}

std::optional<std::string> json_get_string(const Json& props, std::string_view key) {
  if (!props.is_object()) return std::nullopt;
  auto it = props.find(key);
  if (it == props.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace sorbel
