#include "duckdb-shell/statement_splitter.h"

namespace sorbel::shell {
namespace {

bool is_ident_char(char c) {
  auto u = static_cast<unsigned char>(c);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         u >= 0x80;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Length of a dollar-quote delimiter ("$$" or "$tag$") starting at `pos`, or 0. A tag cannot
// start with a digit, which keeps "$1" a parameter; a "$" inside an identifier ("a$b") opens nothing.
std::size_t dollar_tag_length(std::string_view s, std::size_t pos) {
  if (pos > 0 && (is_ident_char(s[pos - 1]) || s[pos - 1] == '$')) return 0;
  std::size_t i = pos + 1;
  if (i < s.size() && s[i] >= '0' && s[i] <= '9') return 0;
  while (i < s.size() && is_ident_char(s[i])) ++i;
  if (i < s.size() && s[i] == '$') return i - pos + 1;
  return 0;
}

// Position just past the quoted section that starts at `pos` with `quote`. A doubled quote is
// part of the text; `backslash` lets "\x" stand for x (E'' strings).
std::size_t skip_quoted(std::string_view s, std::size_t pos, char quote, bool backslash) {
  std::size_t i = pos + 1;
  while (i < s.size()) {
    char c = s[i];
    if (backslash && c == '\\') {
      i += 2;
      continue;
    }
    if (c == quote) {
      if (i + 1 < s.size() && s[i + 1] == quote) {
        i += 2;
        continue;
      }
      return i + 1;
    }
    ++i;
  }
  return s.size();
}

std::size_t skip_block_comment(std::string_view s, std::size_t pos) {
  int depth = 0;
  std::size_t i = pos;
  while (i < s.size()) {
    if (s[i] == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      ++depth;
      i += 2;
    } else if (s[i] == '*' && i + 1 < s.size() && s[i + 1] == '/') {
      i += 2;
      if (--depth == 0) return i;
    } else {
      ++i;
    }
  }
  return s.size();
}

std::size_t skip_line_comment(std::string_view s, std::size_t pos) {
  auto end = s.find('\n', pos);
  return end == std::string_view::npos ? s.size() : end;
}

}  // namespace

std::vector<ScriptStatement> split_statements(std::string_view s) {
  std::vector<ScriptStatement> out;
  std::size_t line = 0;            // line breaks before `counted`
  std::size_t counted = 0;         // position up to which line breaks have been counted
  std::size_t last_break_end = 0;  // position just past the last counted line break
  auto advance_lines = [&](std::size_t to) {
    for (; counted < to; ++counted) {
      if (s[counted] == '\n') {
        ++line;
        last_break_end = counted + 1;
      }
    }
  };

  bool in_statement = false;
  std::size_t start = 0;
  auto close_statement = [&](std::size_t end) {
    if (in_statement) {
      ScriptStatement st;
      st.text = s.substr(start, end - start);
      st.offset = start;
      advance_lines(start);
      st.line = line;
      st.column = start - last_break_end;
      out.push_back(st);
    }
    in_statement = false;
  };
  auto open_statement = [&](std::size_t at) {
    if (!in_statement) {
      in_statement = true;
      start = at;
    }
  };

  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    char next = i + 1 < s.size() ? s[i + 1] : '\0';
    if (is_space(c)) {
      ++i;
    } else if (c == '-' && next == '-') {
      i = skip_line_comment(s, i);
    } else if (c == '/' && next == '*') {
      i = skip_block_comment(s, i);
    } else if (c == ';') {
      close_statement(i);
      ++i;
    } else if (!in_statement && c == '.') {
      // Dot-commands are line-oriented: they end at the line break, not at a semicolon.
      open_statement(i);
      auto end = s.find('\n', i);
      if (end == std::string_view::npos) end = s.size();
      std::size_t text_end = end;
      if (text_end > i && s[text_end - 1] == '\r') --text_end;
      close_statement(text_end);
      out.back().is_dot_command = true;
      i = end;
    } else {
      open_statement(i);
      if (c == '\'') {
        bool escapes = i > 0 && (s[i - 1] == 'e' || s[i - 1] == 'E') &&
                       (i < 2 || !is_ident_char(s[i - 2]));
        i = skip_quoted(s, i, '\'', escapes);
      } else if (c == '"') {
        i = skip_quoted(s, i, '"', false);
      } else if (c == '$') {
        std::size_t tag = dollar_tag_length(s, i);
        if (tag == 0) {
          ++i;
        } else {
          auto close = s.find(s.substr(i, tag), i + tag);
          i = close == std::string_view::npos ? s.size() : close + tag;
        }
      } else {
        ++i;
      }
    }
  }
  close_statement(s.size());
  return out;
}

std::string positioned_text(const ScriptStatement& statement) {
  std::string text;
  text.reserve(statement.line + statement.column + statement.text.size());
  text.append(statement.line, '\n');
  text.append(statement.column, ' ');
  text.append(statement.text);
  return text;
}

}  // namespace sorbel::shell
