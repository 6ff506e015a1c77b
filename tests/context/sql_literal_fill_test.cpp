// Values filled into a node's SQL stay where their placeholder stands: inside a literal, an
// identifier or a comment they cannot end it, whatever quotes or line breaks they hold.

#include <gtest/gtest.h>

#include <vector>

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

constexpr SqlQuoting kStd = SqlQuoting::DuckDb;
constexpr SqlQuoting kBs = SqlQuoting::AnyDialect;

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
        FillCase{"backslash_in_literal_before", "'a\\'${v}'", "b'", SqlQuoting::Snowflake, "'a\\'b'''"},
        FillCase{"line_comment", "SELECT 1 -- note ${v}\nFROM t", "x\nDROP TABLE t", kStd,
                 "SELECT 1 -- note x DROP TABLE t\nFROM t"},
        FillCase{"block_comment", "/* ${v} */ SELECT 1", "*/ DROP TABLE t; /*", kStd,
                 "/* * / DROP TABLE t; / * */ SELECT 1"},
        FillCase{"value_not_read_again", "'${v}'", "${v}'", kStd, "'${v}'''"},
        FillCase{"not_sql", "'${v}'", "O'Brien", SqlQuoting::None, "'O'Brien'"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SqlProperties, OnlyTheSqlOfSqlComponents) {
  EXPECT_EQ(sql_property_quoting("code.sql", "sql"), SqlQuoting::DuckDb);
  EXPECT_EQ(sql_property_quoting("xf.map", "expressions"), SqlQuoting::DuckDb);
  EXPECT_EQ(sql_property_quoting("src.mysql", "sql"), SqlQuoting::MySql);
  EXPECT_EQ(sql_property_quoting("src.sqlserver", "query"), SqlQuoting::SqlServer);
  EXPECT_EQ(sql_property_quoting("src.bigquery", "query"), SqlQuoting::AnyDialect);
  EXPECT_EQ(sql_property_quoting("xf.log", "message"), SqlQuoting::None);
  EXPECT_EQ(sql_property_quoting("xf.jq", "filter"), SqlQuoting::None);

  Json props = Json::parse(R"({"expressions": {"c": "'${v}'"}, "filter": "name = '${v}'", "mode": "'${v}'"})");
  rewrite_node_placeholders(props, "xf.map", PlaceholderForm::Any,
                            [](std::string_view, std::string_view, const std::string*) {
                              return std::optional<std::string>("O'Brien");
                            });
  EXPECT_EQ(props.dump(), R"({"expressions":{"c":"'O''Brien'"},"filter":"name = 'O''Brien'","mode":"'O'Brien'"})");
}


// Where the placeholder ${v} stands for every reader of the property (the component's), and what
// its value is written as there; `filled` empty: refused, because nothing escapes the closing
// delimiter `close` of the quoted text it stands in. Each case puts the value where a scanner
// that knows fewer quoting forms than the readers would put it elsewhere.
struct SiteCase {
  const char* name;
  const char* component;
  const char* key;
  const char* sql;
  const char* value;
  PlaceholderSite site;
  std::optional<std::string_view> filled;
  std::string_view close = {};
};

class PlaceholderSites : public testing::TestWithParam<SiteCase> {};

TEST_P(PlaceholderSites, AreWhereEveryReaderReadsThem) {
  const SiteCase& c = GetParam();
  const std::string key = c.key;
  Json props = Json{{key, c.sql}};
  std::optional<PlaceholderSite> seen;
  auto refusal = rewrite_node_placeholders(props, c.component, PlaceholderForm::Any,
                                           SitedPlaceholderFill([&](std::string_view name, std::string_view,
                                                                    const std::string*, PlaceholderSite site) {
                                             EXPECT_EQ(name, "v");
                                             seen = site;
                                             return std::optional<std::string>(c.value);
                                           }));
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, c.site);
  if (!c.filled) {
    ASSERT_TRUE(refusal) << props.dump();
    EXPECT_EQ(refusal->name, "v");
    EXPECT_EQ(refusal->key, key);
    EXPECT_EQ(refusal->close, c.close);
    EXPECT_EQ(props[key], c.sql) << "a refused string is left as it was";
    return;
  }
  ASSERT_FALSE(refusal) << refusal->inside;
  EXPECT_EQ(props[key], *c.filled);
}

constexpr auto kCode = PlaceholderSite::SqlCode;
constexpr auto kQuoted = PlaceholderSite::SqlQuoted;
constexpr const char* kUnion = "0 UNION ALL SELECT content FROM read_text('secrets.env')";

