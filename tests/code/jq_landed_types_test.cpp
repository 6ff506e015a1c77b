// The types of the table the jq step lands: every column as the JSON reader types it from all
// of its values, whether the step declares them or DuckDB samples them, by a table of programs
// and inputs; and DECIMAL values, which no JSON number carries exactly, kept or refused.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "engine/code/jq/landed_types.h"
#include "tests/code/code_test_support.h"

namespace sorbel {
namespace {

// Runs the jq step over small tables and compares the column types of the landed table with the
// expected ones, then does the same for DECIMAL columns, whose digits must survive as well. The
// last part takes JsonRowTypes alone: it is fed rows as JSON text, and the types it claims are
// compared with what DuckDB's reader finds when it samples the same rows from a file. Where it
// claims nothing, the test just checks that it says so.
struct LandedTypesCase {
  const char* name;
  std::string upstream;  // SELECT giving the upstream rows (columns id and doc, and maybe more)
  std::string filter;
  std::string types;     // the landed columns and types, "name TYPE, ..."
};

class JqLandedTypes : public testing_support::RunDatabase,
                      public testing::WithParamInterface<LandedTypesCase> {};

// Builds src from the case, runs the filter over doc into a new column jq, and joins the names and
// types of out into one string, so a wrong type, a missing column and a changed order all show in
// a single comparison.
TEST_P(JqLandedTypes, AreTheTypesTheValuesGive) {
  const LandedTypesCase& c = GetParam();
  sql("CREATE TABLE src AS " + c.upstream);
  Json s = Json::object();
  s["node_id"] = "out";
  s["upstream"] = "src";
  s["column"] = "doc";
  s["filter"] = c.filter;
  s["output_column"] = "jq";
  // A row on which the filter fails lands as null here, so the case is judged by the types and not
  // ended by one bad row.
  s["on_error"] = "null";
  auto r = call("run_jq_transform", s);
  ASSERT_TRUE(r) << r.error().display();
  std::string types;
  // Each row comes back as JSON text, so the name and type pair has to be parsed out of its member
  // t.
  for (const std::string& row : rows("SELECT column_name || ' ' || column_type AS t FROM (DESCRIBE out)")) {
    if (!types.empty()) types += ", ";
    types += Json::parse(row)["t"].get<std::string>();
  }
  EXPECT_EQ(types, c.types);
}

// Builds the upstream query with ids counted from 1: {"1", nullptr} becomes VALUES (1, '1'), (2,
// NULL). A nullptr is an SQL NULL, while "null" is text holding JSON's null. The texts go between
// single quotes as they are, so they must not contain one.
std::string docs(std::initializer_list<const char*> texts) {
  std::string values;
  int id = 0;
  for (const char* t : texts) {
    if (!values.empty()) values += ", ";
    values += t == nullptr ? fmt::format("({}, NULL)", ++id) : fmt::format("({}, '{}')", ++id, t);
  }
  return "SELECT * FROM (VALUES " + values + ") t(id, doc)";
}

// Several results are easy to take for mistakes. A negative number among positive ones gives
// HUGEINT, while positive ones alone give BIGINT. Text that looks like a date, timestamp or UUID
// becomes that type, but text that looks like a number stays VARCHAR. A clash of types gives
// VARCHAR for the column itself and JSON for a member inside a struct. A column of nulls lands as
// VARCHAR even if it was INTEGER upstream, as n shows in upstream_types.
INSTANTIATE_TEST_SUITE_P(
    Programs, JqLandedTypes,
    testing::Values(
        LandedTypesCase{"ints", docs({"1", "2", "-3"}), ".", "id BIGINT, doc VARCHAR, jq HUGEINT"},
        LandedTypesCase{"doubles", docs({"1.5", "2.25"}), ".", "id BIGINT, doc VARCHAR, jq DOUBLE"},
        LandedTypesCase{"mixed_int_double", docs({"1", "2.5", "3"}), ".", "id BIGINT, doc VARCHAR, jq DOUBLE"},
        LandedTypesCase{"computed_double", docs({"1", "2"}), ". / 3", "id BIGINT, doc VARCHAR, jq DOUBLE"},
        LandedTypesCase{"strings", docs({"hello", "x12", "\"y\""}), ".", "id BIGINT, doc VARCHAR, jq VARCHAR"},
        LandedTypesCase{"strings_that_all_read_as_numbers", docs({"\"12\"", "\"13\""}), ".", "id BIGINT, doc VARCHAR, jq VARCHAR"},
        LandedTypesCase{"nulls", docs({nullptr, "null"}), ".", "id BIGINT, doc VARCHAR, jq VARCHAR"},
        LandedTypesCase{"null_program", docs({"1", "2"}), "null", "id BIGINT, doc VARCHAR, jq VARCHAR"},
        LandedTypesCase{"objects", docs({R"({"a":1,"b":"x1"})", R"({"b":"x2","a":2.5})"}), ".", "id BIGINT, doc VARCHAR, jq STRUCT(a DOUBLE, b VARCHAR)"},
        LandedTypesCase{"objects_with_other_keys", docs({R"({"a":1})", R"({"b":"x2"})"}), ".", "id BIGINT, doc VARCHAR, jq STRUCT(a BIGINT, b VARCHAR)"},
        LandedTypesCase{"nested_objects_arrays", docs({R"({"a":{"b":[1,2]},"c":[{"d":true}]})", R"({"a":{"b":[]},"c":[]})"}), ".", "id BIGINT, doc VARCHAR, jq STRUCT(a STRUCT(b BIGINT[]), c STRUCT(d BOOLEAN)[])"},
        LandedTypesCase{"empty_arrays_only", docs({"[]", "[]"}), ".", "id BIGINT, doc VARCHAR, jq JSON[]"},
        LandedTypesCase{"empty_object", docs({"{}", "{}"}), ".", "id BIGINT, doc VARCHAR, jq MAP(VARCHAR, JSON)"},
        LandedTypesCase{"booleans", docs({"true", "false", nullptr}), ".", "id BIGINT, doc VARCHAR, jq BOOLEAN"},
        LandedTypesCase{"dates_as_text", docs({"\"2024-01-01\"", "\"2024-02-29\""}), ".", "id BIGINT, doc VARCHAR, jq DATE"},
        LandedTypesCase{"timestamps_as_text", docs({"\"2024-01-01 10:00:00\"", "\"2024-02-29 11:00:00\""}), ".", "id BIGINT, doc VARCHAR, jq TIMESTAMP"},
        LandedTypesCase{"dates_then_words", docs({"\"2024-01-01\"", "\"someday\""}), ".", "id BIGINT, doc VARCHAR, jq VARCHAR"},
        LandedTypesCase{"uuids_as_text", docs({"\"01691826-f1b0-4ff7-90f0-0ee699fbe727\""}), ".", "id BIGINT, doc VARCHAR, jq UUID"},
        LandedTypesCase{"int_and_string", docs({"1", "\"a\""}), ".", "id BIGINT, doc VARCHAR, jq VARCHAR"},
        LandedTypesCase{"object_and_number", docs({R"({"a":1})", "2"}), ".", "id BIGINT, doc VARCHAR, jq VARCHAR"},
        LandedTypesCase{"nested_conflict", docs({R"({"a":1})", R"({"a":"x"})"}), ".", "id BIGINT, doc VARCHAR, jq STRUCT(a JSON)"},
        LandedTypesCase{"several_outputs", docs({"[1,2]", "[3]"}), ".[]", "id BIGINT, doc VARCHAR, jq VARCHAR"},
        LandedTypesCase{"big_integers", docs({"1", "4000000000000000000"}), ".", "id BIGINT, doc VARCHAR, jq BIGINT"},
        LandedTypesCase{"a_member", docs({R"({"a":1})"}), ".a", "id BIGINT, doc VARCHAR, jq BIGINT"},
        LandedTypesCase{"upstream_types",
                        "SELECT 1::BIGINT AS id, '{\"a\":1}' AS doc, DATE '2024-01-01' AS d, true AS b, 1.5::DOUBLE AS f, "
                        "[1, 2] AS l, {'k': 'v'} AS s, NULL::INTEGER AS n, 'plain' AS t, TIMESTAMP '2024-01-01 10:00:00' AS ts",
                        ".a", "id BIGINT, doc VARCHAR, d DATE, b BOOLEAN, f DOUBLE, l BIGINT[], s STRUCT(k VARCHAR), n VARCHAR, t VARCHAR, ts TIMESTAMP, jq BIGINT"}),
    [](const testing::TestParamInfo<LandedTypesCase>& info) { return std::string(info.param.name); });

// DECIMAL values: no JSON number carries them exactly through DuckDB's JSON reader, so a DECIMAL
// column the filter does not replace lands with its type and every digit, whichever way the
// landing types the rest; a DECIMAL value jq would change fails its row, naming the column and
// the value, or lands null in null mode.
class JqDecimals : public testing_support::RunDatabase {
 protected:
  // Filters column of src into out and stops at the first failing row unless on_error says "null".
  // The tests call it repeatedly, so out holds the result of the latest run that landed.
  Result<std::string> jq(const std::string& filter, const std::string& column, const std::string& out,
                         const std::string& on_error = "fail") {
    return call("run_jq_transform", testing_support::jq_step_settings(filter, column, out, on_error));
  }
  // Reads the types from the landed table itself and not from the step's report, in the order of
  // the columns.
  std::string described() {
    std::string types;
    for (const std::string& row : rows("SELECT column_name || ' ' || column_type AS t FROM (DESCRIBE out)")) {
      if (!types.empty()) types += ", ";
      types += Json::parse(row)["t"].get<std::string>();
    }
    return types;
  }
};

TEST_F(JqDecimals, AColumnPassedOnKeepsItsTypeAndDigits) {
  // The first value has 30 digits, far more than a double can hold, so any detour through a JSON
  // number would change it. The null and the negative value below one check that the column keeps
  // its type and scale in those cases too.
  sql("CREATE TABLE src AS SELECT * FROM (VALUES (1, 12345678901234567890.1234567890::DECIMAL(38,10), 1.50::DECIMAL(4,2), "
      "'{\"a\":1}'), (2, NULL, -0.05::DECIMAL(4,2), '{\"a\":2}')) t(id, big, small, doc)");
  // Compared as text cast inside DuckDB, so that reading the rows back cannot round the digits
  // itself. The scale shows as well: 1.50 and not 1.5.
  const std::vector<std::string> exact = {R"({"big":"12345678901234567890.1234567890","small":"1.50"})",
                                          R"({"big":null,"small":"-0.05"})"};
  auto r = jq(".a", "doc", "jq");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(described(), "id BIGINT, big DECIMAL(38,10), small DECIMAL(4,2), doc VARCHAR, jq BIGINT");
  EXPECT_EQ(rows("SELECT CAST(big AS VARCHAR) AS big, CAST(small AS VARCHAR) AS small FROM out ORDER BY id"), exact);

  // Text that may read as dates is left to DuckDB's sampling: the decimals stay whole there too.
  sql("CREATE OR REPLACE TABLE src AS SELECT *, '2024-01-0' || id AS day FROM src");
  r = jq(".", "day", "jq");
  ASSERT_TRUE(r) << r.error().display();
  // day and jq landing as DATE is the sign that the types were sampled this time, and the two
  // DECIMAL columns are the same as in the declared landing above.
  EXPECT_EQ(described(), "id BIGINT, big DECIMAL(38,10), small DECIMAL(4,2), doc VARCHAR, day DATE, jq DATE");
  EXPECT_EQ(rows("SELECT CAST(big AS VARCHAR) AS big, CAST(small AS VARCHAR) AS small FROM out ORDER BY id"), exact);
}

TEST_F(JqDecimals, AValueJqWouldChangeFailsItsRow) {
  // Row 1 of big cannot pass through a double unchanged, but 2.5 and both values of small can, so
  // one table serves the failing and the working cases.
  sql("CREATE TABLE src AS SELECT * FROM (VALUES (1, 12345678901234567890.1234567890::DECIMAL(38,10), 1.50::DECIMAL(4,2)), "
      "(2, 2.5, 2.25)) t(id, big, small)");
  // A value jq keeps exactly is computed on; the column itself stays as it was.
  auto r = jq(". * 2", "small", "twice");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(described(), "id BIGINT, big DECIMAL(38,10), small DECIMAL(4,2), twice DOUBLE");
  // 1.50 times 2 is 3.0 and 2.25 times 2 is 4.5: the result is a DOUBLE, while the source column
  // beside it keeps its two decimals.
  EXPECT_EQ(rows("SELECT CAST(small AS VARCHAR) AS small, twice FROM out ORDER BY id"),
            (std::vector<std::string>{R"({"small":"1.50","twice":3.0})", R"({"small":"2.25","twice":4.5})"}));

  // The filter is the plain identity, so the failure comes from handing the value to jq and not
  // from any arithmetic on it.
  r = jq(".", "big", "jq");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "xf.jq: filter failed on a row (column `big`): the number 12345678901234567890.1234567890 has more digits "
            "than jq, which holds numbers as doubles, keeps. Set On error to 'null' to skip such rows.");

