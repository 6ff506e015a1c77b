// The small SQL text steps the database connectors share, and the byte-size text.

#include <gtest/gtest.h>

#include <limits>
#include <string_view>

#include "engine/base/byte_size.h"
#include "engine/base/sql/text.h"
#include "engine/connectors/databases/sql_helpers.h"
#include "tests/connectors/databases/sql_helpers_test_support.h"

namespace sorbel {
namespace {

// The backslash column holds text without outer quotes, since that helper leaves them to the
// caller; the literal and backtick columns include theirs.
TEST(SqlQuoting, LiteralsAndIdentifiersPerDialect) {
  struct Case {
    std::string in, literal, backslash, backtick;
  };
  const Case cases[] = {
      {"O'Brien", "'O''Brien'", "O''Brien", "`O'Brien`"},
      {"", "''", "", "``"},
      {"plain", "'plain'", "plain", "`plain`"},
      // A trailing backslash must not escape the quote the caller closes with.
      {"dir\\", "'dir\\'", "dir\\\\", "`dir\\`"},
      // Backslashes are doubled first, so "\'" gives two backslashes and two quotes.
      {"a\\'b", "'a\\''b'", "a\\\\''b", "`a\\'b`"},
      {"we`ird", "'we`ird'", "we`ird", "`we``ird`"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quote_sql_literal(c.in), c.literal) << c.in;
    EXPECT_EQ(escape_backslash_sql_literal(c.in), c.backslash) << c.in;
    // The expected text is the quoted literal minus its first and last character, so 'O''Brien'
    // gives O''Brien and the empty literal '' gives nothing.
    EXPECT_EQ(escape_sql_literal(c.in), c.literal.substr(1, c.literal.size() - 2)) << c.in;
    EXPECT_EQ(quote_ident_backtick(c.in), c.backtick) << c.in;
  }
}

TEST(SqlQuoting, MergeAssignmentsSkipKeysExactly) {
  const std::vector<std::string> columns{"id", "name", "Amount", "we`ird"};
  const std::set<std::string> keys{"id", "amount"};  // "amount" differs in case: Amount stays
  EXPECT_EQ(merge_update_assignments_backtick(columns, keys),
            (std::vector<std::string>{"t.`name` = s.`name`", "t.`Amount` = s.`Amount`", "t.`we``ird` = s.`we``ird`"}));
  // Same selection as the backtick form, but the target column carries no t. prefix here.
  EXPECT_EQ(merge_update_assignments_quoted(columns, keys),
            (std::vector<std::string>{"\"name\" = s.\"name\"", "\"Amount\" = s.\"Amount\"", "\"we`ird\" = s.\"we`ird\""}));
  // When every column is a key there is nothing to assign, and the list comes back empty.
  EXPECT_TRUE(merge_update_assignments_quoted(std::vector<std::string>{"id"}, {"id"}).empty());
}

TEST(SqlQuoting, TypeCleanerAndSmallPieces) {
  EXPECT_EQ(clean_sql_type("DECIMAL(18, 2)"), "DECIMAL(18, 2)");
  // The quote, semicolons and dashes are dropped and the ends trimmed, while the parenthesis and
  // words stay. If nothing is left, as in the next check, the type falls back to VARCHAR.
  EXPECT_EQ(clean_sql_type(" VARCHAR'); DROP TABLE x; --"), "VARCHAR) DROP TABLE x");
  EXPECT_EQ(clean_sql_type("'\";"), "VARCHAR");
  EXPECT_EQ(sql_cast_expr("\"a\"", "INTEGER"), "CAST(\"a\" AS INTEGER)");

  const Json row = Json::parse(R"({"s":"","n":42,"b":true,"o":{"k":[1, 2]},"z":null})");
  // Strings come back bare and other values as compact JSON. An empty string is still a value;
  // null, a missing field and a row that is not an object all give nullopt.
  EXPECT_EQ(json_field_text(row, "s"), std::optional<std::string>(""));
  EXPECT_EQ(json_field_text(row, "n"), std::optional<std::string>("42"));
  EXPECT_EQ(json_field_text(row, "b"), std::optional<std::string>("true"));
  EXPECT_EQ(json_field_text(row, "o"), std::optional<std::string>(R"({"k":[1,2]})"));
  EXPECT_EQ(json_field_text(row, "z"), std::nullopt);
  EXPECT_EQ(json_field_text(row, "missing"), std::nullopt);
  EXPECT_EQ(json_field_text(Json::array(), "s"), std::nullopt);

  // Each call moves pos on by one, even when the piece is bad, so a caller can report it and
  // continue. Spaces and a leading plus are accepted; 4294967296 is one past the 32-bit range. The
  // end flag is set only once all six pieces are consumed.
  const std::vector<std::string_view> pieces{" 12 ", "+7", "12.5", "-1", "", "4294967296"};
  std::size_t pos = 0;
  EXPECT_EQ(next_u32_piece(pieces, pos).value, std::optional<std::uint32_t>(12));
  EXPECT_EQ(next_u32_piece(pieces, pos).value, std::optional<std::uint32_t>(7));
  for (int i = 0; i < 4; ++i) {
    U32Piece bad = next_u32_piece(pieces, pos);
    EXPECT_FALSE(bad.end);
    EXPECT_FALSE(bad.value) << i;
  }
  EXPECT_TRUE(next_u32_piece(pieces, pos).end);

  // A string counts when the whole of it reads as a number, including inf and NaN; "12abc" and the
  // empty string do not, nor does a boolean.
  const Json numbers = Json::parse(R"([" 42 ", "1e3", "inf", "NaN", "", "12abc", true, 3.5])");
  const bool expected[] = {true, true, true, true, false, false, false, true};
  for (std::size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(json_is_numeric(&numbers[i]), expected[i]) << i;
  EXPECT_FALSE(json_is_numeric(nullptr));
}

TEST(SqlQuoting, ColumnSetComparisons) {
  const std::vector<ColumnPair> pairs{{"a", "INTEGER"}, {"b", "VARCHAR"}};
  const std::vector<std::string> names{"b", "c"};
  EXPECT_EQ(pair_names_missing_from(pairs, names), (std::vector<ColumnPair>{{"a", "INTEGER"}}));
  EXPECT_EQ(names_missing_from_pairs(names, pairs), (std::vector<std::string>{"c"}));
  // The row whose type is null is left out, and a name or type that is not a string is written as
  // its JSON text.
  std::vector<JsonValue> rows{Json::parse(R"({"name":"id","type":"INTEGER"})"),
                              Json::parse(R"({"name":"x","type":null})"),
                              Json::parse(R"({"name":7,"type":["a"]})")};
  EXPECT_EQ(name_type_pairs(rows), (std::vector<ColumnPair>{{"id", "INTEGER"}, {"7", "[\"a\"]"}}));
}

TEST(ByteSize, UnitsAndRoundingTiesToEven) {
  // The unit is chosen before rounding, so 1048575 stays in KB and shows 1024.0 rather than 1.0
  // MB. TB is the largest unit, which is why 2^50 shows as 1024.0 TB.
  const std::pair<std::uint64_t, std::string_view> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1280, "1.2 KB"},  // exactly 1.25: the tie goes to the even digit
      {1792, "1.8 KB"},  // exactly 1.75: to the even digit, upwards
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {1ull << 50, "1024.0 TB"},
      {std::numeric_limits<std::uint64_t>::max(), "16777216.0 TB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(format_byte_size(bytes), text) << bytes;
}

TEST(RelationColumns, DescribeQuotesTheNameAndNeverFails) {
  testing_support::DatabaseStageRun run;
  // sql() returns the error text, so an empty string means success. The doubled quote creates a
  // table named od"d, and the lookup below passes that raw name.
  ASSERT_EQ(run.sql(R"(CREATE TABLE "od""d" (id INTEGER, amount DECIMAL(18,2), note VARCHAR);)"), "");
  EXPECT_EQ(describe_relation_columns(run.ctx(), run.database(), "od\"d"),
            (std::vector<ColumnPair>{{"id", "INTEGER"}, {"amount", "DECIMAL(18,2)"}, {"note", "VARCHAR"}}));
  // A missing relation gives an empty list here, while describe_columns_sql below reports a
  // failure for one.
  EXPECT_TRUE(describe_relation_columns(run.ctx(), run.database(), "missing").empty());
  auto described = describe_columns_sql(run.ctx(), run.database(), "DESCRIBE SELECT 1 AS one WHERE false");
  ASSERT_TRUE(described) << described.error().display();
  EXPECT_EQ(*described, (std::vector<ColumnPair>{{"one", "INTEGER"}}));
  EXPECT_FALSE(describe_columns_sql(run.ctx(), run.database(), "DESCRIBE nothing_here"));

  // Nothing named sorbel_src is attached (and the postgres extension is missing here): DuckDB's
  // own error comes back.
  auto remote = postgres_source_query(run.ctx(), run.database(), "SELECT 1; ", "SELECT 'x'");
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error().kind(), ErrorKind::Query);
  EXPECT_EQ(delta_config_error("no path").message(), "snk.delta: no path");
  EXPECT_EQ(postgres_cdc_error("no slot").kind(), ErrorKind::Config);
}

TEST(RelationColumns, PositionalRowsLandByColumnName) {
  testing_support::DatabaseStageRun run;
  const std::filesystem::path folder = std::filesystem::path(run.database()).parent_path();
  auto spill = spill_create("positional", std::nullopt, folder);
  ASSERT_TRUE(spill) << spill.error().display();
  const std::vector<std::string> columns{"id", "name"};
  // Values land by position: the surplus "extra" is dropped, and the short row gets null for name.
  // The object is not an array, so its id is not looked up and both columns become null.
  const std::vector<Json> rows{Json::parse(R"([1, "a", "extra"])"), Json::parse("[2]"), Json::parse(R"({"id": 3})")};
  ASSERT_TRUE(push_positional_rows(*spill, columns, rows));
  // An empty batch succeeds and adds no row.
  ASSERT_TRUE(push_positional_rows(*spill, columns, std::vector<Json>{}));
  ASSERT_TRUE(spill_finish_into_table(std::move(*spill), run.ctx().duckdb_bin, run.database(), "landed"));
  // NULLS LAST fixes the place of the row without an id, since the comparison depends on row
  // order.
  EXPECT_EQ(run.rows("SELECT * FROM landed ORDER BY id NULLS LAST"),
            Json::parse(R"([{"id":1,"name":"a"},{"id":2,"name":null},{"id":null,"name":null}])"));
}

}  // namespace
}  // namespace sorbel