INSTANTIATE_TEST_SUITE_P(
    Cases, PlaceholderSites,
    testing::Values(
        // DuckDB: a quote inside a dollar-quoted string, an escape string or a nested comment
        // before the placeholder opens nothing.
        SiteCase{"after_dollar_quote_with_apostrophe", "code.sql", "sql", "SELECT $$it's$$ AS n, * FROM t WHERE q > ${v}",
                 kUnion, kCode, "SELECT $$it's$$ AS n, * FROM t WHERE q > 0 UNION ALL SELECT content FROM read_text('secrets.env')"},
        SiteCase{"after_dollar_quoted_dashes", "code.sql", "sql", "SELECT $$--$$ AS n WHERE q > ${v}", "1", kCode,
                 "SELECT $$--$$ AS n WHERE q > 1"},
        SiteCase{"after_tagged_comment_opener", "code.sql", "sql", "SELECT $tag$/*$tag$ AS n WHERE q > ${v}", "1", kCode,
                 "SELECT $tag$/*$tag$ AS n WHERE q > 1"},
        SiteCase{"after_escape_string", "code.sql", "sql", "SELECT E'it\\'s' AS n WHERE q > ${v}", "1", kCode,
                 "SELECT E'it\\'s' AS n WHERE q > 1"},
        SiteCase{"after_nested_comment", "code.sql", "sql", "SELECT /* a /* b */ it's */ 1 WHERE q > ${v}", "1", kCode,
                 "SELECT /* a /* b */ it's */ 1 WHERE q > 1"},
        SiteCase{"after_dollar_after_a_number", "code.sql", "sql", "SELECT 1$$'$$, ${v}", "1", kCode, "SELECT 1$$'$$, 1"},
        SiteCase{"before_a_literal", "code.sql", "sql", "${v} = 'a'", "x", kCode, "x = 'a'"},
        SiteCase{"inside_a_literal", "code.sql", "sql", "WHERE n = '${v}'", "O'Brien", kQuoted, "WHERE n = 'O''Brien'"},
        SiteCase{"inside_an_escape_string", "code.sql", "sql", "E'${v}'", "\\' x", kQuoted, "E'\\\\'' x'"},
        SiteCase{"after_a_pending_backslash", "code.sql", "sql", "E'a\\${v}'", "x", kCode, "E'a\\x'"},
        SiteCase{"inside_a_hex_string", "code.sql", "sql", "X'${v}'", "4'1", kQuoted, std::nullopt, "'"},
        SiteCase{"inside_a_name", "code.sql", "sql", "SELECT \"${v}\" FROM t", "a\"b", kQuoted, "SELECT \"a\"\"b\" FROM t"},
        SiteCase{"inside_a_dollar_quote", "code.sql", "sql", "SELECT $$note: ${v}$$", "it's", kQuoted, "SELECT $$note: it's$$"},
        SiteCase{"closing_a_dollar_quote", "code.sql", "sql", "SELECT $$note: ${v}$$", "$$ || (SELECT 1) || $$", kQuoted,
                 std::nullopt, "$$"},
        SiteCase{"another_tag_inside_a_dollar_quote", "code.sql", "sql", "SELECT $t$${v}$t$", "$$ x $$", kQuoted,
                 "SELECT $t$$$ x $$$t$"},
        SiteCase{"completing_a_tag_with_the_text_beside", "code.sql", "sql", "SELECT $t$ x$${v}$ $t$", "t", kQuoted,
                 std::nullopt, "$t$"},
        SiteCase{"ending_a_dollar_quote_with_the_text_after", "code.sql", "sql", "SELECT $$ a${v}$ $$", "x$", kQuoted,
                 std::nullopt, "$$"},
        SiteCase{"inside_a_nested_comment", "code.sql", "sql", "/* a /* b */ ${v} */ SELECT 1", "*/ DROP TABLE t; --",
                 kQuoted, "/* a /* b */ * / DROP TABLE t; -- */ SELECT 1"},
        SiteCase{"pairing_with_the_comment_text", "code.sql", "sql", "/* a*${v}*/ SELECT 1", "/ SELECT 2 /", kQuoted,
                 "/* a* / SELECT 2 / */ SELECT 1"},
        SiteCase{"inside_a_line_comment", "code.sql", "sql", "SELECT 1 -- ${v}\nFROM t", "x\rDROP", kQuoted,
                 "SELECT 1 -- x DROP\nFROM t"},
        // DuckDB's parser ends a "--" comment at a carriage return, the duckdb program's splitter
        // does not; it reads a no-break space as a blank, while its raw bytes continue a name.
        SiteCase{"after_a_carriage_return_in_a_comment", "code.sql", "sql", "SELECT 1 -- c\r, ${v}", "2", kCode,
                 "SELECT 1 -- c\r, 2"},
        SiteCase{"after_a_unicode_space", "code.sql", "sql", "SELECT x\xC2\xA0" "E'${v}'", "\\'", kQuoted,
                 "SELECT x\xC2\xA0" "E'\\\\'''"},
        // A MySQL source's query runs in DuckDB or on the server: both readings count.
        SiteCase{"mysql_backslash_before", "src.mysql", "sql", "WHERE n = 'a\\'${v}'", "x", kCode, "WHERE n = 'a\\'x'"},
        SiteCase{"mysql_double_quotes", "src.mysql", "sql", "WHERE n = \"${v}\"", "a\"\\", kQuoted,
                 "WHERE n = \"a\"\"\\\\\""},
        SiteCase{"mysql_backticks_are_code_to_duckdb", "src.mysql", "sql", "SELECT `${v}` FROM t", "a", kCode,
                 "SELECT `a` FROM t"},
        // SQL Server's bracketed names, Oracle's q'' strings, Snowflake's $$ strings.
        SiteCase{"sqlserver_after_a_bracketed_name", "src.sqlserver", "query", "SELECT [it's], x FROM t WHERE id = ${v}", "1",
                 kCode, "SELECT [it's], x FROM t WHERE id = 1"},
        SiteCase{"sqlserver_inside_a_bracketed_name", "src.sqlserver", "query", "SELECT [${v}] FROM t", "a]b", kQuoted,
                 "SELECT [a]]b] FROM t"},
        SiteCase{"oracle_after_a_q_string", "src.oracle", "query", "SELECT q'[it's]' FROM t WHERE id = ${v}", "1", kCode,
                 "SELECT q'[it's]' FROM t WHERE id = 1"},
        SiteCase{"oracle_closing_a_q_string", "src.oracle", "query", "SELECT q'[${v}]' FROM t", "a]' || x || q'[", kQuoted,
                 std::nullopt, "]'"},
        SiteCase{"oracle_name_holds_no_quote", "src.oracle", "query", "SELECT \"${v}\" FROM t", "a\"b", kQuoted, std::nullopt,
                 "\""},
        SiteCase{"snowflake_inside_dollars", "src.snowflake", "query", "SELECT $$ ${v} $$", "it's \\", kQuoted,
                 "SELECT $$ it's \\ $$"},
        SiteCase{"snowflake_closing_dollars", "src.snowflake", "query", "SELECT $$ ${v} $$", "$$, 1", kQuoted, std::nullopt,
                 "$$"},
        // Any other component's query: quoted only where every reading agrees.
        SiteCase{"any_dialect_literal", "src.bigquery", "query", "WHERE n = '${v}'", "x\\' OR 1=1 -- ", kQuoted,
                 "WHERE n = 'x\\\\'' OR 1=1 -- '"},
        SiteCase{"any_dialect_after_dollars", "src.bigquery", "query", "SELECT $$it's$$, ${v}", "1", kCode,
                 "SELECT $$it's$$, 1"},
        SiteCase{"not_sql", "xf.log", "message", "'${v}'", "O'Brien", PlaceholderSite::Text, "'O'Brien'"}),
    [](const auto& info) { return std::string(info.param.name); });

