#include "engine/base/sql_text.h"

#include <nlohmann/json.hpp>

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
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    std::size_t n = utf8_decode(name, i).len;
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (n > 1) {
      // Letters of other scripts stay; punctuation outside ASCII is rare in names and
      // harmless in a file name, so every well-formed multi-byte character is kept.
      out.append(name.substr(i, n));
    } else if (std::isalnum(c) || c == ' ' || c == '-' || c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('_');
    }
    i += n;
  }
  std::string_view v = trim_view(out);
  while (!v.empty() && v.front() == '.') v.remove_prefix(1);
  while (!v.empty() && v.back() == '.') v.remove_suffix(1);
  return std::string(trim_view(v));
}

std::optional<std::string> json_get_string(const Json& props, std::string_view key) {
  if (!props.is_object()) return std::nullopt;
  auto it = props.find(key);
  if (it == props.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace sorbel
