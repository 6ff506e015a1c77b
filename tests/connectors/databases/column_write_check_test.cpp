// The one write check of the sinks that cast rows into a table's columns: a value that does not
// come back unchanged from its column's type fails, naming the column, the first such row, the
// value and what the column would have made of it.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <fmt/format.h>

#include "engine/connectors/databases/sql_helpers.h"
#include "engine/readers/column_writes.h"
#include "tests/connectors/databases/sql_helpers_test_support.h"

namespace sorbel {
namespace {

struct WriteCheckCase {
  const char* values;  // the rows of column v, as a VALUES list body
  const char* type;    // the type of v in the relation
  const char* target;  // the column's type in the table
  // The fault expected: none when every value passes.
  std::optional<std::uint64_t> row;
  const char* example = "";
  std::optional<std::string> stored = std::nullopt;
};

const std::vector<WriteCheckCase>& write_check_cases() {
  static const std::vector<WriteCheckCase> cases = {
      // Narrower decimals round; the second row is the first to change.
      {"(1.2), (1.25), (1.35)", "DECIMAL(10,2)", "DECIMAL(2,1)", 2, "1.25", "1.3"},
      {"(0.04)", "DECIMAL(10,2)", "DECIMAL(2,1)", 1, "0.04", "0.0"},
      {"(1.2345)", "DECIMAL(10,4)", "DECIMAL(10,2)", 1, "1.2345", "1.23"},
      {"(1.23), (-4.5)", "DECIMAL(10,4)", "DECIMAL(10,2)", std::nullopt},
      {"(12345678901234567.89)", "DECIMAL(38,2)", "DECIMAL(38,10)", std::nullopt},
      // A double into an integer column, and the digits a double cannot hold.
      {"(2.0), (2.7)", "DOUBLE", "INTEGER", 2, "2.7", "3"},
      {"(12345678901234567.89)", "DECIMAL(38,2)", "DOUBLE", 1, "12345678901234567.89", "1.2345678901234568e+16"},
      {"(9007199254740993)", "BIGINT", "DOUBLE", 1, "9007199254740993", "9007199254740992.0"},
      {"(170141183460469231731687303715884105727)", "HUGEINT", "BIGINT", 1,
       "170141183460469231731687303715884105727", std::nullopt},
      {"(18446744073709551615)", "UBIGINT", "BIGINT", 1, "18446744073709551615", std::nullopt},
      {"(18446744073709551615)", "UBIGINT", "DECIMAL(38,0)", std::nullopt},
      {"('NaN'), ('1.5')", "DOUBLE", "DECIMAL(10,2)", 1, "nan", std::nullopt},
      {"('NaN'), ('-Infinity')", "DOUBLE", "FLOAT", std::nullopt},
      {"(0.1)", "DOUBLE", "FLOAT", 1, "0.1", "0.10000000149011612"},
      // Widening, and temporal values the column keeps or cuts.
      {"(1), (NULL), (-7)", "INTEGER", "BIGINT", std::nullopt},
      {"('2026-01-02 03:04:05.123456')", "TIMESTAMP", "DATE", 1, "2026-01-02 03:04:05.123456", "2026-01-02"},
      {"('2026-01-02 03:04:05.123456789')", "TIMESTAMP_NS", "TIMESTAMP", 1, "2026-01-02 03:04:05.123456789",
       "2026-01-02 03:04:05.123456"},
      {"('2026-01-02')", "DATE", "TIMESTAMP", std::nullopt},
      {"(2)", "INTEGER", "BOOLEAN", 1, "2", "true"},
      // Text reads as its own digits: a digit past the scale is a change, a zero is not.
      {"('1.25'), ('1.5')", "VARCHAR", "DECIMAL(10,1)", 1, "1.25", "1.3"},
      {"('1.50'), ('007'), (' 3 ')", "VARCHAR", "DECIMAL(10,1)", std::nullopt},
      {"('2'), ('2.7')", "VARCHAR", "INTEGER", 2, "2.7", "3"},
      {"('1.5e1'), ('1.25e0')", "VARCHAR", "DECIMAL(10,1)", 2, "1.25e0", "1.3"},
      {"('x2')", "VARCHAR", "BIGINT", 1, "x2", std::nullopt},
      // A float keeps a text's number only up to its digits.
      {"('0.5'), ('12345678901234567.89')", "VARCHAR", "DOUBLE", 2, "12345678901234567.89", "1.2345678901234568e+16"},
      {"('16777217')", "VARCHAR", "FLOAT", 1, "16777217", "16777216.0"},
      {"('0.1'), ('1e300'), ('100'), ('2.50'), ('-0.30000000000000004'), ('NaN')", "VARCHAR", "DOUBLE", std::nullopt},
      // Text holds every value.
      {"(12345678901234567.89)", "DECIMAL(38,2)", "VARCHAR", std::nullopt},
  };
  return cases;
}

// The relation "rows_{i}" of each case i (column v of the case's type), and with `targets` the
// empty table "target_{i}" (column v of the case's target type), made in one go.
std::string write_check_tables(bool targets) {
  std::string made;
  const auto& cases = write_check_cases();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    made += fmt::format("CREATE TABLE rows_{} AS SELECT CAST(x AS {}) AS v FROM (VALUES {}) t(x);", i, cases[i].type,
                        cases[i].values);
    if (targets) made += fmt::format("CREATE TABLE target_{} (v {});", i, cases[i].target);
  }
  return made;
}

// The cases are independent relations of one run database.
TEST(ColumnWriteCheck, AValueTheColumnWouldChangeFailsNamingItsFirstRow) {
  DatabaseStageRun run;
  ASSERT_EQ(run.sql(write_check_tables(false)), "");
  const auto& cases = write_check_cases();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const WriteCheckCase& c = cases[i];
    SCOPED_TRACE(fmt::format("{} {} -> {}", c.values, c.type, c.target));
    const ColumnWriteCheck checks[] = {{"v", c.target, false, {}}};
    auto fault = check_column_writes(run.ctx(), run.database(), fmt::format("rows_{}", i), checks);
    ASSERT_TRUE(fault) << fault.error().display();
    if (!c.row) {
      EXPECT_FALSE(fault->has_value()) << (*fault)->example;
      continue;
    }
    ASSERT_TRUE(fault->has_value());
    EXPECT_FALSE((*fault)->nulls);
    EXPECT_EQ((*fault)->row, *c.row);
    EXPECT_EQ((*fault)->example, c.example);
    EXPECT_EQ((*fault)->stored, c.stored);
  }
}

