// The policy screen for SQL text and the shared SQL lexer under it. Properties checked besides
// "no crash":
// - the screen gives the same verdict twice, and its verdict follows its scan (a dot-command
//   refuses whatever the policy says; INSTALL only when restricted);
// - whatever the duckdb program's splitter would run as a dot-command, or as an INSTALL
//   statement in a text without dot-commands, the screen has seen (the screen may be
//   stricter, never looser);
// - the lexer's tokens, in every dialect, follow each other without gap and end inside the text;
// - an operand parenthesized_sql_operand accepts stays one operand: put into a statement
//   followed by another, the splitter and both line-end readings find exactly the two.

#include <array>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "duckdb-shell/statement_splitter.h"
#include "engine/base/sql/lexer.h"
#include "engine/base/text.h"
#include "engine/context/sql_screen.h"
#include "tests/fuzz/fuzz_target.h"

namespace sorbel::fuzz {
namespace {

constexpr std::array<std::string_view, 32> kSqlTokens = {
    "INSTALL", "install ", "FORCE ", "LOAD", ".shell", ".read", ".", ";", "'",  "\"",
    "E'",      "e'\\'",    "\\",     "$$",   "$a$",    "$1",    "$",  "--", "/*", "*/",
    "\n",      "\r",       "\r\n",   "\v",   "\f",     "\xC2\xA0", "\xE2\x80\x8B", "\xEF\xBB\xBF",
    "(",       ")",        "SELECT 1", "\xE3\x80\x80"};

std::vector<std::string> sql_seeds() {
  return {
      "SELECT 1; SELECT 2;",
      "INSTALL httpfs; LOAD httpfs;",
      "FORCE INSTALL spatial",
      "/* a /* b; */ c; */ .shell ls",
      "SELECT 'a;b' -- c\r.read x\n; install x",
      "SELECT E'a\\';b', $fn$ x; $$ ; $fn$, \"q\"\"x\"; SELECT $1",
      "\xC2\xA0INSTALL x; \xEF\xBB\xBF.tables",
      "  .tables\nSELECT 1\n.5;",
      "SELECT (a + (b)) -- note\n, 'x' /* y */",
      "a$b$c$ $$ unterminated",
  };
}

// The first word of a statement, and the one after it when that is FORCE (comments and white
// space between them skipped).
bool starts_install(std::string_view st) {
  auto word_at = [&](std::size_t i) {
    std::size_t end = i;
    // DuckDB's name bytes: "install$x" is a name, no INSTALL.
    while (end < st.size() && sql_ident_byte(st[end])) ++end;
    return st.substr(i, end - i);
  };
  std::string_view first = word_at(0);
  if (iequals_ascii(first, "install")) return true;
  if (!iequals_ascii(first, "force")) return false;
  std::size_t i = first.size();
  const SqlQuotedSpans spans(st);
  while (i < st.size()) {
    if (is_ascii_space(st[i])) {
      ++i;
    } else if (const SqlToken* span = spans.at(i); span && is_sql_comment(span->kind)) {
      i = span->end;
    } else {
      break;
    }
  }
  return i < st.size() && iequals_ascii(word_at(i), "install");
}

std::optional<std::string> check_spans(std::string_view sql) {
  for (SqlDialect dialect : {SqlDialect::DuckDb, SqlDialect::MySql, SqlDialect::Snowflake, SqlDialect::SqlServer,
                             SqlDialect::Oracle, SqlDialect::Sqlite})
    for (auto rule : {SqlLineEnd::LineFeed, SqlLineEnd::LineFeedOrReturn}) {
      std::size_t at = 0;
      for (const SqlToken& t : sql_tokens(sql, {dialect, rule, rule == SqlLineEnd::LineFeedOrReturn})) {
        if (t.begin != at || t.end <= t.begin || t.end > sql.size())
          return "a lexer token does not start where the one before it ended, or ends before it starts or past "
                 "the text, at " + std::to_string(t.begin);
        at = t.end;
      }
      if (at != sql.size()) return "the lexer's tokens do not cover the text";
    }
  return std::nullopt;
}

// `sql` read by one line-end rule holds exactly `statements` ";" outside quotes and
// comments, never closes more parentheses than it opened, and leaves nothing open.
bool reads_as(std::string_view sql, SqlLineEnd rule, int statements) {
  int depth = 0;
  int semicolons = 0;
  for (const SqlToken& t : sql_tokens(sql, {SqlDialect::DuckDb, rule})) {
    if (t.kind != SqlTokenKind::Symbol) continue;
    if (sql[t.begin] == ';') ++semicolons;
    if (sql[t.begin] == '(') ++depth;
    if (sql[t.begin] == ')' && --depth < 0) return false;
  }
  return depth == 0 && semicolons == statements;
}

std::optional<std::string> check_operand(std::string_view sql) {
  auto operand = parenthesized_sql_operand(sql);
  if (!operand) return std::nullopt;
  if (*operand != "(" + std::string(sql) + ")" && *operand != "(" + std::string(sql) + "\n)")
    return "the operand is not the text in parentheses: " + *operand;
  const std::string statement = "SELECT " + *operand + " AS v";
  const std::string script = statement + ";\nSELECT 2;";
  auto split = shell::split_statements(script);
  if (split.size() != 2 || split[0].text != statement)
    return "an accepted operand splits its statement: " + *operand;
  for (auto rule : {SqlLineEnd::LineFeed, SqlLineEnd::LineFeedOrReturn})
    if (!reads_as(script, rule, 2)) return "an accepted operand does not stay one operand: " + *operand;
  return std::nullopt;
}

std::optional<std::string> check_sql_input(std::string_view sql, FuzzReport& report) {
  const SqlScreenScan scan = scan_sql_for_policy(sql);
  const SqlScreenScan again = scan_sql_for_policy(sql);
  if (scan.dot_command_seen != again.dot_command_seen || scan.install_seen != again.install_seen)
    return "the screen's scan differs between two runs";

  bool asked = false;
  auto open = screen_sql_for_policy(sql, [&] { asked = true; return false; });
  auto restricted = screen_sql_for_policy(sql, [] { return true; });
  if (asked && !scan.install_seen) return "the screen asked about the policy without an INSTALL";
  if (scan.dot_command_seen) {
    if (!open || !restricted || *open != *restricted || open->empty())
      return "a dot-command was not refused whatever the policy says";
    report.error_text(*open);
  } else if (open) {
    return "the screen refused text in open-network mode without a dot-command: " + *open;
  } else if (scan.install_seen != restricted.has_value()) {
    return "the restricted-mode verdict does not follow the INSTALL found";
  } else if (restricted) {
    if (restricted->empty()) return "an INSTALL refusal has no text";
    report.error_text(*restricted);
  }
  // The one-argument form asks the workspace policy (restricted in this program).
  auto from_policy = screen_sql_for_policy(sql);
  if (from_policy != restricted) return "the policy's verdict differs from the restricted one";

  for (const auto& st : shell::split_statements(sql)) {
    if (st.is_dot_command && !scan.dot_command_seen)
      return "the shell would run a dot-command the screen did not see: " + std::string(st.text);
    // Past a dot-command the scan may read the rest differently from the shell (the shell
    // ends the command at its line end); the text is refused for the dot-command anyway.
    if (!st.is_dot_command && !scan.dot_command_seen && starts_install(st.text) &&
        !scan.install_seen)
      return "the shell would run an INSTALL the screen did not see: " + std::string(st.text);
  }
  if (auto f = check_spans(sql)) return f;
  return check_operand(sql);
}

}  // namespace

const FuzzTarget& sql_screen_fuzz_target() {
  static const FuzzTarget target{"sql_screen", sql_seeds, kSqlTokens, check_sql_input};
  return target;
}

}  // namespace sorbel::fuzz
