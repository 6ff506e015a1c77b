// Runs the SQL the Python-expression translator writes through the real duckdb program and
// holds each result to the value, and the kind of value, that Python gives for the same
// expression over the same row. The expected values were computed by evaluating each
// expression with /usr/bin/python3 over the row of kRow.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/builders/node_sql.h"
#include "engine/builders/pyexpr/render.h"
#include "tests/support/duckdb_rows.h"

namespace sorbel {
namespace {

using testing_util::run_duckdb_script;
using testing_util::TempDir;

// One row with columns of each type a Python expression meets: whole numbers (BIGINT and
// INTEGER), floats, texts, a missing value and a truth value. In Python:
// i=-7, k=2, f=-7.5, g=2.0, s='hello wORLD  x', t='42', z=0, zf=0.0, nn=None, b=True, and
// d=12.5 (a DECIMAL, which follows float rules).
constexpr const char* kRow =
    "CREATE TABLE up AS SELECT CAST(-7 AS BIGINT) AS i, CAST(2 AS INTEGER) AS k, CAST(-7.5 AS DOUBLE) AS f, "
    "CAST(2 AS DOUBLE) AS g, 'hello wORLD  x' AS s, '42' AS t, CAST(0 AS BIGINT) AS z, CAST(0 AS DOUBLE) AS zf, "
    "CAST(NULL AS INTEGER) AS nn, TRUE AS b, 3 AS \"in\", 4 AS \"if\", "
    "CAST(12.5 AS DECIMAL(10, 2)) AS d;";

struct ValueCase {
  const char* name;
  const char* expr;
  const char* python;  // Python's value, as JSON
  const char* kind;    // Python's type of it: int, float, str, bool, list
};

// Python's type for the type DuckDB gives a result.
std::string python_kind(const std::string& duckdb_type) {
  static const std::vector<std::string> whole{"TINYINT", "SMALLINT", "INTEGER", "BIGINT", "HUGEINT"};
  for (const auto& w : whole)
    if (duckdb_type == w) return "int";
  // A DECIMAL stands for a float (see kRow).
  if (duckdb_type == "DOUBLE" || duckdb_type == "FLOAT" || duckdb_type.starts_with("DECIMAL")) return "float";
  if (duckdb_type == "VARCHAR") return "str";
  if (duckdb_type == "BOOLEAN") return "bool";
  if (duckdb_type.ends_with("[]")) return "list";
  return duckdb_type;
}

const ValueCase kValueCases[] = {
    {"round_half_even", "round(2.5)", "2", "int"},
    {"round_half_odd", "round(3.5)", "4", "int"},
    {"round_negative_half", "round(-2.5)", "-2", "int"},
    {"round_float_column", "round(f)", "-8", "int"},
    {"round_int_column", "round(i)", "-7", "int"},
    {"round_float_column_places", "round(f, 0)", "-8.0", "float"},
    {"round_places_binary", "round(2.675, 2)", "2.67", "float"},
    {"round_places_up", "round(2.345, 2)", "2.35", "float"},
    {"round_left_tie_even", "round(1250, -2)", "1200", "int"},
    {"round_left_tie_odd", "round(1350, -2)", "1400", "int"},
    {"round_column_places", "round(g * 1.25, 1)", "2.5", "float"},
    {"floordiv_literals", "-7 // 2", "-4", "int"},
    {"mod_literals", "-7 % 3", "2", "int"},
    {"mod_negative_divisor", "7 % -3", "-2", "int"},
    {"floordiv_int_columns", "i // k", "-4", "int"},
    {"mod_int_columns", "i % k", "1", "int"},
    {"floordiv_float_int", "f // k", "-4.0", "float"},
    {"mod_float_int", "f % k", "0.5", "float"},
    {"floordiv_float_columns", "f // g", "-4.0", "float"},
    {"mod_float_literal", "-7.5 % 2", "0.5", "float"},
    {"floordiv_float_divisor", "7 // -2.0", "-4.0", "float"},
    {"truediv_ints", "i / k", "-3.5", "float"},
    {"truediv_exact", "6 / 3", "2.0", "float"},
    {"power_literals", "2 ** 10", "1024", "int"},
    {"power_int_column", "k ** 10", "1024", "int"},
    {"power_float_column", "g ** 10", "1024.0", "float"},
    {"power_negative_exponent", "2 ** -1", "0.5", "float"},
    {"power_over_negation", "-2 ** 2", "-4", "int"},
    {"power_right_assoc", "2 ** 3 ** 2", "512", "int"},
    {"power_column_base", "i ** 3", "-343", "int"},
    {"power_int_columns", "i ** k", "49", "int"},
    {"concat_text", "s + '!'", "\"hello wORLD  x!\"", "str"},
    {"concat_columns", "t + t", "\"4242\"", "str"},
    {"repeat_column", "t * 3", "\"424242\"", "str"},
    {"repeat_literal_by_column", "'ab' * k", "\"abab\"", "str"},
    {"repeat_count_first", "3 * 'x'", "\"xxx\"", "str"},
    {"add_int_columns", "i + k", "-5", "int"},
    {"add_float_int", "f + k", "-5.5", "float"},
    {"multiply_columns", "i * k", "-14", "int"},
    {"precedence", "i + k * 3 - i % 2", "-2", "int"},
    {"parens", "(i + k) * 3", "-15", "int"},
    {"left_assoc", "i - k - 1", "-10", "int"},
    {"bool_arithmetic", "True + 1", "2", "int"},
    {"bool_column_plus_number", "b + 1", "2", "int"},
    {"negated_bool_column", "-b", "-1", "int"},
    {"number_column_plus_bool_column", "i + b", "-6", "int"},
    {"bool_column_divided", "b / 2", "0.5", "float"},
    {"bool_column_times_number", "b * 3", "3", "int"},
    {"int_of_float", "int(f)", "-7", "int"},
    {"int_truncates", "int(2.9)", "2", "int"},
    {"int_of_text", "int(t)", "42", "int"},
    {"int_of_padded_text", "int(' 12 ')", "12", "int"},
    {"int_of_bool", "int(b)", "1", "int"},
    {"float_of_text", "float(t)", "42.0", "float"},
    {"float_of_exponent", "float('1e3')", "1000.0", "float"},
    {"float_of_int", "float(i)", "-7.0", "float"},
    {"str_of_float", "str(f)", "\"-7.5\"", "str"},
    {"str_of_int", "str(i)", "\"-7\"", "str"},
    {"str_of_bool", "str(b)", "\"True\"", "str"},
    {"str_of_none", "str(nn)", "\"None\"", "str"},
    {"str_of_whole_float", "str(g)", "\"2.0\"", "str"},
    {"len_text", "len(s)", "14", "int"},
    {"abs_int", "abs(i)", "7", "int"},
    {"abs_float", "abs(f)", "7.5", "float"},
    {"min_ints", "min(i, k, 3)", "-7", "int"},
    {"max_floats", "max(f, g)", "2.0", "float"},
    {"upper", "s.upper()", "\"HELLO WORLD  X\"", "str"},
    {"lower", "s.lower()", "\"hello world  x\"", "str"},
    {"title", "'o\\'neil-smith x'.title()", "\"O'Neil-Smith X\"", "str"},
    {"zfill", "t.zfill(5)", "\"00042\"", "str"},
    {"zfill_sign", "'-42'.zfill(5)", "\"-0042\"", "str"},
    {"strip", "('  ' + s + '  ').strip()", "\"hello wORLD  x\"", "str"},
    {"lstrip", "'  x  '.lstrip()", "\"x  \"", "str"},
    {"rstrip", "'  x  '.rstrip()", "\"  x\"", "str"},
    {"replace", "s.replace('o', '0')", "\"hell0 wORLD  x\"", "str"},
    {"startswith", "s.startswith('hell')", "true", "bool"},
    {"endswith", "s.endswith('y')", "false", "bool"},
    {"split", "s.split(' ')", "[\"hello\", \"wORLD\", \"\", \"x\"]", "list"},
    {"conditional_text_truth", "'yes' if s else 'no'", "\"yes\"", "str"},
    {"conditional_zero_truth", "'yes' if z else 'no'", "\"no\"", "str"},
    {"conditional_float_zero", "'yes' if zf else 'no'", "\"no\"", "str"},
    {"conditional_none_truth", "'y' if nn else 'n'", "\"n\"", "str"},
    {"conditional_empty_text", "'y' if '' else 'n'", "\"n\"", "str"},
    {"conditional_chain", "1 if z else 2 if nn else 3", "3", "int"},
    {"or_value", "z or k", "2", "int"},
    {"and_value", "s and t", "\"42\"", "str"},
    {"or_none", "nn or 5", "5", "int"},
    {"and_zero", "i and z", "0", "int"},
    {"not_text", "not s", "false", "bool"},
    {"not_zero", "not z", "true", "bool"},
    {"not_not", "not not i", "true", "bool"},
    {"or_and", "z or k and i", "-7", "int"},
    {"less", "i < k", "true", "bool"},
    {"chained_comparison", "i < k < 3", "true", "bool"},
    {"chained_comparison_false_first", "1 < i < 3", "false", "bool"},
    {"chained_mixed_comparisons", "i < k == 2", "true", "bool"},
    {"chained_three_comparisons", "3 > k > i >= -7", "true", "bool"},
    {"equal_text", "s == 'x'", "false", "bool"},
    {"text_never_equals_number", "t == 42", "false", "bool"},
    {"text_column_never_equals_number_column", "t == i", "false", "bool"},
    {"number_column_never_equals_text", "i == 'a'", "false", "bool"},
    {"number_column_differs_from_text", "i != 'x'", "true", "bool"},
    {"text_column_differs_from_number", "t != 42", "true", "bool"},
    {"number_column_equals_number", "i == -7", "true", "bool"},
    {"none_equals_none", "nn == None", "true", "bool"},
    {"none_column_differs_from_number", "nn != 1", "true", "bool"},
    {"none_column_equals_no_number", "nn == 1", "false", "bool"},
    {"not_equal", "i != k", "true", "bool"},
    {"not_binds_looser", "not i == k", "true", "bool"},
    {"in_tuple", "i in (1, -7)", "true", "bool"},
    {"none_in", "nn in (1, None)", "true", "bool"},
    {"none_not_in", "nn in (1, 2)", "false", "bool"},
    {"not_in", "t not in ('x', 'y')", "true", "bool"},
    {"in_list_trailing_comma", "i in [1, -7,]", "true", "bool"},
    {"not_in_trailing_comma", "i not in (1, 2,)", "true", "bool"},
    {"in_single_tuple", "i in (-7,)", "true", "bool"},
    {"method_on_literal", "'ab'.upper()", "\"AB\"", "str"},
    {"fstring_nested_call", "f'{\"ab\".upper()}!'", "\"AB!\"", "str"},
    // Python has no columns named so; the row's "in" and "if" hold 3 and 4.
    {"keywords_as_columns", "in + if", "7", "int"},
    {"is_none", "nn is None", "true", "bool"},
    {"fstring", "f'{f}|{i}|{b}|{nn}|{s.upper()}'", "\"-7.5|-7|True|None|HELLO WORLD  X\"", "str"},
    {"fstring_braces", "f'{{x}}'", "\"{x}\"", "str"},
    {"fstring_empty", "f''", "\"\"", "str"},
    {"bool_text", "bool(s)", "true", "bool"},
    {"bool_float_zero", "bool(zf)", "false", "bool"},
    {"float_literal_product", "3 * 1.2", "3.5999999999999996", "float"},
    {"exponent_literal_text", "str(1e16)", "\"1e+16\"", "str"},
    {"exponent_literal_division", "1e3 / 4", "250.0", "float"},
    {"negative_exponent_literal", "2.5e-1 * 2", "0.5", "float"},
    {"strip_escaped_blanks", "(s + '\\t\\n').strip()", "\"hello wORLD  x\"", "str"},
    {"code_escapes", "len('\\u00e9\\x41')", "2", "int"},
    // A DECIMAL column follows float rules: Python reads it as the float 12.5.
    {"decimal_text", "str(d)", "\"12.5\"", "str"},
    {"decimal_in_fstring", "f'{d}'", "\"12.5\"", "str"},
    {"decimal_floor_division", "d // 4", "3.0", "float"},
    {"decimal_modulo", "d % 4", "0.5", "float"},
    {"decimal_round_half_even", "round(d)", "12", "int"},
    {"decimal_true_division", "d / 4", "3.125", "float"},
};

struct ConditionCase {
  const char* name;
  const char* expr;
  bool python;  // bool(expr) in Python
};

const ConditionCase kConditionCases[] = {
    {"cond_text", "s", true},
    {"cond_zero", "z", false},
    {"cond_none", "nn", false},
    {"cond_not_none", "not nn", true},
    {"cond_and", "s and i", true},
    {"cond_or", "z or zf", false},
    {"cond_compare", "i < k and t == '42'", true},
};

class PyExprSemantics : public testing::Test {
 protected:
  void SetUp() override { SKIP_WITHOUT_DUCKDB(); }