// The same rule as SQL in a stage's session, where the table's types are known only as it runs
// (column_write_check_sql): the same verdict on every case and the same text, prefixed by the
// sink; a value the cast refuses fails with DuckDB's conversion error, and the table is unchanged.
TEST(ColumnWriteCheck, TheStageSqlFormKeepsTheSameRule) {
  DatabaseStageRun run;
  ASSERT_EQ(run.sql(write_check_tables(true)), "");
  const auto& cases = write_check_cases();
  std::string counts;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const WriteCheckCase& c = cases[i];
    SCOPED_TRACE(fmt::format("{} {} -> {}", c.values, c.type, c.target));
    const std::string rows = fmt::format("rows_{}", i), target = fmt::format("target_{}", i);
    counts += fmt::format("{}SELECT {} AS c, count(*) AS n FROM {}", counts.empty() ? "" : " UNION ALL ", i, target);
    const std::string error = run.sql(column_write_check_sql(ColumnWriteCheckSql{rows, target, "t", "snk.test"}));
    if (!c.row) {
      EXPECT_EQ(error, "");
      continue;
    }
    ASSERT_NE(error, "");
    if (!c.stored) continue;  // DuckDB's conversion error
    auto fault = check_column_writes(run.ctx(), run.database(), rows, std::vector<ColumnWriteCheck>{{"v", c.target, false, {}}});
    ASSERT_TRUE(fault && fault->has_value());
    const std::string text = column_write_fault_text(ColumnWriteCheck{"v", c.target, false, {}}, **fault,
                                                     fmt::format("t's column of type {}", c.target));
    EXPECT_NE(error.find("snk.test: " + text), std::string::npos) << error << "\n" << text;
  }
  // No case wrote a row into its table.
  const Json written = run.rows(counts + " ORDER BY c");
  ASSERT_TRUE(written.is_array()) << written.dump();
  ASSERT_EQ(written.size(), cases.size()) << written.dump();
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(written[i], Json::parse(fmt::format(R"({{"c":{},"n":0}})", i))) << cases[i].values << " -> " << cases[i].target;
}

