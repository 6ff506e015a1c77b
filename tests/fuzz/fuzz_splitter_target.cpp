// The duckdb program's statement splitter. Properties checked besides "no crash":
// - statements come in order, do not overlap, are views of the script at their offset, and
//   none is empty or starts with white space, a comment or ";";
// - together they cover every byte of the script that is not white space (DuckDB's Unicode
//   spaces included), a comment or a ";"
//   between statements;
// - a statement ends at a ";" or at the end of the script, a dot-command at its line end;
// - line and column are those of the offset, and positioned_text puts the statement there;
// - a statement split again on its own is that one statement.

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "duckdb-shell/statement_splitter.h"
#include "engine/base/sql/lexer.h"
#include "engine/base/text.h"
#include "tests/fuzz/fuzz_target.h"

namespace sorbel::fuzz {
namespace {

constexpr std::array<std::string_view, 24> kSplitterTokens = {
    ";",  ";;", "'",  "''", "\"", "E'", "e'\\'", "\\", "$$", "$t$", "$1", "--",
    "/*", "*/", "\n", "\r", "\r\n", ".", ".mode json\n", "SELECT 1", " ", "\t", "\v", "\f"};

std::vector<std::string> splitter_seeds() {
  return {
      "SELECT 1; SELECT 2;",
      " ;; \n ; SELECT 1;;",
      "SELECT 'it''s;x'; SELECT E'a\\';b'; SELECT 'a\\'; SELECT 2",
      "SELECT 1 AS \"x;\"\"y\"; SELECT $$a;'b$$; SELECT $fn$ x; $$ ; $fn$; SELECT $1",
      "SELECT 1 -- a; b\n; -- only; a comment\n/* and ; this */;SELECT 1",
      "SELECT /* a /* b; */ c; */ 1; SELECT 2",
      "SELECT 'abc; SELECT 2",
      ".mode json\r\nSELECT 1;\n  .tables\nSELECT 1\n.5;",
      "SELECT 1; SELECT 2;\n/* x\n y */\n  SELECT 3;",
      "CREATE TABLE t AS SELECT * FROM range(10);\nCOPY t TO 'out.csv' (HEADER);\n",
  };
}

// `breaks` holds the offsets of the script's line feeds; `positioned` asks for the
// positioned_text check, which is as long as the statement's offset.
// Whether a comment begins at `at`, a place the splitter reads from (a dot-command's line is no
// SQL: the reading starts again after it).
bool comment_at(std::string_view script, std::size_t at) {
  SqlLexer lexer(script);
  lexer.resume_at(at);
  auto t = lexer.next();
  return t && is_sql_comment(t->kind);
}

std::optional<std::string> check_statement_shape(std::string_view script,
                                                 const std::vector<std::size_t>& breaks,
                                                 const shell::ScriptStatement& st,
                                                 bool positioned) {
  if (st.text.empty()) return "an empty statement";
  if (st.offset > script.size() || st.text.size() > script.size() - st.offset ||
      st.text.data() != script.data() + st.offset)
    return "a statement is not the script's text at its offset";
  if (is_ascii_space(st.text[0]) || st.text[0] == ';' || sql_unicode_space_length(st.text, 0) > 0)
    return "a statement starts with white space or ';'";
  if (comment_at(script, st.offset)) return "a statement starts with a comment";
  if (st.is_dot_command != (st.text[0] == '.')) return "a dot-command mark that does not fit its text";

  const std::size_t end = st.offset + st.text.size();
  std::string_view rest = script.substr(end);
  if (st.is_dot_command) {
    if (st.text.find('\n') != std::string_view::npos) return "a dot-command runs past its line";
    if (!(rest.empty() || rest.starts_with("\n") || rest == "\r" || rest.starts_with("\r\n")))
      return "a dot-command does not end at its line end";
  } else if (!rest.empty() && rest[0] != ';') {
    return "a statement ends neither at ';' nor at the end of the script";
  }

  const auto before = std::lower_bound(breaks.begin(), breaks.end(), st.offset);
  const auto line = static_cast<std::size_t>(before - breaks.begin());
  const std::size_t line_start = line == 0 ? 0 : *(before - 1) + 1;
  if (st.line != line || st.column != st.offset - line_start)
    return "a statement's line or column is not that of its offset";
  if (positioned) {
    std::string text = shell::positioned_text(st);
    if (text.size() != st.line + st.column + st.text.size() || !text.ends_with(st.text) ||
        std::count(text.begin(), text.end() - static_cast<std::ptrdiff_t>(st.text.size()), '\n') !=
            static_cast<std::ptrdiff_t>(st.line))
      return "positioned_text does not put the statement at its line and column";
  }

  if (!st.is_dot_command) {
    auto alone = shell::split_statements(st.text);
    if (alone.size() != 1 || alone[0].text != st.text || alone[0].is_dot_command)
      return "a statement split again on its own is not that statement";
  }
  return std::nullopt;
}

std::optional<std::string> check_script(std::string_view script, FuzzReport&) {
  const auto statements = shell::split_statements(script);
  std::vector<std::size_t> breaks;
  for (std::size_t i = script.find('\n'); i != std::string_view::npos; i = script.find('\n', i + 1))
    breaks.push_back(i);
  for (std::size_t k = 0; k < statements.size(); ++k) {
    const auto& st = statements[k];
    if (auto f = check_statement_shape(script, breaks, st, k < 64))
      return *f + ": " + std::string(st.text.substr(0, 200));
  }

  // Coverage: walk the script; outside the statements only white space, ";" and comments.
  std::size_t k = 0;
  for (std::size_t i = 0; i < script.size();) {
    if (k < statements.size() && i == statements[k].offset) {
      i += statements[k].text.size();
      ++k;
      continue;
    }
    if (k < statements.size() && i > statements[k].offset)
      return "statements overlap or are out of order at byte " + std::to_string(i);
    if (is_ascii_space(script[i]) || script[i] == ';') {
      ++i;
    } else if (std::size_t n = sql_unicode_space_length(script, i); n > 0) {
      i += n;  // DuckDB reads these as blanks too
    } else if (comment_at(script, i)) {
      SqlLexer lexer(script);
      lexer.resume_at(i);
      i = lexer.next()->end;
    } else {
      return "byte " + std::to_string(i) + " is in no statement";
    }
  }
  if (k != statements.size()) return "a statement lies where the walk never arrived";
  return std::nullopt;
}

}  // namespace

const FuzzTarget& splitter_fuzz_target() {
  static const FuzzTarget target{"splitter", splitter_seeds, kSplitterTokens, check_script};
  return target;
}

}  // namespace sorbel::fuzz