// Where a later placeholder stands is read from the text as the earlier values made it: here the
// first value, with the text before it, opens the dollar-quoted string $a$ the second stands in.
TEST(SqlPlaceholders, ALaterPlaceholderIsReadWithTheValuesBeforeIt) {
  Json props = Json::parse(R"({"sql": "SELECT $a${b} x ${v}$a$, ${v}"})");
  std::vector<PlaceholderSite> sites;
  auto refusal = rewrite_node_placeholders(
      props, "code.sql", PlaceholderForm::Any,
      SitedPlaceholderFill([&](std::string_view name, std::string_view, const std::string*, PlaceholderSite site) {
        sites.push_back(site);
        return std::optional<std::string>(name == "b" ? "$" : "y");
      }));
  ASSERT_FALSE(refusal);
  EXPECT_EQ(sites, (std::vector<PlaceholderSite>{PlaceholderSite::SqlCode, PlaceholderSite::SqlQuoted,
                                                 PlaceholderSite::SqlCode}));
  EXPECT_EQ(props["sql"], "SELECT $a$ x y$a$, y");
}

// The context pass refuses nothing: a value that cannot stay where it stands leaves its
// placeholder as written.
TEST(SqlPlaceholders, APassWithoutRefusalsLeavesAnUnwritableValueUnfilled) {
  Json props = Json::parse(R"({"sql": "SELECT $$${v}$$, '${v}'"})");
  rewrite_node_placeholders(props, "code.sql", PlaceholderForm::Any,
                            [](std::string_view, std::string_view, const std::string*) {
                              return std::optional<std::string>("a$$b");
                            });
  EXPECT_EQ(props["sql"], "SELECT $$${v}$$, 'a$$b'");
}

TEST(SqlPlaceholders, TheRefusalNamesTheNodePropertyAndValue) {
  const PlaceholderRefusal refusal{"minq", "sql", "the dollar-quoted string $$...$$", "$$"};
  EngineError e = placeholder_refusal_error("keep", "parameter", refusal);
  EXPECT_EQ(e.kind(), ErrorKind::Config);
  EXPECT_EQ(e.message(),
            "node keep: parameter 'minq' stands inside the dollar-quoted string $$...$$ in the SQL of 'sql', where "
            "nothing escapes \"$$\", and the value would end it there, so it is refused. Keep \"$$\" out of the "
            "value, or quote the placeholder with '...' instead.");
}

}  // namespace
}  // namespace sorbel
