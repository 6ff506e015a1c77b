#pragma once
// The lexis of SQL text, as each reader Sorbel hands SQL to reads it: DuckDB's parser and the
// duckdb program's statement splitter first, then the databases a source sends its query to.
// Every piece of code that must know where quoted texts and comments begin and end in SQL
// without parsing it reads the text through this one lexer: the policy screen and the duckdb
// program's splitter (where statements start), the placeholder fill (where a value stands),
// the rewrites of a stage's SQL. Read differently by two of them, a semicolon, a keyword or a
// placeholder hidden in a string could be seen by one and not by the other.
//
// DuckDB's rules, checked against DuckDB itself (its scanner is PostgreSQL's):
// - '...' with '' inside; no backslash escapes. E'...' (at the start of a token: "xE'" is a
//   name and a plain string, "1E'" a number and an escape string) also takes a backslash with
//   the next byte. B'...' and X'...' end at the first quote: nothing escapes in them.
// - "..." with "" inside, no backslash escapes. U&'...' and U&"..." end as the plain forms do.
// - $tag$...$tag$, the tag empty or identifier bytes not starting with a digit, ends at the
//   first copy of its delimiter; at the start of a token only, since "$" continues a name
//   ("a$b$"), while after a number it opens one ("1$$x$$"). "$1" and "?1" are parameters.
// - "--" to the end of the line; "/*" to its matching "*/", nesting.
// - The parser replaces a set of Unicode spaces outside quotes by blanks before it reads the
//   text (sql_unicode_space_length): "\u00a0E'..'" is an escape string to it, while the raw
//   bytes would continue a name. A reading can take them either way.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorbel {

// The lexical rules of one kind of reader.
enum class SqlDialect {
  DuckDb,     // DuckDB's parser, PostgreSQL's too
  MySql,      // '...' and "..." strings with backslash escapes, `..` names, "#" and "-- " comments,
              // flat /* */ comments whose "/*!" form is SQL
  Snowflake,  // '...' with backslash escapes, $$...$$ without tags, "//" comments, flat /* */
  SqlServer,  // [..] names with "]]" inside, nesting /* */; no dollar quotes, no escape strings
  Oracle,     // q'[...]' strings, "..." names that hold no quote, flat /* */
  Sqlite,     // `..` and [..] names ("]" ends the latter, nothing escapes), X'..' blobs,
              // $name(...) parameters, flat /* */
};

// Where a "--" comment ends: at a line feed (the duckdb program's statement splitter), or at a
// line feed or a carriage return (DuckDB's parser). A reader that must agree with both scans
// once with each.
enum class SqlLineEnd { LineFeed, LineFeedOrReturn };

// One way of reading a text.
struct SqlReading {
  SqlDialect dialect = SqlDialect::DuckDb;
  SqlLineEnd line_end = SqlLineEnd::LineFeed;
  // DuckDB only: the Unicode spaces of sql_unicode_space_length are blanks between tokens, as
  // DuckDB's parser makes them before it reads a text; otherwise their bytes are name bytes, as
  // the raw text has them.
  bool unicode_spaces = true;
};

enum class SqlTokenKind {
  Space,         // blanks (and, in a reading that takes them, Unicode spaces)
  Word,          // a name or keyword
  Number,
  Parameter,     // $1, ?1; Snowflake's $name; SQLite's $name, @name, :name
  Symbol,        // any other single byte
  String,        // a quoted text: '...' in all its forms, $$...$$ of Snowflake, MySQL's "..."
  Identifier,    // a quoted name: "...", `...`, [...]
  DollarString,  // $$...$$ or $tag$...$tag$ of DuckDB
  LineComment,   // to the end of the line (the line break is not part of it)
  BlockComment,
};

// True for the comment kinds, which stand for white space between tokens.
bool is_sql_comment(SqlTokenKind kind);
// True for the quoted kinds: String, Identifier, DollarString.
bool is_sql_quoted(SqlTokenKind kind);

