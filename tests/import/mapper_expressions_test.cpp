// A legacy mapper's output columns and filters become SQL: row aliases by input position,
// variables inlined before translation, the job's name filled in, every value typed by its
// legacy column type, and a finding (never a silent drop) for what does not translate.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/import/job/reader.h"
#include "engine/import/mapper/expressions.h"
#include "engine/import/mapper/output_routing.h"
#include "tests/import/import_test_support.h"
#include "tests/import/mapping_test_support.h"

namespace sorbel {
namespace {

TalendComponent mapper(std::vector<std::string> inputs) {
  TalendComponent c;
  c.componentName = "tMap";
  c.uniqueName = "tMap_1";
  for (auto& name : inputs) c.inputTables.push_back({name, false, {}});
  return c;
}

TEST(MapperContext, AliasesOnlyWithSeveralInputsAndVariablesInlinedInOrder) {
  EXPECT_EQ(mapper_context(mapper({"row1", "row2", "row3"})).aliases,
            (JavaRowAliases{{"row1", "main"}, {"row2", "lookup_1"}, {"row3", "lookup_2"}}));
  EXPECT_TRUE(mapper_context(mapper({"row1"})).aliases.empty());

  TalendComponent c = mapper({"row1"});
  c.varEntries = {{"a", "row1.x"}, {"b", "Var.a + 1"}, {"c", "Var.later"}, {"later", "2"}};
  auto vars = mapper_context(c).variables;
  ASSERT_EQ(vars.size(), 4u);
  EXPECT_EQ(vars[1].expression, "(row1.x) + 1");
  // Only earlier variables are inlined into a variable.
  EXPECT_EQ(vars[2].expression, "Var.later");
  EXPECT_EQ(inline_mapper_vars("Var.b * Var.ab", vars), "((row1.x) + 1) * Var.ab");
  EXPECT_EQ(inline_mapper_vars("no variables", vars), "no variables");
}

TEST(MapperContext, VariablesThatDoubleEachOtherStopAtTheTranslatorsCap) {
  TalendComponent c = mapper({"row1"});
  c.varEntries.push_back({"v0", "row1.x"});
  for (int i = 1; i < 64; ++i)
    c.varEntries.push_back({"v" + std::to_string(i), "Var.v" + std::to_string(i - 1) + " + Var.v" + std::to_string(i - 1)});
  c.outputEntries = {{"out", "Var.v63", "id_String"}};
  std::vector<ImportIssue> issues;
  Json out = mapper_expressions(c, c.outputEntries, "J", issues);
  EXPECT_FALSE(out.contains("out"));
  ASSERT_EQ(issues.size(), 1u);
  // The column is reported, not dropped in silence.
  EXPECT_EQ(issues[0], ImportIssue(ImportIssue::UntranslatedColumn{"tMap_1", "out", "Var.v63"}));
  for (const auto& v : mapper_context(c).variables) EXPECT_LE(v.expression.size(), kMaxJavaExpressionBytes + 1);
}

struct TypeCase {
  const char* name;
  const char* sql;
  const char* type;
  std::optional<DecimalSize> size;
  const char* typed;
};

class ColumnTypes : public testing::TestWithParam<TypeCase> {};

TEST_P(ColumnTypes, CastsUnlessAlreadyTyped) {
  const TypeCase& c = GetParam();
  EXPECT_EQ(apply_column_type(c.sql, c.type, c.size), c.typed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ColumnTypes,
    testing::Values(TypeCase{"null_integer", "NULL", "id_Integer", {}, "TRY_CAST(NULL AS BIGINT)"},
                    TypeCase{"null_string", "NULL", "id_String", {}, "NULL"},
                    TypeCase{"column_stays", "row1.amount", "id_Double", {}, "row1.amount"},
                    TypeCase{"quoted_column_stays", "main.\"amount\"", "id_Double", {}, "main.\"amount\""},
                    TypeCase{"sum_cast", "(a + b)", "id_Double", {}, "TRY_CAST((a + b) AS DOUBLE)"},
                    TypeCase{"already_cast", "TRY_CAST(x AS DOUBLE)", "id_Float", {}, "TRY_CAST(x AS DOUBLE)"},
                    TypeCase{"number_stays", "42", "id_Long", {}, "42"},
                    TypeCase{"decimal_small_scale", "a * 2", "id_BigDecimal", DecimalSize{10, 2},
                             "TRY_CAST(a * 2 AS DECIMAL(38,2))"},
                    TypeCase{"decimal_scale_capped", "a * 2", "id_BigDecimal", DecimalSize{10, 6},
                             "TRY_CAST(a * 2 AS DECIMAL(38,4))"},
                    TypeCase{"decimal_no_size", "a * 2", "id_BigDecimal", {}, "TRY_CAST(a * 2 AS DECIMAL(38,4))"},
                    TypeCase{"type_word_case_matters", "a * 2", "ID_DOUBLE", {}, "a * 2"},
                    TypeCase{"leading_digit_is_no_column", "main.1a", "id_Long", {}, "TRY_CAST(main.1a AS BIGINT)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MapperExpressions, TranslatesTypesAndReportsInEntryOrder) {
  TalendComponent c = mapper({"row1", "row2"});
  c.mapperSchema = {{"row1.qty", "id_Integer"}, {"qty", "id_Integer"}};
  c.varEntries = {{"twice", "row1.qty * 2"}};
  c.decimalSizes = {{"price", DecimalSize{10, 2}}};
  c.outputEntries = {
      {"job", "jobName + \"-\"", "id_String"},
      {"word", "row1.myjobName", "id_String"},
      {"empty", " ( ) ", "id_Long"},
      {"blank", "", "id_String"},
      {"bad", "row1.x.frobnicate()", "id_String"},
      {"price", "Var.twice", "id_BigDecimal"},
      {"key", "row2.id", "id_Integer"},
      {"job", "\"again\"", "id_String"},
  };
  std::vector<ImportIssue> issues;
  Json out = mapper_expressions(c, c.outputEntries, "orders_daily", issues);
  EXPECT_EQ(out.dump(), Json::parse(R"~({
      "job": "'again'",
      "empty": "TRY_CAST(NULL AS BIGINT)",
      "blank": "NULL",
      "price": "TRY_CAST((TRY_CAST(main.qty AS DECIMAL(38,4))) * (2) AS DECIMAL(38,2))",
      "key": "lookup_1.id"})~").dump());
  ASSERT_EQ(issues.size(), 2u);
  // The name is replaced inside a longer word too.
  EXPECT_EQ(issues[0], ImportIssue(ImportIssue::UntranslatedColumn{"tMap_1", "word", "row1.my\"orders_daily\""}));
  EXPECT_EQ(issues[1], ImportIssue(ImportIssue::UntranslatedColumn{"tMap_1", "bad", "row1.x.frobnicate()"}));

  // The name of the job is a literal: a quote in it is doubled, and one that would end the
  // Java literal leaves the column untranslated rather than producing broken SQL.
  issues.clear();
  c.outputEntries = {{"job", "jobName", "id_String"}};
  EXPECT_EQ(mapper_expressions(c, c.outputEntries, "it's", issues)["job"], "'it''s'");
  EXPECT_FALSE(mapper_expressions(c, c.outputEntries, "say \"x\"", issues).contains("job"));
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0], ImportIssue(ImportIssue::UntranslatedColumn{"tMap_1", "job", "\"say \"x\"\""}));
}

TEST(MapperOutputFilter, TranslatesTheNamedOutputsFilterOrReportsIt) {
  TalendComponent c = mapper({"row1", "row2"});
  c.varEntries = {{"big", "row1.qty > 10"}};
  c.outputFilters = {{"out1", " Var.big && row2.ok "}, {"out2", "row1.x.frobnicate()"}, {"out1", "ignored"}};
  std::vector<ImportIssue> issues;
  EXPECT_EQ(mapper_output_filter(c, "out1", issues), "(main.qty > 10) AND (lookup_1.ok)");
  EXPECT_EQ(mapper_output_filter(c, "none", issues), std::nullopt);
  EXPECT_TRUE(issues.empty());
  EXPECT_EQ(mapper_output_filter(c, "out2", issues), std::nullopt);
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0],
            ImportIssue(ImportIssue::UntranslatedColumn{"tMap_1", "the condition on output out2", "row1.x.frobnicate()"}));
}


// What a reject output cannot be given the job's rows for gets no rows and a finding, never
// every row; a finding of another output is not reported again by the reject.
TEST(MapperOutputRouting, RejectsThatCannotBeToldTakeNoRows) {
  TalendComponent c = mapper({"row1", "row2"});
  c.inputTables[1].innerJoin = true;
  auto routing = [&](MapperOutputTable table, std::vector<ImportIssue>& issues) {
    return mapper_output_routing(c, table, issues);
  };
  c.outputTables = {{"out1", {}}, {"rej", {}, true}};
  c.outputFilters = {{"out1", "row1.x.frobnicate()"}};
  std::vector<ImportIssue> issues;
  EXPECT_EQ(routing(c.outputTables[1], issues).filter, "FALSE");
  EXPECT_EQ(issues, (std::vector<ImportIssue>{ImportIssue::Note{
                        "tMap_1", "the output rej catches the rows no other output takes, but the filter of out1 does "
                                  "not translate, so it receives no rows. Write its filter by hand"}}));

  issues.clear();
  MapperOutputRouting unmatched = routing({"rej", {}, false, true}, issues);
  EXPECT_TRUE(unmatched.innerLookupsAsLeft);
  EXPECT_EQ(unmatched.filter, "FALSE");  // the inner lookup has no key entry
  ASSERT_EQ(issues.size(), 1u);

  issues.clear();
  EXPECT_EQ(routing({"errors", {}, false, false, true}, issues).filter, "FALSE");
  EXPECT_EQ(issues, (std::vector<ImportIssue>{ImportIssue::Note{
                        "tMap_1", "the output errors catches the rows whose expressions fail in the job; here it "
                                  "receives the rows with a value that does not convert, but not those where a method "
                                  "is called on a missing value (which gives NULL here). Check the other outputs for "
                                  "the NULLs of those rows"}}));

  // An ordinary output without a filter takes every row: nothing is left for the reject.
  c.outputFilters.clear();
  issues.clear();
  EXPECT_EQ(routing({"rej", {}, true}, issues).filter, "FALSE");
  EXPECT_TRUE(issues.empty());
}

// A mapper split into a node per output reports an expression that does not translate once,
// by the node of its output.
TEST(MapperOutputRouting, ASplitMapperReportsEachColumnOnce) {
  const std::string data =
      "<nodeData><inputTables name=\"row1\"><mapperTableEntries name=\"a\" type=\"id_String\"/></inputTables>"
      "<outputTables name=\"out1\"><mapperTableEntries name=\"x\" expression=\"row1.a.frobnicate()\" type=\"id_String\"/>"
      "</outputTables><outputTables name=\"out2\"><mapperTableEntries name=\"a\" expression=\"row1.a\" "
      "type=\"id_String\"/></outputTables></nodeData>";
  auto job = import_talend_job(import_test::job_file({import_test::Component{"tMap", "tMap_1", {}, data}}), "Job");
  ASSERT_TRUE(job);
  EXPECT_EQ(job->issues,
            (std::vector<ImportIssue>{ImportIssue::UntranslatedColumn{"tMap_1", "x", "row1.a.frobnicate()"}}));
}

}  // namespace
}  // namespace sorbel