  // The one row of `select` over kRow; fails the test when DuckDB fails.
  Json row(const std::string& select) {
    Json rows = testing_util::rows_or_fail(run_duckdb_script(dir_, std::string(kRow) + "\n" + select + " FROM up;\n"),
                                           "the query of the table's cases");
    if (rows.size() != 1) {
      ADD_FAILURE() << "expected one row from " << select;
      return Json::object();
    }
    return rows[0];
  }

  TempDir dir_;
};

// All cases in one query (a run of the duckdb program per case would cost seconds): each case
// gives its value and DuckDB's type of it.
TEST_F(PyExprSemantics, ValuesAndTypesArePythons) {
  std::string select = "SELECT ";
  for (std::size_t n = 0; n < std::size(kValueCases); ++n) {
    auto sql = translate_py_expr(kValueCases[n].expr);
    ASSERT_TRUE(sql) << kValueCases[n].name << ": " << sql.error();
    if (n > 0) select += ", ";
    select += "(" + *sql + ") AS v" + std::to_string(n) + ", typeof(" + *sql + ") AS t" + std::to_string(n);
  }
  Json r = row(select);
  for (std::size_t n = 0; n < std::size(kValueCases); ++n) {
    const ValueCase& c = kValueCases[n];
    const std::string v = "v" + std::to_string(n), t = "t" + std::to_string(n);
    EXPECT_EQ(r.value(v, Json()), Json::parse(c.python)) << c.name << ": " << c.expr;
    EXPECT_EQ(python_kind(r.value(t, std::string())), c.kind) << c.name << ": " << c.expr;
  }
}

TEST_F(PyExprSemantics, ConditionsUsePythonsTruth) {
  std::string select = "SELECT ";
  for (std::size_t n = 0; n < std::size(kConditionCases); ++n) {
    auto sql = translate_py_condition(kConditionCases[n].expr);
    ASSERT_TRUE(sql) << kConditionCases[n].name << ": " << sql.error();
    if (n > 0) select += ", ";
    select += "(" + *sql + ") AS c" + std::to_string(n);
  }
  Json r = row(select);
  for (std::size_t n = 0; n < std::size(kConditionCases); ++n)
    EXPECT_EQ(r.value("c" + std::to_string(n), Json()), Json(kConditionCases[n].python))
        << kConditionCases[n].name << ": " << kConditionCases[n].expr;
}

// What Python raises on while the row is computed fails the query, with the column the
// expression defines and Python's message, where DuckDB would give Infinity, NULL or a cast
// error that names neither.
TEST_F(PyExprSemantics, RunTimeErrorsNameTheColumn) {
  struct Case {
    const char* name;
    const char* expr;
    const char* error;
  };
  const Case cases[] = {
      {"int_division_by_zero", "i / z", "division by zero"},
      {"floor_division_by_zero", "i // z", "division by zero"},
      {"float_modulo_by_zero", "f % zf", "division by zero"},
      {"float_division_by_literal_zero", "f / 0", "division by zero"},
      {"int_of_decimal_text", "int('1.5')", "invalid literal for int() with base 10: '1.5'"},
      {"int_of_word", "int(s)", "invalid literal for int() with base 10: 'hello wORLD  x'"},
      {"float_of_word", "float(s)", "could not convert string to float: 'hello wORLD  x'"},
      {"number_joined_to_text", "s + i", "can only concatenate str (not BIGINT) to str"},
  };
  for (const auto& c : cases) {
    Json props = {{"columns", Json::array({{{"name", "total"}, {"expr", c.expr}}})}};
    auto sql = build_node_sql("xf.pyexpr", props, {{"main", {"up"}}}, {}, false);
    ASSERT_TRUE(sql) << c.name << ": " << sql.error();
    auto run = run_duckdb_script(dir_, std::string(kRow) + "\n" + *sql + ";\n");
    EXPECT_NE(run.exit_code, 0) << c.name << ": " << run.out;
    EXPECT_NE(run.err.find(std::string("Python Expression for column 'total': ") + c.error), std::string::npos)
        << c.name << ": " << run.err.substr(0, 400);
  }

  // A filter's Python condition says that it is the filter's.
  auto filter = build_node_sql("xf.filter", Json::parse(R"({"predicate": {"mode": "python", "expr": "i // z > 1"}})"),
                               {{"main", {"up"}}}, {}, false);
  ASSERT_TRUE(filter) << filter.error();
  auto run = run_duckdb_script(dir_, std::string(kRow) + "\n" + *filter + ";\n");
  EXPECT_NE(run.err.find("filter expression: division by zero"), std::string::npos) << run.err.substr(0, 400);
}

// What Python refuses whatever the row holds is refused when the SQL is written, with Python's
// message (computed with /usr/bin/python3); what cannot be computed as Python does is refused
// with the reason.
TEST(PyExprRefusals, NameWhatPythonWouldRaise) {
  struct Case {
    const char* name;
    const char* expr;
    const char* error;
  };
  const Case cases[] = {
      {"text_plus_number", "'s' + 1", "can only concatenate str (not \"int\") to str"},
      {"text_times_float", "'a' * 1.5", "can't multiply sequence by non-int of type 'float'"},
      {"negated_text", "-'x'", "bad operand type for unary -: 'str'"},
      {"len_of_number", "len(5)", "object of type 'int' has no len()"},
      {"round_of_text", "round('x')", "type str doesn't define __round__ method"},
      {"abs_of_text", "abs('x')", "bad operand type for abs(): 'str'"},
      {"text_ordered_against_number", "'a' < 1", "'<' not supported between instances of 'str' and 'int'"},
      {"int_of_none", "int(None)", "int() argument must be a string, a bytes-like object or a real number, not 'NoneType'"},
      {"method_of_number", "(5).upper()", "'int' object has no attribute 'upper'"},
      {"printf_formatting", "'%s' % x", "'%' on a text is printf-style formatting, which is not supported; use an f-string"},
      {"round_digits_from_column", "round(x, n)",
       "round() takes its number of digits as a whole number written in the expression, such as round(x, 2)"},
      {"conditional_of_two_types", "1 if x else 'a'",
       "this conditional gives an int in one case and a str in the other; a column holds values of one type"},
  };
  for (const auto& c : cases) {
    auto r = translate_py_expr(c.expr);
    ASSERT_FALSE(r) << c.name << ": " << *r;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace sorbel
