#pragma once
// The quoting and comment rules of DuckDB's SQL lexer, for code that must find statement
// boundaries or leading keywords in SQL text without parsing it: the policy screen and the
// duckdb program's statement splitter. Both must read a script exactly as DuckDB will, or a
// semicolon or keyword hidden in a string, identifier or comment would be seen by one and not
// by the other.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace sorbel {

enum class SqlSpanKind {
  String,        // '...', also E'...' with backslash escapes
  Identifier,    // "..."
  DollarString,  // $$...$$ or $tag$...$tag$
  LineComment,   // -- up to the end of the line (the line break is not part of it)
  BlockComment,  // /* ... */, nesting
};

// True for the comment kinds, which stand for white space between tokens.
inline bool is_sql_comment(SqlSpanKind kind) {
  return kind == SqlSpanKind::LineComment || kind == SqlSpanKind::BlockComment;
}

// Where a "--" comment ends. DuckDB's parser ends it at a line feed or a carriage return; the
// duckdb program's statement splitter at a line feed only. A reader that must agree with both
// scans once with each.
enum class SqlLineEnd { LineFeed, LineFeedOrReturn };

struct SqlSpan {
  SqlSpanKind kind;
  std::size_t end;  // just past the span; the end of the text when it is never closed
};

// A byte that continues an identifier for DuckDB's lexer: an ASCII letter or digit, "_", or any
// byte of a multi-byte UTF-8 character. It decides whether "$" opens a dollar quote and whether
// "E'" opens an escape string.
bool sql_ident_byte(char c);

// The quoted or comment span that opens at `pos` (< s.size()), or none when s[pos] opens none.
// Rules:
// - '...': a doubled quote stays inside. After an "E" or "e" that does not end a longer word
//   (E'a\'b'), a backslash also takes the next byte with it.
// - "...": a doubled quote stays inside; no backslash escapes.
// - $tag$...$tag$: the tag is empty or identifier bytes not starting with a digit ("$1" is a
//   parameter); a "$" right after an identifier byte or another "$" opens nothing ("a$b").
// - "--" to the line end (see SqlLineEnd); "/*" to its matching "*/", nesting.
// An unterminated span runs to the end of the text and leaves the error to DuckDB.
std::optional<SqlSpan> sql_span_at(std::string_view s, std::size_t pos,
                                   SqlLineEnd line_end = SqlLineEnd::LineFeed);

// Where the first ";" outside quotes and comments is; npos when there is none.
std::size_t sql_statement_end(std::string_view sql);

// The position just past the quoted section that opens at `pos` (s[pos] is `quote`): a doubled
// quote stays inside, and with `backslash` a backslash takes the next byte with it. The end of
// the text when the section is never closed.
std::size_t skip_sql_quoted(std::string_view s, std::size_t pos, char quote, bool backslash);

// `text`, an expression the pipeline author wrote, inside parentheses as it is to be put into a
// larger statement: "(" + text + ")", with a line break before the ")" when the text holds a
// "--" comment (which would otherwise swallow it). nullopt when the text would not stay one
// operand there: a ")" outside quotes and comments that closes more than the text opened, a
// ";", or a quote or comment left open. Both line-end rules are checked, so neither DuckDB's
// parser nor the duckdb program's splitter can read a statement boundary into it.
std::optional<std::string> parenthesized_sql_operand(std::string_view text);

}  // namespace sorbel