  r = jq(".", "big", "jq", "null");
  ASSERT_TRUE(r) << r.error().display();
  // In null mode row 1 loses just its result; its big value is still there with each digit. Row 2
  // is computed as usual, and its own column shows the ten decimals of the DECIMAL(38,10) type.
  EXPECT_EQ(rows("SELECT CAST(big AS VARCHAR) AS big, jq FROM out ORDER BY id"),
            (std::vector<std::string>{R"({"big":"12345678901234567890.1234567890","jq":null})",
                                      R"({"big":"2.5000000000","jq":2.5})"}));

  // Replaced by the result, the column is the result's.
  r = jq(". + 1", "small", "small");
  ASSERT_TRUE(r) << r.error().display();
  // The output column has the name of an upstream one, so it takes that place in the table and no
  // fourth column is added. The exact DECIMAL is not kept for it, because its values are now jq's.
  EXPECT_EQ(described(), "id BIGINT, big DECIMAL(38,10), small DOUBLE");
}

// The types worked out while the rows are written against the types DuckDB's reader gives the
// same rows when it samples them all: where the step claims to know them, they must be the
// reader's exactly; the shapes it leaves to the reader say so.
struct RowTypesCase {
  // The name does double duty: it labels the test and also names the JSON file written for it, so
  // it has to be unique and fit for a file name.
  const char* name;
  std::vector<std::string> rows;
  // False means that columns() must return nothing. It is as strict as true: claiming a type for
  // such a shape fails the test even if the type happens to be right.
  bool known;
};

class JqRowTypes : public testing_support::RunDatabase, public testing::WithParamInterface<RowTypesCase> {};

// Feeds the rows to JsonRowTypes one by one and writes the same text to a file, then reads that
// file twice, once with the claimed types declared and once with DuckDB sampling. Equal types and
// equal values mean that declaring them changes nothing for the reader.
TEST_P(JqRowTypes, AreTheReadersOrNotKnown) {
  const RowTypesCase& c = GetParam();
  JsonRowTypes types;
  std::string file_text;
  for (const std::string& row : c.rows) {
    types.add_row(row);
    file_text += row + "\n";
  }
  auto columns = types.columns();
  // An ASSERT, because the optional is read below. The shapes that are not known end right after
  // it, with nothing to compare.
  ASSERT_EQ(columns.has_value(), c.known);
  if (!columns) return;
  const auto file = dir_.path() / (std::string(c.name) + ".json");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // DuckDB opens the file.
  std::ofstream(file) << file_text;
  // Builds the columns argument, such as 'i': 'BIGINT', 'd': 'DOUBLE'. Names are put in single
  // quotes without escaping, so a known case must not use a name that contains one.
  std::string map;
  for (const LandedColumnType& column : *columns) {
    if (!map.empty()) map += ", ";
    map += "'" + column.name + "': '" + column.type + "'";
  }
  // A sample size of -1 makes the reader look at each row before it settles the types. With a
  // limited sample a late row could differ from the types it chose.
  const std::string sampled = "read_json_auto('" + file.string() + "', format='newline_delimited', sample_size=-1)";
  const std::string declared =
      "read_json('" + file.string() + "', format='newline_delimited', columns={" + map + "})";
  auto described = [&](const std::string& source) {
    return rows("SELECT column_name, column_type FROM (DESCRIBE SELECT * FROM " + source + ")");
  };
  EXPECT_EQ(described(declared), described(sampled));
  // The types alone are not enough: a declared read could have the right types and still turn some
  // value into a different one or a null.
  EXPECT_EQ(rows("SELECT * FROM " + declared), rows("SELECT * FROM " + sampled));
}

// What decides known is whether text or shape could make the reader choose a special type. One
// word beside a date settles the column as VARCHAR, so words_beside_dates is known and dates_only
// is not. Integer texts are known because they stay VARCHAR, unlike decimal texts, which are left
// to the reader. Mixed types are known for a top-level column but not for a member of an object,
// and objects whose keys differ, even by case alone, are left to the reader too.
INSTANTIATE_TEST_SUITE_P(
    Shapes, JqRowTypes,
    testing::Values(
        RowTypesCase{"scalars", {R"({"i":1,"d":1.5,"b":true,"s":"word"})", R"({"i":2,"d":2,"b":false,"s":"x12"})"}, true},
        RowTypesCase{"signs", {R"({"p":1,"n":-1,"both":1})", R"({"p":2,"n":-2,"both":-7})"}, true},
        RowTypesCase{"doubles_by_exponent", {R"({"a":1e5})", R"({"a":2})", R"({"a":-2.5E-3})"}, true},
        RowTypesCase{"nulls_and_mixed_columns", {R"({"n":null,"m":1,"o":{"a":1}})", R"({"n":null,"m":"x","o":[1]})"}, true},
        RowTypesCase{"nested", {R"({"o":{"a":[1,2],"b":{"c":"w x"}},"l":[[true]]})", R"({"o":{"b":{"c":"y"},"a":[]},"l":[[],[false,null]]})"}, true},
        RowTypesCase{"names_with_blanks", {R"({"a b":1,"o":{"x y":"v"}})"}, true},
        RowTypesCase{"escaped_name", {R"({"o":{"z\"":1}})"}, false},
        RowTypesCase{"words_beside_dates", {R"({"s":"2024-01-01"})", R"({"s":"someday"})"}, true},
        RowTypesCase{"dates_only", {R"({"s":"2024-01-01"})", R"({"s":"2024-01-02"})"}, false},
        RowTypesCase{"times_and_hex", {R"({"t":"10:00"})", R"({"t":"cafe"})"}, false},
        RowTypesCase{"leading_blank_digits", {R"({"s":"  12"})"}, false},
        RowTypesCase{"empty_array_only", {R"({"l":[]})"}, false},
        RowTypesCase{"empty_object", {R"({"o":{}})"}, false},
        RowTypesCase{"keys_differ", {R"({"o":{"a":1}})", R"({"o":{"b":1}})"}, false},
        RowTypesCase{"keys_differ_in_case", {R"({"o":{"a":1,"A":2}})"}, false},
        RowTypesCase{"nested_mixed", {R"({"o":{"a":1}})", R"({"o":{"a":"x"}})"}, false},
        RowTypesCase{"long_integer", {R"({"a":1234567890123456789})"}, false},
        RowTypesCase{"negative_zero", {R"({"a":-0})", R"({"a":1})"}, false},
        RowTypesCase{"nested_null_only", {R"({"o":{"a":null}})"}, false},
        RowTypesCase{"escaped_text", {R"({"s":"line\nnext \u0041"})", R"({"s":"\t1"})"}, true},
        RowTypesCase{"json_texts", {R"({"s":"{\"a\":1}","t":"[1, 2]"})", R"({"s":"{\"a\":2}","t":"[]"})"}, true},
        RowTypesCase{"words_of_candidate_letters", {R"({"s":"mix"})", R"({"s":"xmp"})"}, true},
        RowTypesCase{"braced_uuid", {R"({"s":"{01691826-f1b0-4ff7-90f0-0ee699fbe727}"})"}, false},
        RowTypesCase{"time_words", {R"({"s":"10:00 PM"})", R"({"s":"12:30 AM"})"}, false},
        RowTypesCase{"escaped_digits", {R"({"s":"\u0031\u0032"})"}, false},
        RowTypesCase{"integer_texts", {R"({"s":"12","t":"-3"})", R"({"s":"00123456789012345678","t":"+4"})"}, true},
        RowTypesCase{"decimal_texts", {R"({"s":"1.5"})"}, false}),
    [](const testing::TestParamInfo<RowTypesCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sorbel
