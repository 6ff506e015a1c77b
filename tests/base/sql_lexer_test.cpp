#include "engine/base/sql/lexer.h"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace sorbel {
namespace {

// One span lookup: the text, where the lookup starts, and the span expected there (none when
// `kind` is empty). `end` is what the callers jump to, so a wrong end hides or invents a
// statement boundary.
struct SpanCase {
  std::string_view name;
  std::string_view sql;
  std::size_t pos;
  std::optional<SqlSpanKind> kind;
  std::size_t end;
  SqlLineEnd line_end = SqlLineEnd::LineFeed;
};

class SqlSpans : public testing::TestWithParam<SpanCase> {};

TEST_P(SqlSpans, FindsWhereTheSpanEnds) {
  const SpanCase& c = GetParam();
  auto span = sql_span_at(c.sql, c.pos, c.line_end);
  ASSERT_EQ(span.has_value(), c.kind.has_value());
  if (!span) return;
  EXPECT_EQ(span->kind, *c.kind);
  EXPECT_EQ(span->end, c.end);
  EXPECT_EQ(is_sql_comment(span->kind),
            *c.kind == SqlSpanKind::LineComment || *c.kind == SqlSpanKind::BlockComment);
}

using K = SqlSpanKind;
INSTANTIATE_TEST_SUITE_P(
    Cases, SqlSpans,
    testing::Values(
        SpanCase{"string_with_semicolon", "'a;b'; x", 0, K::String, 5},
        SpanCase{"string_doubled_quote", "'it''s;' x", 0, K::String, 8},
        SpanCase{"plain_string_has_no_backslash_escape", "'a\\'; x", 0, K::String, 4},
        SpanCase{"escape_string_backslash_quote", "E'a\\';b' x", 1, K::String, 8},
        SpanCase{"lower_e_escape_string", "e'\\''", 1, K::String, 5},
        SpanCase{"e_ending_a_word_is_no_escape_prefix", "xe'a\\' b'", 2, K::String, 6},
        SpanCase{"utf8_byte_before_e_is_a_word", "\xC3\xA9" "e'\\' b'", 3, K::String, 6},
        SpanCase{"string_unterminated", "'abc; SELECT 2", 0, K::String, 14},
        SpanCase{"identifier_doubled_quote", "\"x;\"\"y\" z", 0, K::Identifier, 7},
        SpanCase{"identifier_no_backslash_escape", "\"a\\\" b", 0, K::Identifier, 4},
        SpanCase{"identifier_unterminated", "\"abc", 0, K::Identifier, 4},
        SpanCase{"dollar_empty_tag", "$$a;'b$$; x", 0, K::DollarString, 8},
        SpanCase{"dollar_tag_skips_other_tags", "$fn$ x; $$ ; $fn$; y", 0, K::DollarString, 17},
        SpanCase{"dollar_unterminated", "$q$ a; b", 0, K::DollarString, 8},
        SpanCase{"dollar_parameter", "$1; x", 0, std::nullopt, 0},
        SpanCase{"dollar_inside_name", "a$b$ c$b$", 1, std::nullopt, 0},
        SpanCase{"dollar_after_dollar", "$$$x$", 2, std::nullopt, 0},
        SpanCase{"dollar_without_closing_sign", "$abc", 0, std::nullopt, 0},
        SpanCase{"line_comment_to_line_feed", "-- a; b\r\n; c", 0, K::LineComment, 8},
        SpanCase{"line_comment_to_carriage_return", "-- a; b\r\n; c", 0, K::LineComment, 7,
                 SqlLineEnd::LineFeedOrReturn},
        SpanCase{"line_comment_unterminated", "-- a; b", 0, K::LineComment, 7},
        SpanCase{"block_comment_nests", "/* a /* b; */ c; */ x", 0, K::BlockComment, 19},
        SpanCase{"block_comment_unterminated_inner", "/* /* */ x;", 0, K::BlockComment, 11},
        SpanCase{"single_dash", "-1", 0, std::nullopt, 0},
        SpanCase{"single_slash", "a / b", 2, std::nullopt, 0},
        SpanCase{"plain_word", "select", 0, std::nullopt, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SkipSqlQuoted, BackslashTakesTheNextByteOnlyWhenAsked) {
  EXPECT_EQ(skip_sql_quoted("'a\\'b' c", 0, '\'', true), 6u);
  EXPECT_EQ(skip_sql_quoted("'a\\'b' c", 0, '\'', false), 4u);
  // A trailing backslash may not step past the end of the text.
  EXPECT_EQ(skip_sql_quoted("'a\\", 0, '\'', true), 3u);
}

// An author's expression put between parentheses must stay one operand: whatever closes the
// parentheses early, ends the statement or leaves a quote or comment open (which would take the
// closing parenthesis in) is refused; quotes, comments and nested brackets are not.
struct OperandCase {
  std::string_view name;
  std::string_view text;
  std::optional<std::string_view> wrapped;  // none: refused
};

class ParenthesizedOperand : public testing::TestWithParam<OperandCase> {};

TEST_P(ParenthesizedOperand, WrapsOrRefuses) {
  auto got = parenthesized_sql_operand(GetParam().text);
  if (GetParam().wrapped) {
    ASSERT_TRUE(got) << GetParam().text;
    EXPECT_EQ(*got, *GetParam().wrapped);
  } else {
    EXPECT_FALSE(got) << *got;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParenthesizedOperand,
    testing::Values(
        OperandCase{"plain", "x > 1", "(x > 1)"},
        OperandCase{"kept_as_written", " a OR b ", "( a OR b )"},
        OperandCase{"nested_brackets", "f(a, (b + c)) > 0", "(f(a, (b + c)) > 0)"},
        OperandCase{"brackets_and_semicolon_in_quotes", "s = ');' OR \"a)\" = 1", "(s = ');' OR \"a)\" = 1)"},
        OperandCase{"block_comment", "x /* ) ; */ > 1", "(x /* ) ; */ > 1)"},
        OperandCase{"line_comment_gets_a_line_break", "x > 1 -- note", "(x > 1 -- note\n)"},
        OperandCase{"closes_then_reopens", "x > 1); COPY (SELECT 1) TO 'f'; SELECT (1", std::nullopt},
        OperandCase{"closes_early", "x) OR (y", std::nullopt},
        OperandCase{"statement_end", "x > 1; COPY (SELECT 1) TO 'f'", std::nullopt},
        OperandCase{"unclosed_bracket", "(x > 1", std::nullopt},
        OperandCase{"open_quote", "x = 'a", std::nullopt},
        OperandCase{"open_dollar_quote", "x = $$a", std::nullopt},
        OperandCase{"open_block_comment", "x /* a", std::nullopt},
        // DuckDB's parser ends a "--" comment at a carriage return, the duckdb program's
        // splitter does not: what follows it must pass for both.
        OperandCase{"statement_after_return_in_comment", "x -- c\r); COPY (SELECT 1) TO 'f'; SELECT (1",
                    std::nullopt}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace sorbel
