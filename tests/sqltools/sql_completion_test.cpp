/*
 * Checks which completions are offered at a cursor in a node's SQL, and in which order. Most cases
 * go through complete_node_sql, which works out what is typed before the cursor, gathers
 * relations, columns, parameters, functions and keywords, ranks them and cuts the list to a limit.
 * Two rules underneath are also checked alone: in_table_position decides whether a relation is
 * expected, and completion_score turns a match into a rank where lower comes first. DuckDB is
 * needed just for its function names, so cases without them use a program path that does not
 * exist.
 */
#include "engine/sqltools/sql_completion.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "engine/exec/engine_context.h"
#include "tests/support/columns.h"
#include "tests/support/pipeline_fixtures.h"

namespace sorbel {
namespace {

using testing_util::col;
using testing_util::kDuckdb;

PipelineDoc doc_with_sql(std::optional<std::string> sql, std::vector<std::string> params = {}) {
  PipelineDoc doc;
  PipelineNode n;
  n.id = "n";
  n.data.componentId = "code.sql";
  n.data.properties = JsonValue(sql ? Json{{"sql", *sql}} : Json::object());
  doc.nodes.push_back(std::move(n));
  // A default ParamSpec is enough, since the cases look at parameter names alone.
  for (auto& p : params) doc.parameters[p] = ParamSpec{};
  return doc;
}

// Drops kind and detail, so a case can compare the offered texts and their order in one step.
std::vector<std::string> texts(const std::vector<Completion>& items) {
  std::vector<std::string> out;
  for (const auto& c : items) out.push_back(c.text);
  return out;
}

class SqlCompletion : public testing::Test {
 protected:
  EngineContext ctx_ = new_run_handle(kDuckdb);
  // Contexts whose DuckDB program does not exist: completions that need no function names
  // must not depend on it. (The function list is kept per process once filled, so these run
  // in cases that never ask for it.)
  EngineContext no_duckdb_ = new_run_handle("/nonexistent/duckdb");
};

TEST_F(SqlCompletion, EmptyPrefixAfterFromListsRelationsOnly) {
  std::string sql = "SELECT * FROM ";
  auto got = complete_node_sql(no_duckdb_, doc_with_sql(sql, {"day"}),
                               "n", {{"orders", {col("id", ColumnType::Int64)}}}, sql.size(), std::nullopt);
  // Directly after FROM the column id and the parameter day are left out. The single upstream node
  // still gives two entries, because it can be read as "input" as well as by its own name.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (Completion{"input", "relation", "upstream"}));
  EXPECT_EQ(got[1], (Completion{"orders", "relation", "upstream"}));
}

TEST_F(SqlCompletion, EmptyPrefixElsewhereColumnsThenParametersThenKeywords) {
  // No cursor is passed, so nothing counts as typed even though the SQL ends in x. With x as the
  // prefix, id would not match. The limit of 5 cuts the list off among the keywords.
  auto got = complete_node_sql(no_duckdb_, doc_with_sql("SELECT x", {"day"}), "n",
                               {{"orders", {col("id", ColumnType::Int64)}}}, std::nullopt, 5);
  EXPECT_EQ(texts(got), (std::vector<std::string>{"id", "${day}", "SELECT", "FROM", "WHERE"}));
  EXPECT_EQ(got[0].detail, "Int64");
  EXPECT_EQ(got[1].detail, "pipeline parameter");
  EXPECT_FALSE(got[2].detail);
}

TEST_F(SqlCompletion, ColumnBeforeFunctionsAndKeywords) {
  std::string sql = "SELECT na";
  auto got = complete_node_sql(ctx_, doc_with_sql(sql), "n", {{"up", {col("name", ColumnType::String)}}},
                               sql.size(), 50);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0], (Completion{"name", "column", "String"}));
  bool saw_function = false;
  // The flag must be set before the first keyword turns up, so this single pass proves the order
  // of the two kinds and not just their presence.
  for (std::size_t i = 1; i < got.size(); ++i) {
    if (got[i].kind == "function") saw_function = true;
    if (got[i].kind == "keyword") {
      EXPECT_TRUE(saw_function) << "keywords rank after functions";
    }
  }
  EXPECT_TRUE(saw_function) << "DuckDB has functions beginning with na (nanosecond, ...)";
  for (const auto& c : got)
    if (c.kind == "function") {
      // The open parenthesis is part of the inserted text, so the author can go on with the
      // arguments.
      EXPECT_TRUE(c.text.ends_with("("));
    }
}

TEST_F(SqlCompletion, TypedKeywordScoresAfterMatchingColumn) {
  std::string sql = "Sel";
  // "Sel" differs in case from both the column and the keyword. The column still comes first and
  // the keyword last, with any functions in between.
  auto got = complete_node_sql(ctx_, doc_with_sql(sql), "n", {{"up", {col("selection", ColumnType::Bool)}}},
                               sql.size(), 50);
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0].text, "selection");
  EXPECT_EQ(got.back(), (Completion{"SELECT", "keyword", std::nullopt}));
}

struct ParamCase {
  std::string name;
  std::string sql;
  std::vector<std::string> want;
};

class ParameterMode : public testing::TestWithParam<ParamCase> {};

TEST_P(ParameterMode, CompletesDeclaredParameters) {
  const std::string& sql = GetParam().sql;
  // The program path does not exist, so a result also shows that completing a parameter does not
  // ask DuckDB for functions.
  auto got = complete_node_sql(new_run_handle("/nonexistent/duckdb"),
                               doc_with_sql(sql, {"Date_from", "day", "region"}), "n", {}, sql.size(), std::nullopt);
  EXPECT_EQ(texts(got), GetParam().want);
  for (const auto& c : got) EXPECT_EQ(c.detail, "pipeline parameter");
}

