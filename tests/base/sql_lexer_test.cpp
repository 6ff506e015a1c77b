#include "engine/base/sql/lexer.h"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "tests/readers/duckdb_cli_util.h"

namespace sorbel {
namespace {

// The quoted text or comment holding byte `pos` of the text, read from its start (none when
// that byte is SQL code: `kind` empty), and where it ends. `end` is what the callers jump to, so
// a wrong end hides or invents a statement boundary, and a wrong kind puts a placeholder's value
// in code. The DuckDB cases were checked against DuckDB itself (see AgreesWithDuckDB below).
struct SpanCase {
  std::string_view name;
  std::string_view sql;
  std::size_t pos;
  std::optional<SqlTokenKind> kind;
  std::size_t end;
  SqlReading reading = {};
};

class SqlSpans : public testing::TestWithParam<SpanCase> {};

TEST_P(SqlSpans, FindsWhereTheSpanEnds) {
  const SpanCase& c = GetParam();
  std::optional<SqlToken> holding;
  std::size_t at = 0;
  for (const SqlToken& t : sql_tokens(c.sql, c.reading)) {
    ASSERT_EQ(t.begin, at) << "tokens leave a gap";
    at = t.end;
    if (t.begin <= c.pos && c.pos < t.end && (is_sql_quoted(t.kind) || is_sql_comment(t.kind))) holding = t;
  }
  EXPECT_EQ(at, c.sql.size()) << "tokens do not cover the text";
  ASSERT_EQ(holding.has_value(), c.kind.has_value()) << (holding ? holding->end : 0);
  if (!holding) return;
  EXPECT_EQ(holding->kind, *c.kind);
  EXPECT_EQ(holding->end, c.end);
  EXPECT_EQ(is_sql_comment(holding->kind),
            *c.kind == SqlTokenKind::LineComment || *c.kind == SqlTokenKind::BlockComment);
}

using K = SqlTokenKind;
constexpr SqlReading kCr{SqlDialect::DuckDb, SqlLineEnd::LineFeedOrReturn};
constexpr SqlReading kRaw{SqlDialect::DuckDb, SqlLineEnd::LineFeed, false};
constexpr SqlReading kMySql{SqlDialect::MySql};
constexpr SqlReading kSnowflake{SqlDialect::Snowflake};
constexpr SqlReading kSqlServer{SqlDialect::SqlServer};
constexpr SqlReading kOracle{SqlDialect::Oracle};
constexpr SqlReading kSqlite{SqlDialect::Sqlite};
INSTANTIATE_TEST_SUITE_P(
    Cases, SqlSpans,
    testing::Values(
        SpanCase{"string_with_semicolon", "'a;b'; x", 0, K::String, 5},
        SpanCase{"string_doubled_quote", "'it''s;' x", 0, K::String, 8},
        SpanCase{"plain_string_has_no_backslash_escape", "'a\\'; x", 0, K::String, 4},
        SpanCase{"escape_string_backslash_quote", "E'a\\';b' x", 1, K::String, 8},
        SpanCase{"lower_e_escape_string", "e'\\''", 1, K::String, 5},
        SpanCase{"escape_string_doubled_quote", "E'a''b' x", 0, K::String, 7},
        SpanCase{"escape_string_trailing_backslash", "E'a\\", 0, K::String, 4},
        SpanCase{"e_ending_a_word_is_no_escape_prefix", "xe'a\\' b'", 2, K::String, 6},
        SpanCase{"utf8_byte_before_e_is_a_word", "\xC3\xA9" "e'\\' b'", 3, K::String, 6},
        // DuckDB's number ends before an "E" that no digit follows: an escape string begins.
        SpanCase{"e_after_a_number_is_an_escape_prefix", "1E'\\'' x", 1, K::String, 6},
        SpanCase{"e_after_a_parameter_is_an_escape_prefix", "$1E'\\'' x", 2, K::String, 7},
        SpanCase{"e_after_a_dollar_is_an_escape_prefix", "$E'\\'' x", 1, K::String, 6},
        SpanCase{"e_in_a_name_with_dollar_is_no_prefix", "a$E'\\' x'", 3, K::String, 6},
        // Parsed, DuckDB replaces the no-break space by a blank, so "E'" begins a token there.
        SpanCase{"e_after_a_unicode_space_raw", "x\xC2\xA0" "E'\\' b'", 4, K::String, 7, kRaw},
        SpanCase{"e_after_a_unicode_space_parsed", "x\xC2\xA0" "E'\\' b'", 4, K::String, 10},
        SpanCase{"hex_string_ends_at_the_first_quote", "X'4''1' x", 0, K::String, 4},
        SpanCase{"bit_string_ends_at_the_first_quote", "b'1''1'", 0, K::String, 4},
        SpanCase{"string_unterminated", "'abc; SELECT 2", 0, K::String, 14},
        SpanCase{"identifier_doubled_quote", "\"x;\"\"y\" z", 0, K::Identifier, 7},
        SpanCase{"identifier_no_backslash_escape", "\"a\\\" b", 0, K::Identifier, 4},
        SpanCase{"identifier_unterminated", "\"abc", 0, K::Identifier, 4},
        SpanCase{"dollar_empty_tag", "$$a;'b$$; x", 0, K::DollarString, 8},
        SpanCase{"dollar_tag_skips_other_tags", "$fn$ x; $$ ; $fn$; y", 0, K::DollarString, 17},
        SpanCase{"dollar_tag_is_case_sensitive", "$a$x$A$ $a$ y", 5, K::DollarString, 11},
        SpanCase{"dollar_tag_of_underscore_and_digits", "$_1$a$_1$ x", 0, K::DollarString, 9},
        SpanCase{"dollar_tag_of_utf8_bytes", "$\xC3\xA9$x$\xC3\xA9$ y", 0, K::DollarString, 9},
        SpanCase{"dollar_unterminated", "$q$ a; b", 0, K::DollarString, 8},
        SpanCase{"dollar_after_a_number", "1$$a;$$ x", 2, K::DollarString, 7},
        SpanCase{"dollar_three_in_a_row", "$$$x$", 2, K::DollarString, 5},
        SpanCase{"dollar_parameter", "$1; x", 0, std::nullopt, 0},
        SpanCase{"dollar_digit_tag_is_a_parameter", "$1a$ x $1a$", 4, std::nullopt, 0},
        SpanCase{"dollar_inside_name", "a$b$ c$b$", 1, std::nullopt, 0},
        SpanCase{"dollar_name_after_a_name", "x$$ FROM y$$", 1, std::nullopt, 0},
        SpanCase{"dollar_without_closing_sign", "$abc", 0, std::nullopt, 0},
        SpanCase{"dollar_before_a_brace", "${v} x", 0, std::nullopt, 0},
        SpanCase{"line_comment_to_line_feed", "-- a; b\r\n; c", 0, K::LineComment, 8},
        SpanCase{"line_comment_to_carriage_return", "-- a; b\r\n; c", 0, K::LineComment, 7, kCr},
        SpanCase{"line_comment_unterminated", "-- a; b", 0, K::LineComment, 7},
        SpanCase{"line_comment_after_an_operator", "1+--x\n", 2, K::LineComment, 5},
        SpanCase{"block_comment_nests", "/* a /* b; */ c; */ x", 0, K::BlockComment, 19},
        SpanCase{"block_comment_slash_star_slash", "/*/ x */ y", 0, K::BlockComment, 8},
        SpanCase{"block_comment_stars", "/* **/ y", 0, K::BlockComment, 6},
        SpanCase{"block_comment_unterminated_inner", "/* /* */ x;", 0, K::BlockComment, 11},
        SpanCase{"single_dash", "-1", 0, std::nullopt, 0},
        SpanCase{"single_slash", "a / b", 2, std::nullopt, 0},
        SpanCase{"plain_word", "select", 0, std::nullopt, 0},
        // MySQL: backslash escapes in both quotes, backticks, "#" and "-- " comments, flat block
        // comments, "/*!" holding SQL, "$" a name byte.
        SpanCase{"mysql_backslash_string", "'a\\'b' x", 0, K::String, 6, kMySql},
        SpanCase{"mysql_double_quoted_string", "\"a\\\"b\" x", 0, K::String, 6, kMySql},
        SpanCase{"mysql_backtick_name", "`a``b` x", 0, K::Identifier, 6, kMySql},
        SpanCase{"mysql_hash_comment", "# it's\nx", 2, K::LineComment, 6, kMySql},
        SpanCase{"mysql_dash_needs_a_blank", "1--'x'", 3, K::String, 6, kMySql},
        SpanCase{"mysql_dash_comment", "1-- 'x'\n", 3, K::LineComment, 7, kMySql},
        SpanCase{"mysql_flat_comment", "/* /* */ 'x'", 9, K::String, 12, kMySql},
        SpanCase{"mysql_executable_comment", "/*! 'x' */", 4, K::String, 7, kMySql},
        SpanCase{"mysql_no_dollar_quote", "$$ 'x' $$", 3, K::String, 6, kMySql},
        // Snowflake: $$ without tags, "//" comments.
        SpanCase{"snowflake_dollar_string", "$$it's$$ x", 3, K::String, 8, kSnowflake},
        SpanCase{"snowflake_no_dollar_tag", "$a$ 'x' $a$", 4, K::String, 7, kSnowflake},
        SpanCase{"snowflake_slash_comment", "// it's\nx", 3, K::LineComment, 7, kSnowflake},
        SpanCase{"snowflake_backslash_string", "'a\\'b' x", 0, K::String, 6, kSnowflake},
        // SQL Server: bracketed names with "]]", nesting comments, no dollar quotes.
        SpanCase{"sqlserver_bracket_name", "[it's]] x] 'y'", 1, K::Identifier, 10, kSqlServer},
        SpanCase{"sqlserver_nested_comment", "/* /* */ 'x' */", 9, K::BlockComment, 15, kSqlServer},
        SpanCase{"sqlserver_no_dollar_quote", "$$ 'x' $$", 3, K::String, 6, kSqlServer},
        // Oracle: q'[...]' with its pairs and any other delimiter; names hold no quote.
        SpanCase{"oracle_q_bracket", "q'[it's]' x", 3, K::String, 9, kOracle},
        SpanCase{"oracle_q_any_delimiter", "Q'!a'!' x", 2, K::String, 7, kOracle},
        SpanCase{"oracle_national_q", "nq'{a}' x", 3, K::String, 7, kOracle},
        SpanCase{"oracle_name_holds_no_quote", "\"a\"\"b\"", 4, K::Identifier, 6, kOracle},
        SpanCase{"oracle_flat_comment", "/* /* */ 'x'", 9, K::String, 12, kOracle},
        // SQLite: [...] where nothing escapes, backticks, X'..', $name(...) parameters.
        SpanCase{"sqlite_bracket_name", "[a]]b] x", 0, K::Identifier, 3, kSqlite},
        SpanCase{"sqlite_backtick_name", "`a``b` x", 0, K::Identifier, 6, kSqlite},
        SpanCase{"sqlite_parameter_suffix", "$a(it's) 'x'", 3, std::nullopt, 0, kSqlite},
        SpanCase{"sqlite_string_after_parameter", "$a(it's) 'x'", 9, K::String, 12, kSqlite}),
    [](const auto& info) { return std::string(info.param.name); });

// The text as DuckDB's parser reads it, through the duckdb program whose statement splitter
// reads it with this lexer: a quoted text or comment read short would split its statement at the
// ";" inside it, and DuckDB would then refuse the piece.
struct DuckDbCase {
  std::string_view name;
  std::string_view script;
  std::string_view rows;  // the JSON rows of the last statement
};

class AgreesWithDuckDB : public testing::TestWithParam<DuckDbCase> {};

TEST_P(AgreesWithDuckDB, ReadsTheScriptAsDuckDBDoes) {
  SKIP_WITHOUT_DUCKDB();
  testing_util::TempDir dir;
  const testing_util::CliRun run = testing_util::run_duckdb_script(dir, std::string(GetParam().script));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  ASSERT_NE(run.out.rfind('['), std::string::npos) << run.out;
  EXPECT_EQ(run.out.substr(run.out.rfind('[')), std::string(GetParam().rows) + "\n") << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AgreesWithDuckDB,
    testing::Values(
        DuckDbCase{"escape_string", "SELECT E'a\\';b' AS v; SELECT e'c\\\\;' AS w;", R"([{"w":"c\\;"}])"},
        DuckDbCase{"dollar_tags", "SELECT $t$a;$$b;$T$;$t$ AS v;", R"([{"v":"a;$$b;$T$;"}])"},
        DuckDbCase{"dollar_after_dollar_tag", "SELECT $a$x;$a$ || $$;$$ AS v;", R"([{"v":"x;;"}])"},
        DuckDbCase{"nested_comment", "SELECT /* a /* ; */ ; */ 1 AS v;", R"([{"v":1}])"},
        DuckDbCase{"hex_string_ends_early", "SELECT X'41' AS v, ';' AS w;", R"([{"v":"x41","w":";"}])"},
        DuckDbCase{"name_with_dollars", "SELECT 1 AS a$$b, ';' AS w;", R"([{"a$$b":1,"w":";"}])"},
        DuckDbCase{"unicode_space_before_escape_string", "SELECT\xC2\xA0" "E'\\';' AS v;", R"([{"v":"';"}])"},
        DuckDbCase{"doubled_quotes", "SELECT 'it''s;' AS v, \"a;\"\"b\" FROM (SELECT 1 AS \"a;\"\"b\");",
                   R"([{"v":"it's;","a;\"b":1}])"}),
    [](const auto& info) { return std::string(info.param.name); });

// What a value written at the end of a text would stand in: the open quoted text or comment, or
// none in code; "cut" where the reader's reading depends on the byte that would come next.
TEST(SqlOpenAtEnd, SaysWhatTheEndOfTheTextStandsIn) {
  EXPECT_FALSE(sql_open_at_end("SELECT 'a' || "));
  EXPECT_EQ(sql_open_at_end("SELECT 'a")->kind, SqlTokenKind::String);
  EXPECT_EQ(sql_open_at_end("SELECT $t$ a")->close, "$t$");
  EXPECT_EQ(sql_open_at_end("SELECT 1 /* a /* b */")->kind, SqlTokenKind::BlockComment);
  EXPECT_FALSE(sql_open_at_end("SELECT 1 /* a */"));
  auto pending = sql_open_at_end("SELECT E'a\\");
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->cut);
  EXPECT_FALSE(sql_open_at_end("SELECT 'a\\")->cut);
  EXPECT_TRUE(sql_open_at_end("SELECT 1--", kMySql)->cut);
  EXPECT_TRUE(sql_open_at_end("SELECT q'", kOracle)->cut);
  EXPECT_FALSE(sql_open_at_end("SELECT 'a'' ")->closed);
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
