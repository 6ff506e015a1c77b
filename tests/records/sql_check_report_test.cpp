/*
 * Turns four hand-made SQL analyses into findings, a problem count, and text or JSON output. The
 * findings and both outputs come from the same four analyses, so their numbers can be held against
 * each other: four nodes, six findings, three problems. The formatting of a single diagnostic is
 * checked first, because its text comes back in the findings and in the text output.
 */
#include "engine/records/sql_check_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/sqltools/pipeline_sql_check.h"
#include "tests/support/columns.h"

namespace sorbel {
namespace {

using testing_util::col;

// The defaults give a diagnostic without a position or candidates, as for the hint below.
Diagnostic check_diag(std::string kind, std::string message,
                      std::optional<std::uint32_t> line = std::nullopt,
                      std::optional<std::uint32_t> column = std::nullopt,
                      std::vector<std::string> candidates = {}) {
  return Diagnostic{std::move(kind), std::move(message), line, column, std::move(candidates)};
}

// The four shapes an analysis takes: skipped with hints, bound cleanly, bound with errors, and
// neither bound nor explained.
std::vector<NodeAnalysis> four_sql_analyses() {
  NodeAnalysis skipped;
  skipped.nodeId = "remote";
  // This note makes the node a skipped one; the last analysis is not validated either but has no
  // note.
  skipped.note = "sent elsewhere";
  skipped.diagnostics = {check_diag("hint", "two statements")};
  NodeAnalysis ok;
  // Twenty characters, two more than the column the text output pads to.
  ok.nodeId = "a_node_id_of_twenty_";
  ok.validated = true;
  ok.columns = {col("a", ColumnType::String), col("b", ColumnType::Int64)};
  NodeAnalysis failed;
  failed.nodeId = "bad";
  failed.validated = true;
  // The first diagnostic has a full position and candidates, the second a line without a column.
  failed.diagnostics = {check_diag("schema", "no column nam", 3, 14, {"name", "amount"}),
                        check_diag("syntax", "near x", 2)};
  NodeAnalysis unknown;
  unknown.nodeId = "quiet";
  return {skipped, ok, failed, unknown};
}

TEST(FormatDiagnostic, PositionOnlyWithBothPartsAndCandidatesInParentheses) {
  EXPECT_EQ(format_diagnostic(check_diag("schema", "no column nam", 3, 14, {"name", "amount"})),
            "3:14: no column nam  (did you mean name, amount?)");
  EXPECT_EQ(format_diagnostic(check_diag("syntax", "near x", 2)), "near x");
  EXPECT_EQ(format_diagnostic(check_diag("syntax", "near x", std::nullopt, 4, {"y"})),
            "near x  (did you mean y?)");
}

TEST(SqlCheckFindings, OneFailurePerDiagnosticThenABindFindingUnlessBoundWithErrors) {
  // The skipped node gives its hint and then a passing bind finding. The node with errors gives
  // one failure for each diagnostic and no bind finding.
  const auto findings = sql_check_findings("p.json", four_sql_analyses());
  struct Expected {
    std::string rule;
    bool ok;
    std::string message;
    std::string node;
  };
  const std::vector<Expected> expected = {
      {"hint", false, "two statements", "remote"},
      {"bind", true, "not checked - sent elsewhere", "remote"},
      {"bind", true, "2 column(s)", "a_node_id_of_twenty_"},
      {"schema", false, "3:14: no column nam  (did you mean name, amount?)", "bad"},
      {"syntax", false, "near x", "bad"},
      {"bind", true, "not checked", "quiet"},
  };
  ASSERT_EQ(findings.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(findings[i].file, "p.json");
    EXPECT_EQ(findings[i].rule, expected[i].rule) << i;
    EXPECT_EQ(findings[i].ok, expected[i].ok) << i;
    EXPECT_EQ(findings[i].message, expected[i].message) << i;
    EXPECT_EQ(findings[i].node, expected[i].node) << i;
  }
  // Line and column are also kept as fields of the finding, besides being part of its message.
  EXPECT_EQ(findings[3].line, 3u);
  EXPECT_EQ(findings[3].column, 14u);
  EXPECT_EQ(findings[4].column, std::nullopt);
  // The hint, the schema error and the syntax error. The passing bind findings do not count.
  EXPECT_EQ(sql_check_problem_count(four_sql_analyses()), 3u);
}

TEST(SqlCheckOutput, TextLinesPadIdsToEighteenAndCountHintsAsProblems) {
  // "remote" is filled up to 18 characters and followed by a space, while the longer id is printed
  // whole and pushes its text to the right. The node "quiet" is shown as ok and counted among the
  // 3 checked, although its finding says "not checked". Only the node with a note is counted as
  // skipped.
  EXPECT_EQ(sql_check_output(SqlCheckFormat::Text, "p.json", four_sql_analyses()),
            "skip  remote             sent elsewhere\n"
            "hint  remote             two statements\n"
            "ok    a_node_id_of_twenty_ 2 column(s)\n"
            "FAIL  bad                3:14: no column nam  (did you mean name, amount?)\n"
            "FAIL  bad                near x\n"
            "ok    quiet              0 column(s)\n"
            "\n3 node(s) checked, 3 problem(s); 1 node(s) skipped, not checked (the skip lines say why)\n");
}

TEST(SqlCheckOutput, JsonReportCarriesTheAnalysesAsNodes) {
  const std::string text = sql_check_output(SqlCheckFormat::Json, "p.json", four_sql_analyses());
  ASSERT_TRUE(text.ends_with("}\n"));
  EXPECT_NE(text.find("\"command\": \"sql-check\""), std::string::npos);
  // This counts findings, not nodes: four analyses give six findings.
  EXPECT_NE(text.find("\"checked\": 6"), std::string::npos);
  EXPECT_NE(text.find("\"nodes\": ["), std::string::npos);
  // A node with no diagnostics, columns or note is still listed.
  EXPECT_NE(text.find("\"nodeId\": \"quiet\""), std::string::npos);
}

}  // namespace
}  // namespace sorbel
