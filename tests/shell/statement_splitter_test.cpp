#include "duckdb-shell/statement_splitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sorbel::shell {
namespace {

struct SplitCase {
  std::string_view name;
  std::string_view script;
  std::vector<std::string> statements;
};

class SplitStatements : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitStatements, FindsStatementBoundaries) {
  std::vector<std::string> got;
  for (const auto& st : split_statements(GetParam().script)) got.emplace_back(st.text);
  EXPECT_EQ(got, GetParam().statements);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitStatements,
    testing::Values(
        SplitCase{"two_statements", "SELECT 1; SELECT 2;", {"SELECT 1", "SELECT 2"}},
        SplitCase{"trailing_without_semicolon", "SELECT 1;\nSELECT 2\n", {"SELECT 1", "SELECT 2\n"}},
        SplitCase{"empty_pieces_dropped", " ;; \n ; SELECT 1;;", {"SELECT 1"}},
        SplitCase{"semicolon_in_string", "SELECT 'a;b'; SELECT 2", {"SELECT 'a;b'", "SELECT 2"}},
        SplitCase{"doubled_quote_in_string", "SELECT 'it''s;x'; SELECT 2", {"SELECT 'it''s;x'", "SELECT 2"}},
        SplitCase{"escape_string_backslash", "SELECT E'a\\';b'; SELECT 2", {"SELECT E'a\\';b'", "SELECT 2"}},
        SplitCase{"backslash_in_plain_string", "SELECT 'a\\'; SELECT 2", {"SELECT 'a\\'", "SELECT 2"}},
        SplitCase{"quoted_identifier", "SELECT 1 AS \"x;\"\"y\"; SELECT 2", {"SELECT 1 AS \"x;\"\"y\"", "SELECT 2"}},
        SplitCase{"dollar_quoted", "SELECT $$a;'b$$; SELECT 2", {"SELECT $$a;'b$$", "SELECT 2"}},
        SplitCase{"dollar_tagged", "SELECT $fn$ x; $$ ; $fn$; SELECT 2", {"SELECT $fn$ x; $$ ; $fn$", "SELECT 2"}},
        SplitCase{"dollar_parameter_is_no_quote", "SELECT $1; SELECT $2", {"SELECT $1", "SELECT $2"}},
        SplitCase{"line_comment", "SELECT 1 -- a; b\n; SELECT 2", {"SELECT 1 -- a; b\n", "SELECT 2"}},
        SplitCase{"comment_only_piece_dropped", "-- only; a comment\n/* and ; this */;SELECT 1", {"SELECT 1"}},
        SplitCase{"nested_block_comment", "SELECT /* a /* b; */ c; */ 1; SELECT 2", {"SELECT /* a /* b; */ c; */ 1", "SELECT 2"}},
        SplitCase{"unterminated_string_runs_to_end", "SELECT 'abc; SELECT 2", {"SELECT 'abc; SELECT 2"}},
        SplitCase{"dot_command_ends_at_line", ".mode json\nSELECT 1;", {".mode json", "SELECT 1"}},
        SplitCase{"dot_inside_statement_is_sql", "SELECT\n.5;", {"SELECT\n.5"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SplitStatements, RecordsLineAndColumnOfEachStatement) {
  auto statements = split_statements("SELECT 1; SELECT 2;\n/* x\n y */\n  SELECT 3;");
  ASSERT_EQ(statements.size(), 3u);
  EXPECT_EQ(statements[1].line, 0u);
  EXPECT_EQ(statements[1].column, 10u);
  EXPECT_EQ(statements[2].line, 3u);
  EXPECT_EQ(statements[2].column, 2u);
  EXPECT_EQ(positioned_text(statements[2]), "\n\n\n  SELECT 3");
  EXPECT_EQ(positioned_text(statements[1]), std::string(10, ' ') + "SELECT 2");
}

TEST(SplitStatements, MarksDotCommandsOnlyAtStatementStart) {
  auto statements = split_statements("  .tables\nSELECT 1\n.5;");
  ASSERT_EQ(statements.size(), 2u);
  EXPECT_TRUE(statements[0].is_dot_command);
  EXPECT_EQ(statements[0].text, ".tables");
  EXPECT_FALSE(statements[1].is_dot_command);
}

}  // namespace
}  // namespace sorbel::shell
