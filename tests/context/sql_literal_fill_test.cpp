// Values filled into a node's SQL stay where their placeholder stands: inside a literal, an
// identifier or a comment they cannot end it, whatever quotes or line breaks they hold.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/context/placeholders/sql_literal_fill.h"

namespace sorbel {
namespace {

struct FillCase {
  const char* name;
  const char* sql;
  const char* value;
  SqlQuoting quoting;
  const char* filled;
};

class SqlPlaceholders : public testing::TestWithParam<FillCase> {};

TEST_P(SqlPlaceholders, KeepTheValueWhereItStands) {
  const FillCase& c = GetParam();
  auto fill = [&](std::string_view name, std::string_view) -> std::optional<std::string> {
    if (name == "v") return std::string(c.value);
    return std::nullopt;
  };
  EXPECT_EQ(rewrite_sql_placeholders(c.sql, PlaceholderForm::Any, fill, c.quoting), c.filled);
}

constexpr SqlQuoting kStd = SqlQuoting::Standard;
constexpr SqlQuoting kBs = SqlQuoting::Backslash;

INSTANTIATE_TEST_SUITE_P(
    Cases, SqlPlaceholders,
    testing::Values(
        FillCase{"apostrophe", "city = '${v}'", "O'Brien", kStd, "city = 'O''Brien'"},
        FillCase{"injection", "city = '${ITER_ITEM_X}' AND '${v}' = x", "x' OR '1'='1", kStd,
                 "city = '${ITER_ITEM_X}' AND 'x'' OR ''1''=''1' = x"},
        FillCase{"inside_longer_literal", "'it''s ${v} here' || ${v}", "a'b", kStd, "'it''s a''b here' || a'b"},
        FillCase{"after_closed_literal", "'a' || ${v}", "1 + 1", kStd, "'a' || 1 + 1"},
        FillCase{"identifier", "SELECT \"${v}\" FROM t", "a\"b", kStd, "SELECT \"a\"\"b\" FROM t"},
        FillCase{"escape_string", "E'${v}'", "\\' OR 1=1", kStd, "E'\\\\'' OR 1=1'"},
        FillCase{"name_ending_in_e_is_no_escape_string", "code = type'${v}'", "\\", kStd, "code = type'\\'"},
        FillCase{"backslash_dialect", "name = '${v}'", "x\\' OR 1=1 -- ", kBs, "name = 'x\\\\'' OR 1=1 -- '"},
        FillCase{"backslash_in_literal_before", "'a\\'${v}'", "b'", kBs, "'a\\'b'''"},
        FillCase{"line_comment", "SELECT 1 -- note ${v}\nFROM t", "x\nDROP TABLE t", kStd,
                 "SELECT 1 -- note x DROP TABLE t\nFROM t"},
        FillCase{"block_comment", "/* ${v} */ SELECT 1", "*/ DROP TABLE t; /*", kStd,
                 "/* * / DROP TABLE t; / * */ SELECT 1"},
        FillCase{"value_not_read_again", "'${v}'", "${v}'", kStd, "'${v}'''"},
        FillCase{"not_sql", "'${v}'", "O'Brien", SqlQuoting::None, "'O'Brien'"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SqlProperties, OnlyTheSqlOfSqlComponents) {
  EXPECT_EQ(sql_property_quoting("code.sql", "sql"), SqlQuoting::Standard);
  EXPECT_EQ(sql_property_quoting("xf.map", "expressions"), SqlQuoting::Standard);
  EXPECT_EQ(sql_property_quoting("src.mysql", "sql"), SqlQuoting::Backslash);
  EXPECT_EQ(sql_property_quoting("xf.log", "message"), SqlQuoting::None);
  EXPECT_EQ(sql_property_quoting("xf.jq", "filter"), SqlQuoting::None);

  Json props = Json::parse(R"({"expressions": {"c": "'${v}'"}, "filter": "name = '${v}'", "mode": "'${v}'"})");
  rewrite_node_placeholders(props, "xf.map", PlaceholderForm::Any,
                            [](std::string_view, std::string_view, const std::string*) {
                              return std::optional<std::string>("O'Brien");
                            });
  EXPECT_EQ(props.dump(), R"({"expressions":{"c":"'O''Brien'"},"filter":"name = 'O''Brien'","mode":"'O'Brien'"})");
}

}  // namespace
}  // namespace sorbel
