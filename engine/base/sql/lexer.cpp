/*
 * Cuts SQL text into tokens by the lexical rules of one of six dialects, and answers questions
 * built on that cut. SqlLexer::next looks at the byte where the last token ended, picks a scanner
 * by that byte and the dialect's row of kRules, and moves on to the end of the token it returns.
 * Tokens therefore follow one another without gaps, blanks and comments included, and hold offsets
 * into the text instead of copies. A quote or comment that nothing closes runs to the end of the
 * text with `closed` false. The free functions below run a lexer over the whole text or up to the
 * first token that decides, so a ";" or ")" inside a quote or comment is not taken for syntax.
 */
#include "engine/base/sql/lexer.h"

#include <algorithm>
#include <array>

namespace sorbel {
namespace {

// What "..." is in a dialect.
enum class DoubleQuoted { Name, NameWithoutQuotes, BackslashString };
// What [ opens.
enum class Brackets { Nothing, DoubledName, PlainName };
// What $ opens at the start of a token.
enum class Dollars { NameByte, TaggedQuote, PlainQuote, SqliteParameter };

// The lexical rules of one dialect: one row each, in the order of SqlDialect.
struct DialectRules {
  bool backslash_strings;      // '...' takes backslash escapes
  DoubleQuoted double_quoted;
  bool escape_strings;         // E'...'
  bool unescaped_hex_strings;  // X'...' (and B'...' where `bit_strings`) end at the first quote
  // Read only together with `unescaped_hex_strings`: without that flag, B'...' is a word and a
  // plain string whatever this says.
  bool bit_strings;
  Dollars dollars;
  // `...` is a quoted name, with a doubled backtick standing for one inside it; where false, the
  // backtick is a one-byte symbol.
  bool backtick_names;
  Brackets brackets;
  bool q_quotes;               // Oracle's q'<delimiter>...<delimiter>'
  bool nested_comments;
  bool hash_comments;          // "#" to the line end
  bool slash_comments;         // "//" to the line end
  bool dash_needs_blank;       // "--" is a comment only before a blank or control byte
  bool executable_comments;    // "/*!" and "/*M!" hold SQL
  bool question_parameters;    // ?1
};

// rules_of indexes this table by the enumerator's value, so a new dialect needs its row at the
// same position as its enumerator. Designated initializers have to keep the order of the fields,
// and a field left out would silently become false or the first enumerator.
constexpr std::array<DialectRules, 6> kRules = {{
    // DuckDb
    {.backslash_strings = false, .double_quoted = DoubleQuoted::Name, .escape_strings = true,
     .unescaped_hex_strings = true, .bit_strings = true, .dollars = Dollars::TaggedQuote, .backtick_names = false,
     .brackets = Brackets::Nothing, .q_quotes = false, .nested_comments = true, .hash_comments = false,
     .slash_comments = false, .dash_needs_blank = false, .executable_comments = false, .question_parameters = true},
    // MySql
    {.backslash_strings = true, .double_quoted = DoubleQuoted::BackslashString, .escape_strings = false,
     .unescaped_hex_strings = true, .bit_strings = true, .dollars = Dollars::NameByte, .backtick_names = true,
     .brackets = Brackets::Nothing, .q_quotes = false, .nested_comments = false, .hash_comments = true,
     .slash_comments = false, .dash_needs_blank = true, .executable_comments = true, .question_parameters = false},
    // Snowflake
    {.backslash_strings = true, .double_quoted = DoubleQuoted::Name, .escape_strings = false,
     .unescaped_hex_strings = false, .bit_strings = false, .dollars = Dollars::PlainQuote, .backtick_names = false,
     .brackets = Brackets::Nothing, .q_quotes = false, .nested_comments = false, .hash_comments = false,
     .slash_comments = true, .dash_needs_blank = false, .executable_comments = false, .question_parameters = false},
    // SqlServer
    {.backslash_strings = false, .double_quoted = DoubleQuoted::Name, .escape_strings = false,
     .unescaped_hex_strings = false, .bit_strings = false, .dollars = Dollars::NameByte, .backtick_names = false,
     .brackets = Brackets::DoubledName, .q_quotes = false, .nested_comments = true, .hash_comments = false,
     .slash_comments = false, .dash_needs_blank = false, .executable_comments = false, .question_parameters = false},
    // Oracle
    {.backslash_strings = false, .double_quoted = DoubleQuoted::NameWithoutQuotes, .escape_strings = false,
     .unescaped_hex_strings = false, .bit_strings = false, .dollars = Dollars::NameByte, .backtick_names = false,
     .brackets = Brackets::Nothing, .q_quotes = true, .nested_comments = false, .hash_comments = false,
     .slash_comments = false, .dash_needs_blank = false, .executable_comments = false, .question_parameters = false},
    // Sqlite
    {.backslash_strings = false, .double_quoted = DoubleQuoted::Name, .escape_strings = false,
     .unescaped_hex_strings = true, .bit_strings = false, .dollars = Dollars::SqliteParameter, .backtick_names = true,
     .brackets = Brackets::PlainName, .q_quotes = false, .nested_comments = false, .hash_comments = false,
     .slash_comments = false, .dash_needs_blank = false, .executable_comments = false, .question_parameters = true},
}};

// Counts the rows against the last enumerator, so it holds only while Sqlite stays last; it does
// not notice two rows that are swapped.
static_assert(static_cast<std::size_t>(SqlDialect::Sqlite) + 1 == kRules.size(), "one row for each dialect");

const DialectRules& rules_of(SqlDialect dialect) { return kRules[static_cast<std::size_t>(dialect)]; }

// These tests compare ASCII ranges directly, so the result does not depend on the locale and a
// negative char is a valid argument.
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// The cast matters where char is signed: byte 0xC3 would otherwise compare as a negative number
// and never reach 0x80.
bool high_byte(char c) { return static_cast<unsigned char>(c) >= 0x80; }
// Digits and "$" are left out: they may continue a name, but next and dollar decide separately
// what they open. Bytes from 0x80 up count as letters, so UTF-8 names stay in one word without
// being decoded.
bool name_start(char c) { return ascii_letter(c) || c == '_' || high_byte(c); }

// Oracle's q'<d>...<d>' ends at the closing delimiter and a quote: "]'" after "q'[".
constexpr auto kQuoteClosers = [] {
  std::array<std::array<char, 2>, 256> closers{};
  // By default a delimiter closes itself, so q'!it's!' ends at "!'"; the four opening brackets are
  // then given their partners.
  for (std::size_t c = 0; c < closers.size(); ++c) closers[c] = {static_cast<char>(c), '\''};
  closers[static_cast<unsigned char>('[')][0] = ']';
  closers[static_cast<unsigned char>('{')][0] = '}';
  closers[static_cast<unsigned char>('(')][0] = ')';
  closers[static_cast<unsigned char>('<')][0] = '>';
  return closers;
}();

}  // namespace

bool is_sql_comment(SqlTokenKind kind) {
  return kind == SqlTokenKind::LineComment || kind == SqlTokenKind::BlockComment;
}

// Identifier means a quoted name here; a bare name comes out of the lexer as a Word, so it does
// not count.
bool is_sql_quoted(SqlTokenKind kind) {
  return kind == SqlTokenKind::String || kind == SqlTokenKind::Identifier || kind == SqlTokenKind::DollarString;
}

bool sql_ident_byte(char c) { return ascii_letter(c) || ascii_digit(c) || c == '_' || c == '$' || high_byte(c); }

// Returns the byte length of the UTF-8 blank that starts at `i`, or 0 when none does.
std::size_t sql_unicode_space_length(std::string_view s, std::size_t i) {
  // Reads past the end give 0, which matches none of the bytes below, so a sequence cut off by the
  // end of the text is not a blank.
  auto at = [&](std::size_t k) -> unsigned { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  if (at(0) == 0xC2 && at(1) == 0xA0) return 2;  // no-break space
  // U+2000 to U+200B, and U+202F.
  if (at(0) == 0xE2 && at(1) == 0x80 && ((at(2) >= 0x80 && at(2) <= 0x8B) || at(2) == 0xAF)) return 3;
  // U+205F and U+2060.
  if (at(0) == 0xE2 && at(1) == 0x81 && (at(2) == 0x9F || at(2) == 0xA0)) return 3;
  if (at(0) == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // ideographic space
  if (at(0) == 0xEF && at(1) == 0xBB && at(2) == 0xBF) return 3;  // byte-order mark
  return 0;
}

SqlLexer::SqlLexer(std::string_view text, SqlReading reading) : text_(text), reading_(reading) {
  // Unicode blanks are honoured for DuckDB alone. In the other dialects the request is dropped,
  // and the bytes of a no-break space are then name bytes like any high byte.
  reading_.unicode_spaces = reading.unicode_spaces && reading.dialect == SqlDialect::DuckDb;
}

// Whether the byte at `at`, which must lie inside the text, continues a word. Whether a byte may
// start one is for name_start to say.
bool SqlLexer::name_byte(std::size_t at) const {
  const char c = text_[at];
  if (!sql_ident_byte(c)) {
    // SQL Server's and Oracle's names take "#" (and SQL Server's "@") after their first byte.
    if (c == '#') return reading_.dialect == SqlDialect::SqlServer || reading_.dialect == SqlDialect::Oracle;
    return c == '@' && reading_.dialect == SqlDialect::SqlServer;
  }
  // A Unicode blank ends the word at its first byte: "a", C2 A0, "b" gives the word "a", a space
  // and the word "b", while C3 A9 (an accented letter) stays in the word.
  return !(reading_.unicode_spaces && high_byte(c) && sql_unicode_space_length(text_, at) > 0);
}

// Takes the byte at `at` without testing it, since the caller has already decided that it opens a
// word; this is how a leading "$" gets in.
std::size_t SqlLexer::word_end(std::size_t at) const {
  std::size_t i = at + 1;
  while (i < text_.size() && name_byte(i)) ++i;
  return i;
}

// Returns `at` itself when no blank stands there, which next reads as "not a space token".
std::size_t SqlLexer::space_end(std::size_t at) const {
  std::size_t i = at;
  while (i < text_.size()) {
    const char c = text_[i];
    // DuckDB's blanks are tab, line feed, form feed, carriage return and space; the others
    // take vertical tab too.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' ||
        (c == '\v' && reading_.dialect != SqlDialect::DuckDb)) {
      ++i;
    } else if (std::size_t n = reading_.unicode_spaces ? sql_unicode_space_length(text_, i) : 0; n > 0) {
      i += n;
    } else {
      break;
    }
  }
  return i;
}

// Scans a literal whose opening part is `open` bytes long and whose closer is the single byte
// `close`. The end starts out as the end of the text and is pulled in only when a closing quote is
// found. With `doubled`, 'it''s' is one token of 7 bytes; without it, the first quote ends the
// token.
SqlToken SqlLexer::quoted(SqlTokenKind kind, std::size_t at, std::size_t open, std::string_view close, bool doubled,
                          bool backslash) const {
  SqlToken t{kind, at, text_.size(), at + open, close, doubled, backslash, false, false};
  const char quote = close.front();
  for (std::size_t i = t.inside; i < text_.size();) {
    const char c = text_[i];
    // Tested before the quote, so that an escaped quote does not close the string.
    if (backslash && c == '\\') {
      // The backslash is the last byte, so what it escapes is not in the text; `cut` tells this
      // from a string that is merely open.
      if (i + 1 >= text_.size()) {
        t.cut = true;
        break;
      }
      i += 2;
      continue;
    }
    if (c == quote) {
      if (doubled && i + 1 < text_.size() && text_[i + 1] == quote) {
        i += 2;
        continue;
      }
      t.end = i + 1;
      t.closed = true;
      break;
    }
    ++i;
  }
  return t;
}

SqlToken SqlLexer::until(SqlTokenKind kind, std::size_t at, std::size_t open, std::string_view close) const {
  SqlToken t{kind, at, text_.size(), at + open, close, false, false, false, false};
  if (std::size_t found = text_.find(close, t.inside); found != std::string_view::npos) {
    t.end = found + close.size();
    t.closed = true;
  }
  return t;
}

// The line end is not part of the token; it goes to the space token that follows. A comment that
// reaches the end of the text without one is left with `closed` false.
SqlToken SqlLexer::line_comment(std::size_t at) const {
  SqlToken t{SqlTokenKind::LineComment, at, text_.size(), at, {}, false, false, false, false};
  // Whether a lone carriage return ends the comment is the caller's choice of reading; a line feed
  // does under both rules.
  const std::size_t end = reading_.line_end == SqlLineEnd::LineFeed ? text_.find('\n', at) : text_.find_first_of("\n\r", at);
  if (end != std::string_view::npos) {
    t.end = end;
    t.closed = true;
  }
  return t;
}

// Nesting for DuckDB and SQL Server, so that "/* /* */ x */" is one comment: read flat, the
// text after the inner "*/" could hide a statement start.
SqlToken SqlLexer::block_comment(std::size_t at) const {
  if (!rules_of(reading_.dialect).nested_comments) return until(SqlTokenKind::BlockComment, at, 2, "*/");
  SqlToken t{SqlTokenKind::BlockComment, at, text_.size(), at + 2, "*/", false, false, false, false};
  int depth = 1;
  for (std::size_t i = t.inside; i + 1 < text_.size();) {
    if (text_[i] == '/' && text_[i + 1] == '*') {
      ++depth;
      i += 2;
    } else if (text_[i] == '*' && text_[i + 1] == '/') {
      // Both bytes are skipped before the depth test, so `i` is already the end of the token when
      // the depth reaches 0.
      i += 2;
      if (--depth == 0) {
        t.end = i;
        t.closed = true;
        break;
      }
    } else {
      ++i;
    }
  }
  return t;
}

// What a "$" at the start of a token opens, by the dialect; none when it is a name byte there.
std::optional<SqlToken> SqlLexer::dollar(std::size_t at) const {
  const std::size_t n = text_.size();
  const Dollars rule = rules_of(reading_.dialect).dollars;
  if (rule == Dollars::NameByte) return std::nullopt;
  auto symbol = [&] { return SqlToken{SqlTokenKind::Symbol, at, at + 1}; };
  std::size_t i = at + 1;
  // A numbered parameter takes digits only: "$1a" is the parameter $1 and the word a. SQLite is
  // left to its own loop below, where digits are ordinary name bytes.
  if (i < n && ascii_digit(text_[i]) && rule != Dollars::SqliteParameter) {
    while (i < n && ascii_digit(text_[i])) ++i;
    return SqlToken{SqlTokenKind::Parameter, at, i};
  }
  switch (rule) {
    case Dollars::TaggedQuote: {
      // The tag: identifier bytes without "$", not starting with a digit (checked above).
      if (i < n && name_start(text_[i]))
        while (i < n && name_byte(i) && text_[i] != '$') ++i;
      // The opening tag serves as its own closer, passed as a view of the text: "$x$ ... $x$" ends
      // at the second "$x$", and an empty tag gives "$$". A "$$" inside a "$x$" body closes
      // nothing.
      if (i < n && text_[i] == '$')
        return until(SqlTokenKind::DollarString, at, i + 1 - at, text_.substr(at, i + 1 - at));
      // No second "$" follows the tag, so only the "$" is taken and the name after it is read
      // again as a word.
      return symbol();
    }
    // "$$...$$" takes neither a tag nor escapes, and its kind is String, not DollarString.
    case Dollars::PlainQuote:
      if (i < n && text_[i] == '$') return until(SqlTokenKind::String, at, 2, "$$");
      if (i < n && name_start(text_[i])) return SqlToken{SqlTokenKind::Parameter, at, word_end(i)};
      return symbol();
    case Dollars::SqliteParameter: {
      // $name, its "::" parts and a "(...)" suffix that ends at ")" or a blank, quotes or not.
      std::size_t names = 0;
      // "$a::b(c)" is one parameter. The "(" suffix needs a name byte before it and ends the loop,
      // so nothing is joined on after it; a blank that stops the suffix is left for the next
      // token.
      while (i < n) {
        const char c = text_[i];
        if (sql_ident_byte(c)) {
          ++names;
          ++i;
        } else if (c == '(' && names > 0) {
          while (++i < n && text_[i] != ')' && !(text_[i] == ' ' || (text_[i] >= '\t' && text_[i] <= '\r'))) {
          }
          if (i < n && text_[i] == ')') ++i;
          break;
        } else if (c == ':' && i + 1 < n && text_[i + 1] == ':') {
          i += 2;
        } else {
          break;
        }
      }
      // With no name byte at all, as in "$::", whatever the loop passed over is given back and
      // only the "$" is taken.
      if (names == 0) return symbol();
      return SqlToken{SqlTokenKind::Parameter, at, i};
    }
    case Dollars::NameByte: break;
  }
  return symbol();
}

// The strings whose opening quote follows a letter at the start of a token: E'...', X'...',
// B'...', Oracle's q'[...]'.
std::optional<SqlToken> SqlLexer::prefixed(std::size_t at) const {
  const DialectRules& r = rules_of(reading_.dialect);
  const std::size_t n = text_.size();
  const char c = text_[at];
  const bool quote_next = at + 1 < n && text_[at + 1] == '\'';
  if (quote_next && r.escape_strings && (c == 'e' || c == 'E'))
    return quoted(SqlTokenKind::String, at, 2, "'", true, true);
  // No doubling here: x'41''42' is two tokens, x'41' and '42'.
  if (quote_next && r.unescaped_hex_strings &&
      (c == 'x' || c == 'X' || (r.bit_strings && (c == 'b' || c == 'B'))))
    return quoted(SqlTokenKind::String, at, 2, "'", false, false);
  if (r.q_quotes) {
    std::size_t q = at;
    // Steps over the N of NQ'...'; the bounds test on the following byte keeps text_[q] inside the
    // text.
    if ((c == 'n' || c == 'N') && at + 1 < n && (text_[at + 1] == 'q' || text_[at + 1] == 'Q')) ++q;
    if ((text_[q] == 'q' || text_[q] == 'Q') && q + 1 < n && text_[q + 1] == '\'') {
      // The text ends before the delimiter, so the real closer is unknown; the token is empty
      // inside and runs to the end.
      if (q + 2 >= n) {
        SqlToken t{SqlTokenKind::String, at, n, n, "'", false, false, false, true};
        return t;
      }
      const char d = text_[q + 2];
      // A blank is no delimiter: the q is then read as a word and the quote after it as a plain
      // string.
      if (d != ' ' && d != '\t' && d != '\n' && d != '\r') {
        // The token's closer is a view into kQuoteClosers, which lives as long as the program. For
        // q'[it's]' it is "]'", so the quote after "it" does not end the string.
        const auto& closer = kQuoteClosers[static_cast<unsigned char>(d)];
        return until(SqlTokenKind::String, at, q + 3 - at, std::string_view(closer.data(), closer.size()));
      }
    }
  }
  return std::nullopt;
}

// The order of the tests decides the reading: blanks, then comments, then quotes and parameters,
// then words and numbers, and whatever is left becomes a one-byte symbol. Each token is at least
// one byte long, so a loop over next ends.
std::optional<SqlToken> SqlLexer::next() {
  const std::size_t n = text_.size();
  if (pos_ >= n) return std::nullopt;
  const DialectRules& r = rules_of(reading_.dialect);
  const std::size_t i = pos_;
  const char c = text_[i];
  // NUL stands for "no next byte"; none of the tests below accept it as a digit, a name byte or a
  // second comment sign.
  const char next = i + 1 < n ? text_[i + 1] : '\0';
  auto give = [&](SqlToken t) {
    pos_ = t.end;
    return t;
  };

  if (std::size_t end = space_end(i); end > i) return give({SqlTokenKind::Space, i, end});
  if (c == '-' && next == '-') {
    // Where "--" needs a blank, "1--2" is two minus symbols. In "--- x" the first "-" is a symbol
    // and the comment starts at the second.
    if (!r.dash_needs_blank) return give(line_comment(i));
    // The byte that would decide is beyond the end of the text, so this is given as a comment with
    // `cut` set.
    if (i + 2 >= n) {
      SqlToken t = line_comment(i);
      t.cut = true;
      return give(t);
    }
    if (static_cast<unsigned char>(text_[i + 2]) <= 0x20) return give(line_comment(i));
  }
  if ((c == '#' && r.hash_comments) || (c == '/' && next == '/' && r.slash_comments)) return give(line_comment(i));
  if (c == '/' && next == '*') {
    const bool executable = r.executable_comments && i + 2 < n &&
                            (text_[i + 2] == '!' || (text_[i + 2] == 'M' && i + 3 < n && text_[i + 3] == '!'));
    if (!executable) return give(block_comment(i));
  }
  switch (c) {
    case '\'': return give(quoted(SqlTokenKind::String, i, 1, "'", true, r.backslash_strings));
    case '"':
      // The same quotes give a String under MySQL's row and an Identifier under the others. Under
      // Oracle's row a doubled quote does not continue the name.
      switch (r.double_quoted) {
        case DoubleQuoted::Name: return give(quoted(SqlTokenKind::Identifier, i, 1, "\"", true, false));
        case DoubleQuoted::NameWithoutQuotes: return give(quoted(SqlTokenKind::Identifier, i, 1, "\"", false, false));
        case DoubleQuoted::BackslashString: return give(quoted(SqlTokenKind::String, i, 1, "\"", true, true));
      }
      break;
    case '`':
      if (r.backtick_names) return give(quoted(SqlTokenKind::Identifier, i, 1, "`", true, false));
      break;
    case '[':
      // With doubled brackets, "[a]]b]" is one name; with plain ones it ends at the first "]".
      // Where brackets mean nothing, as in DuckDB's list syntax, "[" is a symbol.
      if (r.brackets != Brackets::Nothing)
        return give(quoted(SqlTokenKind::Identifier, i, 1, "]", r.brackets == Brackets::DoubledName, false));
      break;
    case '$':
      if (auto t = dollar(i)) return give(*t);
      // The "$" is a name byte in this dialect, so it opens a word such as $abc.
      return give({SqlTokenKind::Word, i, word_end(i)});
    case '?':
      // A "?" without a digit after it stays a symbol, not a Parameter, in every dialect.
      if (r.question_parameters && ascii_digit(next)) {
        std::size_t end = i + 1;
        while (end < n && ascii_digit(text_[end])) ++end;
        return give({SqlTokenKind::Parameter, i, end});
      }
      break;
    // Outside SQLite the sign is a symbol of its own and the name after it a separate word, so SQL
    // Server's @x is two tokens.
    case '@':
    case ':':
      // SQLite's @name and :name (DuckDB's "::" is two symbols).
      if (reading_.dialect == SqlDialect::Sqlite && i + 1 < n && sql_ident_byte(next) && next != '$')
        return give({SqlTokenKind::Parameter, i, word_end(i + 1)});
      break;
    default: break;
  }
  // Words come before numbers, so digits inside a name such as a1 stay in the word, while "1a" is
  // the number 1 and the word a.
  if (name_start(c) && !(reading_.unicode_spaces && high_byte(c) && sql_unicode_space_length(text_, i) > 0)) {
    if (auto t = prefixed(i)) return give(*t);
    return give({SqlTokenKind::Word, i, word_end(i)});
  }
  if (ascii_digit(c) || (c == '.' && ascii_digit(next))) {
    // Digits, a fraction (not "..", which DuckDB reads as a range after an integer), and an
    // exponent only when digits follow it: "1E'x'" is the number 1 and an escape string.
    std::size_t end = i;
    while (end < n && ascii_digit(text_[end])) ++end;
    if (end < n && text_[end] == '.' && !(end + 1 < n && text_[end + 1] == '.')) {
      ++end;
      while (end < n && ascii_digit(text_[end])) ++end;
    }
    if (end < n && (text_[end] == 'e' || text_[end] == 'E')) {
      std::size_t k = end + 1;
      if (k < n && (text_[k] == '+' || text_[k] == '-')) ++k;
      // `end` moves only once a digit is found after the optional sign: "1.5e-3" is one number,
      // but "1e+" is the number 1, the word e and the symbol "+".
      if (k < n && ascii_digit(text_[k])) {
        while (k < n && ascii_digit(text_[k])) ++k;
        end = k;
      }
    }
    return give({SqlTokenKind::Number, i, end});
  }
  // Operators are not joined: "::" and "<=" come out as two symbols each, which callers have to
  // match byte by byte.
  return give({SqlTokenKind::Symbol, i, i + 1});
}

std::vector<SqlToken> sql_tokens(std::string_view text, SqlReading reading) {
  std::vector<SqlToken> out;
  SqlLexer lexer(text, reading);
  while (auto t = lexer.next()) out.push_back(*t);
  return out;
}

// The lexer only moves forward, so the spans are stored in the order of `begin`, which the binary
// search in `at` relies on.
SqlQuotedSpans::SqlQuotedSpans(std::string_view text, SqlReading reading) {
  SqlLexer lexer(text, reading);
  while (auto t = lexer.next())
    if (is_sql_quoted(t->kind) || is_sql_comment(t->kind)) spans_.push_back(*t);
}

// Finds the span that begins exactly at `pos`; a position within a span gives null just like one
// outside all of them. The pointer leads into this object's own vector and must not outlive it.
const SqlToken* SqlQuotedSpans::at(std::size_t pos) const {
  auto it = std::lower_bound(spans_.begin(), spans_.end(), pos,
                             [](const SqlToken& t, std::size_t p) { return t.begin < p; });
  return it != spans_.end() && it->begin == pos ? &*it : nullptr;
}

// Gives the quote or comment that is still open where the text ends. Looking at the last token is
// enough, since an unclosed one takes in all the rest. A line comment without its line end counts
// as open too.
std::optional<SqlToken> sql_open_at_end(std::string_view text, SqlReading reading) {
  SqlLexer lexer(text, reading);
  std::optional<SqlToken> last;
  while (auto t = lexer.next()) last = t;
  if (!last || last->closed) return std::nullopt;
  // Words, spaces and symbols have nothing to close, so an unset `closed` means nothing for them.
  if (!is_sql_quoted(last->kind) && !is_sql_comment(last->kind)) return std::nullopt;
  return last;
}

namespace {

bool holds_line_comment(std::string_view s, SqlLineEnd line_end) {
  SqlLexer lexer(s, {SqlDialect::DuckDb, line_end, true});
  while (auto t = lexer.next())
    if (t->kind == SqlTokenKind::LineComment) return true;
  return false;
}

// The first "(" of `wrapped` is closed by its last byte and by nothing before it, and no ";"
// stands outside quotes and comments.
bool closes_only_at_end(std::string_view wrapped, SqlLineEnd line_end) {
  int depth = 0;
  SqlLexer lexer(wrapped, {SqlDialect::DuckDb, line_end, true});
  while (auto t = lexer.next()) {
    if (is_sql_quoted(t->kind) || is_sql_comment(t->kind)) {
      // This also refuses a line comment that runs to the end, which is why the caller puts a line
      // feed before the ")".
      if (!t->closed) return false;  // left open: it takes the ")" in
      continue;
    }
    if (t->kind != SqlTokenKind::Symbol) continue;
    const char c = wrapped[t->begin];
    if (c == ';') return false;
    if (c == '(') ++depth;
    // For the operand "a) + (b", the wrapped "(a) + (b)" reaches depth 0 at the first ")", before
    // the last byte, and is refused; "(a) + (b)" wrapped once more returns to 0 only at its end.
    if (c == ')' && --depth == 0 && t->end != wrapped.size()) return false;
  }
  return depth == 0;
}

}  // namespace

// Wraps `text` in parentheses, or returns nothing when the result would not be one closed group.
// Empty text passes and gives "()".
std::optional<std::string> parenthesized_sql_operand(std::string_view text) {
  // Both line-end rules must agree. In "1 --x\r) + (2" the comment hides the rest when only a line
  // feed ends it, but with a carriage return as line end the ")" closes the group early, so the
  // text is refused.
  constexpr SqlLineEnd kRules[] = {SqlLineEnd::LineFeed, SqlLineEnd::LineFeedOrReturn};
  bool comment = false;
  for (SqlLineEnd rule : kRules) comment = comment || holds_line_comment(text, rule);
  std::string wrapped = "(";
  wrapped += text;
  // Without this line feed a comment at the end of the text would take in the ")" added next.
  if (comment) wrapped += '\n';
  wrapped += ')';
  for (SqlLineEnd rule : kRules)
    if (!closes_only_at_end(wrapped, rule)) return std::nullopt;
  return wrapped;
}

// Returns the offset of the first ";" outside quotes and comments, or npos when there is none, so
// substr(0, result) is the first statement in both cases. The text is read by the lexer's default
// reading.
std::size_t sql_statement_end(std::string_view sql) {
  SqlLexer lexer(sql);
  while (auto t = lexer.next())
    if (t->kind == SqlTokenKind::Symbol && sql[t->begin] == ';') return t->begin;
  return std::string_view::npos;
}

}  // namespace sorbel
