#include "engine/base/sql/lexer.h"

namespace sorbel {
namespace {

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Length of the dollar-quote delimiter ("$$" or "$tag$") at `pos`, or 0 when the "$" opens none.
std::size_t dollar_tag_length(std::string_view s, std::size_t pos) {
  if (pos > 0 && (sql_ident_byte(s[pos - 1]) || s[pos - 1] == '$')) return 0;
  std::size_t i = pos + 1;
  if (i < s.size() && ascii_digit(s[i])) return 0;
  while (i < s.size() && sql_ident_byte(s[i])) ++i;
  if (i < s.size() && s[i] == '$') return i - pos + 1;
  return 0;
}

// Block comments nest for DuckDB, so "/* /* */ x */" is one comment: reading it flat would let
// the text after the inner "*/" hide a statement start.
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

}  // namespace

bool sql_ident_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || ascii_digit(c) || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

std::size_t skip_sql_quoted(std::string_view s, std::size_t pos, char quote, bool backslash) {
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

std::optional<SqlSpan> sql_span_at(std::string_view s, std::size_t pos, SqlLineEnd line_end) {
  char c = s[pos];
  char next = pos + 1 < s.size() ? s[pos + 1] : '\0';
  switch (c) {
    case '\'': {
      bool escapes = pos > 0 && (s[pos - 1] == 'e' || s[pos - 1] == 'E') &&
                     (pos < 2 || !sql_ident_byte(s[pos - 2]));
      return SqlSpan{SqlSpanKind::String, skip_sql_quoted(s, pos, '\'', escapes)};
    }
    case '"':
      return SqlSpan{SqlSpanKind::Identifier, skip_sql_quoted(s, pos, '"', false)};
    case '$': {
      std::size_t tag = dollar_tag_length(s, pos);
      if (tag == 0) return std::nullopt;
      std::size_t close = s.find(s.substr(pos, tag), pos + tag);
      return SqlSpan{SqlSpanKind::DollarString, close == std::string_view::npos ? s.size() : close + tag};
    }
    case '-': {
      if (next != '-') return std::nullopt;
      std::size_t end = line_end == SqlLineEnd::LineFeed ? s.find('\n', pos) : s.find_first_of("\n\r", pos);
      return SqlSpan{SqlSpanKind::LineComment, end == std::string_view::npos ? s.size() : end};
    }
    case '/':
      if (next != '*') return std::nullopt;
      return SqlSpan{SqlSpanKind::BlockComment, skip_block_comment(s, pos)};
    default:
      return std::nullopt;
  }
}

namespace {

bool holds_line_comment(std::string_view s, SqlLineEnd line_end) {
  for (std::size_t i = 0; i < s.size();) {
    auto span = sql_span_at(s, i, line_end);
    if (!span) {
      ++i;
      continue;
    }
    if (span->kind == SqlSpanKind::LineComment) return true;
    i = span->end;
  }
  return false;
}

// The first "(" of `wrapped` is closed by its last byte and by nothing before it, and no ";"
// stands outside quotes and comments.
bool closes_only_at_end(std::string_view wrapped, SqlLineEnd line_end) {
  int depth = 0;
  for (std::size_t i = 0; i < wrapped.size();) {
    if (auto span = sql_span_at(wrapped, i, line_end)) {
      if (span->end >= wrapped.size()) return false;  // left open: it takes the ")" in
      i = span->end;
      continue;
    }
    char c = wrapped[i];
    if (c == ';') return false;
    if (c == '(') ++depth;
    if (c == ')' && --depth == 0 && i + 1 != wrapped.size()) return false;
    ++i;
  }
  return depth == 0;
}

}  // namespace

std::optional<std::string> parenthesized_sql_operand(std::string_view text) {
  constexpr SqlLineEnd kRules[] = {SqlLineEnd::LineFeed, SqlLineEnd::LineFeedOrReturn};
  bool comment = false;
  for (SqlLineEnd rule : kRules) comment = comment || holds_line_comment(text, rule);
  std::string wrapped = "(";
  wrapped += text;
  if (comment) wrapped += '\n';
  wrapped += ')';
  for (SqlLineEnd rule : kRules)
    if (!closes_only_at_end(wrapped, rule)) return std::nullopt;
  return wrapped;
}

std::size_t sql_statement_end(std::string_view sql) {
  for (std::size_t i = 0; i < sql.size();) {
    if (auto span = sql_span_at(sql, i)) {
      i = span->end;
      continue;
    }
    if (sql[i] == ';') return i;
    ++i;
  }
  return std::string_view::npos;
}

}  // namespace sorbel