// A lone dollar sign is enough to switch to parameters. The prefix is matched without regard to
// case, so `da` finds Date_from and day but not region. The offered text is the whole `${name}`,
// however much of it is already typed.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParameterMode,
    testing::Values(ParamCase{"brace_prefix_any_case", "SELECT ${da", {"${Date_from}", "${day}"}},
                    ParamCase{"dollar_alone", "WHERE x = $", {"${Date_from}", "${day}", "${region}"}},
                    ParamCase{"open_brace", "SELECT ${", {"${Date_from}", "${day}", "${region}"}},
                    ParamCase{"no_match", "SELECT ${zz", {}}),
    [](const auto& i) { return i.param.name; });

TEST_F(SqlCompletion, LimitsAndCursorClamping) {
  auto doc = doc_with_sql("SELECT ", {});
  // A limit of 0 is raised to 1, and the next line shows that twelve entries are returned when no
  // limit is given. With no upstream columns or parameters, these are keywords.
  EXPECT_EQ(complete_node_sql(no_duckdb_, doc, "n", {}, std::nullopt, 0).size(), 1u);
  EXPECT_EQ(complete_node_sql(no_duckdb_, doc, "n", {}, std::nullopt, std::nullopt).size(), 12u);
  // A cursor past the end stands at the end: after "SELECT " nothing is typed.
  auto far = complete_node_sql(no_duckdb_, doc_with_sql("FROM x WHERE ${", {"p"}), "n", {}, 999, std::nullopt);
  EXPECT_EQ(texts(far), (std::vector<std::string>{"${p}"}));
  // A missing node completes against the empty text.
  auto missing = complete_node_sql(no_duckdb_, doc, "ghost", {{"r", {col("c", ColumnType::Date)}}}, 5, 1);
  EXPECT_EQ(texts(missing), (std::vector<std::string>{"c"}));
}

struct TableCase {
  std::string name;
  // The text from the start of the SQL up to the cursor.
  std::string before;
  bool table;
};

class TablePosition : public testing::TestWithParam<TableCase> {};

TEST_P(TablePosition, Decides) { EXPECT_EQ(in_table_position(GetParam().before), GetParam().table); }

// The latest clause word decides: WHERE or ON behind a FROM or JOIN ends the table position. A
// name begun after FROM, as in `from o`, does not end it. FROM needs something in front of it to
// be recognised, so at the very start it gives false.
INSTANTIATE_TEST_SUITE_P(
    Cases, TablePosition,
    testing::Values(TableCase{"after_from", "SELECT * FROM ", true},
                    TableCase{"after_from_lower_case", "select * from o", true},
                    TableCase{"newline_from", "SELECT *\nFROM ", true},
                    TableCase{"after_join", "SELECT * FROM a JOIN ", true},
                    TableCase{"where_after_from", "SELECT * FROM a WHERE ", false},
                    TableCase{"on_after_join", "SELECT * FROM a JOIN b ON ", false},
                    TableCase{"from_at_start_is_not_found", "FROM ", false},
                    TableCase{"select_only", "SELECT ", false}),
    [](const auto& i) { return i.param.name; });

struct ScoreCase {
  std::string name;
  std::string label, prefix;
  CompletionKind kind;
  bool table;
  // No value means the entry is not offered at all, which differs from a poor score.
  std::optional<int> score;
};

class CompletionScore : public testing::TestWithParam<ScoreCase> {};

TEST_P(CompletionScore, Ranks) {
  const auto& p = GetParam();
  EXPECT_EQ(completion_score(p.label, p.prefix, p.kind, p.table), p.score);
}

// A kind that does not suit the place moves back: the same column match scores 0 in general and 20
// where a table is expected. A keyword at 401 lands far behind a function that merely contains the
// prefix at 35. With nothing typed, a table position keeps relations and drops columns; elsewhere
// parameters score 1 and keywords 2, while functions and relations are left out.
INSTANTIATE_TEST_SUITE_P(
    Cases, CompletionScore,
    testing::Values(
        ScoreCase{"exact_case_prefix", "name", "na", CompletionKind::Column, false, 0},
        ScoreCase{"column_in_table_position", "name", "na", CompletionKind::Column, true, 20},
        ScoreCase{"other_case_prefix", "SELECT", "Sel", CompletionKind::Keyword, false, 401},
        ScoreCase{"contains", "order_total", "tot", CompletionKind::Function, false, 35},
        ScoreCase{"no_match", "abc", "x", CompletionKind::Parameter, false, std::nullopt},
        ScoreCase{"relation_in_table_position", "orders", "or", CompletionKind::Relation, true, 0},
        ScoreCase{"relation_elsewhere", "orders", "or", CompletionKind::Relation, false, 20},
        ScoreCase{"empty_table_relation", "orders", "", CompletionKind::Relation, true, 0},
        ScoreCase{"empty_table_column", "id", "", CompletionKind::Column, true, std::nullopt},
        ScoreCase{"empty_parameter", "p", "", CompletionKind::Parameter, false, 1},
        ScoreCase{"empty_keyword", "AND", "", CompletionKind::Keyword, false, 2},
        ScoreCase{"empty_function", "abs", "", CompletionKind::Function, false, std::nullopt},
        ScoreCase{"empty_relation_elsewhere", "orders", "", CompletionKind::Relation, false, std::nullopt}),
    [](const auto& i) { return i.param.name; });

}  // namespace
}  // namespace sorbel