struct SqlToken {
  SqlTokenKind kind = SqlTokenKind::Symbol;
  std::size_t begin = 0;
  std::size_t end = 0;  // just past the token; the end of the text when it is never closed
  // Quoted kinds and comments: where the text inside begins (after "E'", "$tag$", "/*"...) and
  // what ends it ("'", "$tag$", "]'", "*/"; empty for a line comment).
  std::size_t inside = 0;
  std::string_view close;
  bool doubled_close = false;  // a doubled closing quote stays inside: 'it''s'
  bool backslash = false;      // a backslash takes the next byte with it: E'it\'s'
  bool closed = true;          // false: it runs to the end of the text
  // The token's reading depends on what would follow the end of the text: a backslash waiting
  // for the byte it escapes, MySQL's "--" without the blank that makes it a comment, Oracle's
  // q' without its delimiter.
  bool cut = false;
};

// A left-to-right reading of `text` (which it borrows), token by token, without gaps.
class SqlLexer {
 public:
  explicit SqlLexer(std::string_view text, SqlReading reading = {});
  // The next token; none at the end of the text.
  std::optional<SqlToken> next();
  // Goes on reading at `pos`, which the caller knows to start a token (the duckdb program's
  // splitter takes a dot-command's line whole, quotes or not).
  void resume_at(std::size_t pos) { pos_ = pos; }

 private:
  SqlToken quoted(SqlTokenKind kind, std::size_t at, std::size_t open, std::string_view close, bool doubled,
                  bool backslash) const;
  SqlToken until(SqlTokenKind kind, std::size_t at, std::size_t open, std::string_view close) const;
  SqlToken line_comment(std::size_t at) const;
  SqlToken block_comment(std::size_t at) const;
  std::optional<SqlToken> dollar(std::size_t at) const;
  std::optional<SqlToken> prefixed(std::size_t at) const;
  std::size_t word_end(std::size_t at) const;
  std::size_t space_end(std::size_t at) const;
  bool name_byte(std::size_t at) const;

  std::string_view text_;
  SqlReading reading_;
  std::size_t pos_ = 0;
};

// The quoted texts and comments of a text, for a scanner that steps through SQL code byte by
// byte and must pass over them whole: at every position it stops at, it asks whether one
// begins there.
class SqlQuotedSpans {
 public:
  explicit SqlQuotedSpans(std::string_view text, SqlReading reading = {});
  // The quoted text or comment that begins at `pos`; null when none does.
  const SqlToken* at(std::size_t pos) const;

 private:
  std::vector<SqlToken> spans_;
};

// Every token of `text`, in order.
std::vector<SqlToken> sql_tokens(std::string_view text, SqlReading reading = {});

// The length of the Unicode space (or byte-order mark) that DuckDB's parser turns into a blank
// at `at`, or 0: U+00A0, U+2000 to U+200B, U+202F, U+205F, U+2060, U+3000, U+FEFF.
std::size_t sql_unicode_space_length(std::string_view text, std::size_t at);

// A byte that continues a DuckDB name: an ASCII letter or digit, "_", "$", or any byte of a
// multi-byte UTF-8 character.
bool sql_ident_byte(char c);

// The quoted text or comment still open at the end of `text`, by `reading`; none when the text
// ends in SQL code. What a value written at the end of the text would stand in.
std::optional<SqlToken> sql_open_at_end(std::string_view text, SqlReading reading = {});

// Where the first ";" outside quotes and comments is, for DuckDB; npos when there is none.
std::size_t sql_statement_end(std::string_view sql);

// `text`, an expression the pipeline author wrote, inside parentheses as it is to be put into a
// larger statement: "(" + text + ")", with a line break before the ")" when the text holds a
// "--" comment (which would otherwise swallow it). nullopt when the text would not stay one
// operand there: a ")" outside quotes and comments that closes more than the text opened, a
// ";", or a quote or comment left open. Both line-end rules are checked, so neither DuckDB's
// parser nor the duckdb program's splitter can read a statement boundary into it.
std::optional<std::string> parenthesized_sql_operand(std::string_view text);

}  // namespace sorbel