// By position into the table's own names, a delete flag left out, only the rows written checked
// and counted in the relation's order, by name for a merge's columns.
TEST(ColumnWriteCheck, TheStageSqlFormChecksTheColumnsAndRowsWritten) {
  DatabaseStageRun run;
  ASSERT_EQ(run.sql("CREATE TABLE rows AS SELECT * FROM (VALUES (1, 2.5, 'keep', 'upsert'), (2, 3.25, 'x', 'delete'), "
                    "(3, 4.25, 'y', 'upsert'), (4, 5.0, 'z', 'upsert')) t(id, amt, note, op); "
                    "CREATE TABLE target (key INTEGER, amount DECIMAL(4,1), label VARCHAR);"),
            "");
  ColumnWriteCheckSql check{"rows", "target", "t", "snk.test", {}, {"op"}, "\"op\" IS DISTINCT FROM 'delete'"};
  EXPECT_NE(run.sql(column_write_check_sql(check)).find(
                "snk.test: column amt holds '4.25' in row 3, which t's column of type DECIMAL(4,1) would store as '4.3' (1 "
                "value of the column would change); round or cast it upstream to write it"),
            std::string::npos);
  // By name into a table of other order: amt is not written, and id fits the SMALLINT.
  ASSERT_EQ(run.sql("CREATE TABLE named (extra DOUBLE, note VARCHAR, id SMALLINT);"), "");
  check.target = "named";
  check.columns = {"note", "id"};
  EXPECT_EQ(run.sql(column_write_check_sql(check)), "");
  // Columns named as the check's own relations hold no surprise.
  ASSERT_EQ(run.sql("CREATE TABLE odd AS SELECT 2.5 AS w, 1.25 AS d, 3 AS r; CREATE TABLE odd_target (w DOUBLE, d "
                    "DECIMAL(3,1), r INTEGER);"),
            "");
  EXPECT_NE(run.sql(column_write_check_sql(ColumnWriteCheckSql{"odd", "odd_target", "odd_target", "snk.test"}))
                .find("column d holds '1.25' in row 1"),
            std::string::npos);
  ASSERT_EQ(run.sql("CREATE TABLE note AS SELECT 'x' AS note, 1 AS id; CREATE TABLE narrow (id TINYINT, note INTEGER);"), "");
  EXPECT_NE(run.sql(column_write_check_sql(ColumnWriteCheckSql{"note", "narrow", "narrow", "snk.test", {"id", "note"}}))
                .find("Could not convert string 'x' to INT32"),
            std::string::npos);
}

TEST(ColumnWriteCheck, TheFirstFailingColumnInOrderAndItsText) {
  DatabaseStageRun run;
  ASSERT_EQ(run.sql("CREATE TABLE rows AS SELECT * FROM (VALUES (1, NULL, 2.5), (2, 'b', 3.25), (NULL, 'c', 4.125)) "
                    "t(id, name, amt);"),
            "");
  // amt changes in two rows, but name comes first and is required.
  const ColumnWriteCheck checks[] = {{"gone", "INTEGER", true, {}},
                                     {"id", "BIGINT", false, {}},
                                     {"name", "VARCHAR", true, {}},
                                     {"amt", "DECIMAL(4,1)", false, "amount"}};
  auto fault = check_column_writes(run.ctx(), run.database(), "rows", checks);
  ASSERT_TRUE(fault) << fault.error().display();
  ASSERT_TRUE(fault->has_value());
  EXPECT_EQ((*fault)->index, 2u);
  EXPECT_EQ(column_write_nulls_text(checks[2], **fault, "the table"),
            "column name is not nullable in the table, but 1 row holds NULL (the first is row 1)");

  auto amounts = check_column_writes(run.ctx(), run.database(), "rows", std::span(checks).subspan(3));
  ASSERT_TRUE(amounts && amounts->has_value());
  EXPECT_EQ(column_write_fault_text(checks[3], **amounts, "Delta decimal(4,1)"),
            "column amount holds '3.250' in row 2, which Delta decimal(4,1) would store as '3.3' (2 values of the column "
            "would change); round or cast it upstream to write it");

  const ColumnWriteCheck text_into_int[] = {{"name", "INTEGER", false, {}}};
  auto text = check_column_writes(run.ctx(), run.database(), "rows", text_into_int);
  ASSERT_TRUE(text && text->has_value());
  EXPECT_EQ(column_write_fault_text(text_into_int[0], **text, "Iceberg \"int\""),
            "column name holds 'b' in row 2, which cannot be written as Iceberg \"int\" (2 values of the column do not "
            "fit)");
}

}  // namespace
}  // namespace sorbel
