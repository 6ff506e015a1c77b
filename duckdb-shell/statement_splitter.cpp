#include "duckdb-shell/statement_splitter.h"

#include "engine/base/sql/lexer.h"
#include "engine/base/text.h"

namespace sorbel::shell {

// One pass over the script: quotes and comments are stepped over whole by the shared lexer, and
// line numbers are counted forward from the previous statement, never from the start again.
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

  SqlLexer lexer(s);
  while (auto t = lexer.next()) {
    const char c = s[t->begin];
    if (t->kind == SqlTokenKind::Space || is_ascii_space(c) || is_sql_comment(t->kind)) {
      // Blanks and comments open no statement, so pieces of only comments are dropped.
    } else if (t->kind == SqlTokenKind::Symbol && c == ';') {
      close_statement(t->begin);
    } else if (!in_statement && c == '.') {
      // Dot-commands are line-oriented: they end at the line break, not at a semicolon.
      open_statement(t->begin);
      auto end = s.find('\n', t->begin);
      if (end == std::string_view::npos) end = s.size();
      std::size_t text_end = end;
      if (text_end > t->begin && s[text_end - 1] == '\r') --text_end;
      close_statement(text_end);
      out.back().is_dot_command = true;
      lexer.resume_at(end);
    } else {
      open_statement(t->begin);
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
