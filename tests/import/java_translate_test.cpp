// The Java translators and the property placeholders: tables of expressions as legacy jobs
// write them and the SQL (or property text) each must become, or nothing. Translations that
// produce SQL are also run in DuckDB, so that a template that does not parse is caught here
// rather than in an imported pipeline.

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>

#include "engine/base/sql/text.h"
#include "engine/import/java/translate.h"
#include "engine/import/java/property_placeholders.h"
#include "tests/support/duckdb_rows.h"

namespace sorbel {
namespace {

// An empty optional is how the translators refuse an expression. Typed as an optional string, it
// serves both as the expected value in a table row and as the right-hand side of EXPECT_EQ. A
// refusal therefore differs from an empty string, which would be a present value.
const std::optional<std::string> kNone = std::nullopt;

// One row of a table, shared by the value tests and the condition tests. The expected SQL is
// compared as exact text, so spacing, letter case and redundant parentheses all count, and a
// harmless change to a template means editing its rows here.
struct Case {
  // Becomes part of the GoogleTest test name, so it may hold letters, digits and underscores and
  // must be unique within its table.
  const char* name;
  const char* java;
  std::optional<std::string> sql;
  // Declared column types under keys such as "row1.price", with type ids such as "id_String" as
  // values. Left empty, the translator knows no types, and that alone can turn a translation into
  // a refusal, as with new BigDecimal(row1.price).
  JavaColumnTypes types = {};
  // Maps a Java row name to the SQL table alias its columns are qualified with. Left empty, the
  // row name is dropped: row1.a becomes a, while with row1 mapped to main it becomes main.a.
  JavaRowAliases aliases = {};
};

std::string case_name(const testing::TestParamInfo<Case>& info) { return info.param.name; }

// Holds no state. It exists so that several tables can be instantiated against the one test body
// below; a table attached to this fixture goes through translate_java_expr.
class ValueTranslation : public testing::TestWithParam<Case> {};

TEST_P(ValueTranslation, GivesTheSqlOrNothing) {
  const Case& c = GetParam();
  EXPECT_EQ(translate_java_expr(c.java, c.types, c.aliases), c.sql) << c.java;
}

// Tables below copy this map while they are being initialised. Objects at namespace scope in one
// source file are initialised in the order they are defined, so this one and the type maps must
// stay above the tables that use them.
const JavaRowAliases kMain = {{"row1", "main"}};

// A quote inside a text is doubled for SQL, so it's becomes 'it''s'. A literal holding an escaped
// double quote is refused here, although java_string_literal_to_sql, tested on its own further
// down, does decode such escapes. Blank text is a refusal too, not an empty result.
const Case kLiteralsValues[] = {Case{"null_with_blanks", "  null  ", "NULL"}, Case{"negative_decimal", "-12.50", "-12.50"},
                    Case{"exponent_is_no_literal", "1e3", kNone}, Case{"big_decimal_zero", "BigDecimal.ZERO", "0"},
                    Case{"quote_doubled", "\"it's\"", "'it''s'"},
                    Case{"escaped_quote_gives_nothing", R"("say \"hi\"")", kNone},
                    Case{"blank", "   ", kNone}};
INSTANTIATE_TEST_SUITE_P(Literals, ValueTranslation, testing::ValuesIn(kLiteralsValues), case_name);

// Each colon has to be paired with its own question mark. In row1.a ? row1.b ? 1 : 2 : 3 the first
// colon closes the inner choice, so cutting there would leave the broken branch "row1.b ? 1".
// Question marks inside a literal or parentheses must not split the outer text. The part before
// the question mark is read as a condition, which is why == null gives IS NULL.
const Case kTernariesValues[] = {Case{"simple", "row1.qty > 0 ? \"big\" : \"small\"",
                         "CASE WHEN qty > 0 THEN 'big' ELSE 'small' END"},
                    Case{"right_nested", "row1.a > 1 ? \"x\" : row1.a > 0 ? \"y\" : \"z\"",
                         "CASE WHEN a > 1 THEN 'x' ELSE CASE WHEN a > 0 THEN 'y' ELSE 'z' END END"},
                    Case{"question_mark_in_literal", "\"a?b\"", "'a?b'"},
                    Case{"question_mark_in_parentheses", "(row1.a ? 1 : 2)", "CASE WHEN a THEN 1 ELSE 2 END"},
                    Case{"nested_in_then", "row1.a ? row1.b ? 1 : 2 : 3",
                         "CASE WHEN a THEN CASE WHEN b THEN 1 ELSE 2 END ELSE 3 END"},
                    Case{"no_colon", "row1.a ? 1", kNone},
                    Case{"null_test", "row1.sex == null ? null : row1.sex.toUpperCase()",
                         "CASE WHEN sex IS NULL THEN NULL ELSE upper(sex) END"}};
INSTANTIATE_TEST_SUITE_P(Ternaries, ValueTranslation, testing::ValuesIn(kTernariesValues), case_name);

// A context variable becomes a placeholder inside an SQL text literal, so its value arrives as
// text. For an iteration item, the part of the key after the point is upper-cased: "row3.id" gives
// ITER_ITEM_ID. A reference is one row name and one column name; a second point, a blank in the
// column, a bare name or a Var entry is refused.
const Case kWrappersAndReferencesValues[] = {Case{"double_parentheses", "((row1.a))", "a"}, Case{"to_string", "row1.a.toString()", "a"},
                    Case{"aliased", "((row1.a))", "main.a", {}, kMain},
                    Case{"aliased_to_string", "row1.a.toString()", "main.a", {}, kMain},
                    Case{"context_variable", "context.outDir", "'${outDir}'"},
                    Case{"mapper_variable", "Var.total", kNone}, Case{"bare_name", "total", kNone},
                    Case{"ordinary_row_name", "input_row.amount", "amount"},
                    Case{"ordinary_row_name_aliased", "input_row.amount", "main.amount", {}, {{"input_row", "main"}}},
                    Case{"two_points", "row1.a.b", kNone},
                    Case{"column_with_blank", "row1.a b", kNone},
                    Case{"iteration_item", "(String)globalMap.get(\"row3.id\")", "'${ITER_ITEM_ID}'"},
                    Case{"iteration_item_after_text", "\"x\" + globalMap.get(\"row3.id\")",
                         "('x') || ('${ITER_ITEM_ID}')"}};
INSTANTIATE_TEST_SUITE_P(WrappersAndReferences, ValueTranslation, testing::ValuesIn(kWrappersAndReferencesValues), case_name);

// The same column declared once as text and once as a double. Java's BigDecimal takes the written
// digits from a String but the exact binary value from a double, and only the text form is
// expected to translate.
const JavaColumnTypes kPriceString = {{"row1.price", "id_String"}};
const JavaColumnTypes kPriceDouble = {{"row1.price", "id_Double"}};

// Failing input is handled per template. NULLIF makes a zero divisor give NULL; TRY_CAST gives
// NULL for unreadable text, while the plain CAST for BigDecimal stops the query. For parseInt,
// "1.5" fails the pattern and "99999999999" passes it but does not fit INTEGER, so both end as
// NULL. Addition counts a missing operand as 0, so 5 plus NULL is 5. The sequence numbers its
// first three rows 1, 2 and 3. Calls with an unexpected number of arguments are refused.
const Case kNumbersValues[] = {Case{"big_decimal_of_literal", "new BigDecimal(\"12.5\")", "12.5"},
                    Case{"big_decimal_of_text_column", "new BigDecimal(row1.price)", "CAST(price AS DECIMAL(38,4))",
                         kPriceString},
                    Case{"big_decimal_of_double_column", "new BigDecimal(row1.price)", kNone, kPriceDouble},
                    Case{"big_decimal_of_unknown_column", "new BigDecimal(row1.price)", kNone},
                    Case{"big_decimal_of_number", "new BigDecimal(5)", kNone},
                    Case{"big_decimal_of_call", "new BigDecimal(String.valueOf(row1.q))",
                         "CAST(CAST(q AS VARCHAR) AS DECIMAL(38,4))"},
                    Case{"double_value_of", "Double.valueOf(row1.s)", "TRY_CAST(s AS DOUBLE)"},
                    Case{"negate", "row1.a.negate()", "-(a)"},
                    Case{"divide", "row1.a.divide(row1.b)", "(a) / NULLIF(b, 0)"},
                    Case{"divide_rounded", "row1.a.divide(row1.b, 2, RoundingMode.HALF_UP)",
                         "ROUND((a) / NULLIF(b, 0), 2)"},
                    Case{"divide_two_arguments", "row1.a.divide(row1.b, 2)", kNone},
                    Case{"set_scale", "row1.a.setScale(2, RoundingMode.HALF_UP)", "ROUND(a, 2)"},
                    Case{"set_scale_not_a_number", "row1.a.setScale(n)", kNone},
                    Case{"sequence", "Numeric.sequence(\"s1\", 1, 1)", "(1 + (row_number() OVER () - 1) * 1)"},
                    Case{"multiply", "row1.a.multiply(row1.b)", "(TRY_CAST(a AS DECIMAL(38,4))) * (b)",
                         {{"row1.a", "id_BigDecimal"}}},
                    Case{"add_coalesces", "row1.a.add(row1.b)", "COALESCE((a), 0) + COALESCE((b), 0)"},
                    Case{"add_two_arguments", "row1.a.add(row1.b, row1.c)", kNone},
                    Case{"safe_divide", "Mathematical.SDIV(row1.a, row1.b)",
                         "TRY_CAST(a AS DOUBLE) / nullif(TRY_CAST(b AS DOUBLE), 0)"},
                    Case{"safe_multiply_one_argument", "Mathematical.SMUL(row1.a)", kNone},
                    // Java parses a whole number from sign and digits only, where a cast would round "1.5".
                    Case{"parse_int", "Integer.parseInt(row1.s)",
                         "CASE WHEN regexp_full_match(CAST((s) AS VARCHAR), '[+-]?[0-9]+') THEN TRY_CAST((s) AS INTEGER) END"},
                    Case{"unboxing", "row1.a.intValue()", "CAST(a AS INTEGER)"}};
INSTANTIATE_TEST_SUITE_P(Numbers, ValueTranslation, testing::ValuesIn(kNumbersValues), case_name);

const JavaColumnTypes kAInteger = {{"row1.a", "id_Integer"}};

// A plus sign is addition or concatenation depending on its operands. One known text operand makes
// it concatenation, known numbers make it addition, and two columns of unknown type are refused.
// Pieces that can be NULL are wrapped in coalesce; literals and placeholders are not. Grouping
// follows Java: with 12, 3 and 2, a / b * c must be 8, which needs the division in its own
// parentheses, and a - b * 2 must multiply first.
const Case kPlusMinusValues[] = {Case{"literal_and_column", "\"Hello \" + row1.name",
                                      "('Hello ') || coalesce(CAST((name) AS VARCHAR), 'null')"},
                    // Java writes a missing value as "null" into a text, where || would give NULL.
                    Case{"null_into_text", "null + \" \" + row1.b", "coalesce(CAST((NULL) AS VARCHAR), 'null') || (' ') || coalesce(CAST((b) AS VARCHAR), 'null')",
                         {{"row1.b", "id_String"}}},
                    Case{"typed_addition", "row1.a + 1", "(TRY_CAST(a AS DECIMAL(38,4))) + (1)", kAInteger},
                    Case{"type_case_ignored", "row1.a + 1", "(TRY_CAST(a AS DECIMAL(38,4))) + (1)",
                         {{"row1.a", "ID_INTEGER"}}},
                    Case{"untyped_addition", "row1.a + row1.b", kNone},
                    Case{"text_column_concatenates", "row1.a + row1.b",
                         "coalesce(CAST((a) AS VARCHAR), 'null') || coalesce(CAST((b) AS VARCHAR), 'null')",
                         {{"row1.b", "id_String"}}},
                    Case{"context_concatenates", "context.dir + \"/x\"", "('${dir}') || ('/x')"},
                    Case{"plus_inside_literal", "\"a+b\"", "'a+b'"},
                    Case{"minus_before_times", "row1.a - row1.b * 2", "(a) - ((b) * (2))"},
                    Case{"divide_then_times", "row1.a / row1.b * row1.c", "((a) / (b)) * (c)"},
                    Case{"length_is_numeric", "StringHandling.LEN(row1.s) + 1", "(length(s)) + (1)"}};
INSTANTIATE_TEST_SUITE_P(PlusMinus, ValueTranslation, testing::ValuesIn(kPlusMinusValues), case_name);

// Java counts positions from 0, SQL from 1. For "a-b", instr finds the dash at 2 and the template
// gives 1; a missing dash gives 0 - 1 = -1, as in Java. For lastIndexOf on "a-b-c", the reversed
// text has the dash at 2, so 5 - 2 - 1 + 1 = 3. substring(2, 5) takes an end position but substr a
// length, hence start 3 and length 3. The 'g' option makes regexp_replace change every match, not
// just the first.
const Case kStringsValues[] = {Case{"left", "StringHandling.LEFT(row1.name, 3)", "left(name, 3)"},
                    Case{"left_three_arguments", "StringHandling.LEFT(row1.name, 3, 4)", kNone},
                    Case{"substr", "StringHandling.SUBSTR(row1.s, 1, 2)", "substr(s, 1, 2)"},
                    Case{"trim", "StringHandling.TRIM(row1.s)", "trim(s)"},
                    Case{"upcase", "StringHandling.UPCASE(row1.s)", "upper(s)"},
                    Case{"change", R"(StringHandling.CHANGE(row1.s, "\\s+", " "))",
                         R"(regexp_replace(s, '\s+', ' ', 'g'))"},
                    Case{"change_needs_literals", "StringHandling.CHANGE(row1.s, row1.p, \" \")", kNone},
                    Case{"index", "StringHandling.INDEX(row1.s, \"x\")", "instr(s, 'x') - 1"},
                    Case{"count", "StringHandling.COUNT(row1.s, \"x\")",
                         "(length(s) - length(replace(s, 'x', ''))) / nullif(length('x'), 0)"},
                    Case{"split_index", "row1.s.split(\";\")[0]", "str_split(s, ';')[1]"},
                    Case{"split_bad_index", "row1.s.split(\";\")[x]", kNone},
                    Case{"index_of", "row1.s.indexOf(\"-\")", "instr(s, '-') - 1"},
                    Case{"last_index_of", "row1.s.lastIndexOf(\"-\")",
                         "CASE WHEN instr(reverse(s), reverse('-')) = 0 THEN -1 ELSE length(s) - "
                         "instr(reverse(s), reverse('-')) - length('-') + 1 END"},
                    Case{"replace", "row1.s.replace(\"a\", \"b\")", "replace(s, 'a', 'b')"},
                    Case{"upper_method", "row1.s.toUpperCase()", "upper(s)"},
                    Case{"replace_all", R"(row1.s.replaceAll("[0-9]", "#"))", "regexp_replace(s, '[0-9]', '#', 'g')"},
                    Case{"ereplace", "StringHandling.EREPLACE(row1.s, \"a\", \"b\")", "regexp_replace(s, 'a', 'b', 'g')"},
                    Case{"substring_one", "row1.s.substring(2)", "substr(s, 2 + 1)"},
                    Case{"substring_two", "row1.s.substring(2, 5)", "substr(s, 2 + 1, 5 - 2)"},
                    Case{"substring_three", "row1.s.substring(1, 2, 3)", kNone},
                    Case{"value_of", "String.valueOf(row1.n)", "CAST(n AS VARCHAR)"}};
INSTANTIATE_TEST_SUITE_P(Strings, ValueTranslation, testing::ValuesIn(kStringsValues), case_name);

// The Java calls take the pattern first, strftime and strptime take the value first, so the
// arguments swap places. Letter case matters in a pattern: MM is the month and mm the minute. A
// pattern with one part that has no counterpart is refused whole, since a partly converted one
// would give wrong dates without an error. An apostrophe that stays in the format has to be
// doubled inside the SQL literal.
const Case kDatesValues[] = {Case{"format", "TalendDate.formatDate(\"yyyy-MM-dd\", row1.d)", "strftime(d, '%Y-%m-%d')"},
                    Case{"format_unknown_letters", "TalendDate.formatDate(\"EEE\", row1.d)", kNone},
                    Case{"parse", "TalendDate.parseDate(\"dd/MM/yy HH:mm:ss\", row1.s)",
                         "strptime(s, '%d/%m/%y %H:%M:%S')"},
                    Case{"letter_between_apostrophes", "TalendDate.formatDate(\"HH'h'\", row1.d)", kNone},
                    Case{"apostrophe_kept_in_pattern", "TalendDate.getDate(\"yyyy' \")",
                         "strftime(now(), '%Y'' ')"},
                    Case{"current_date", "TalendDate.getCurrentDate()", "now()"}};
INSTANTIATE_TEST_SUITE_P(Dates, ValueTranslation, testing::ValuesIn(kDatesValues), case_name);

// A separate fixture because a table is bound to its test body through the fixture. It reuses Case
// but sends the text to translate_java_condition, where comparisons and the logical operators are
// accepted at the top level.
class ConditionTranslation : public testing::TestWithParam<Case> {};

TEST_P(ConditionTranslation, GivesThePredicateOrNothing) {
  const Case& c = GetParam();
  EXPECT_EQ(translate_java_condition(c.java, c.types, c.aliases), c.sql) << c.java;
}

const Case kConditions[] = {Case{"outer_parentheses", "(row1.a > 0)", "a > 0"}, Case{"double_parentheses", "((row1.x))", "x"},
                    Case{"or_binds_loosest", "row1.a > 0 && row1.b < 5 || row1.c", "((a > 0) AND (b < 5)) OR (c)"},
                    Case{"negation", "!row1.flag", "NOT (flag)"},
                    Case{"negated_group", "!(row1.a || row1.b)", "NOT ((a) OR (b))"},
                    Case{"negation_then_and", "!row1.a && row1.b", "(NOT (a)) AND (b)"},
                    Case{"not_equal", "row1.a != row1.b", "a <> b"},
                    Case{"less_or_equal", "row1.a <= 3", "a <= 3"},
                    Case{"equals", "row1.name.equals(\"x\")", "name = 'x'"},
                    Case{"equals_ignore_case", "\"x\".equalsIgnoreCase(row1.name)", "upper('x') = upper(name)"},
                    Case{"is_empty", "row1.s.isEmpty()", "s = ''"},
                    Case{"ends_with", "row1.s.endsWith(\".csv\")", "ends_with(s, '.csv')"},
                    Case{"compare_to", "row1.d.compareTo(row2.d) > 0", "d > d"},
                    Case{"compare_to_aliased", "row1.d.compareTo(row2.d) > 0", "main.d > lookup_1.d", {},
                         {{"row1", "main"}, {"row2", "lookup_1"}}},
                    Case{"chained_equality", "row1.a == row1.b == row1.c", kNone},
                    // A comparison with null asks whether the value is missing ("= NULL" is never true).
                    Case{"null_comparison", "row1.x == null", "x IS NULL"},
                    Case{"not_null_comparison", "null != row1.x", "x IS NOT NULL"},

                    Case{"untranslatable_operand", "row1.a > Var.x", kNone},
                    Case{"context_value", "context.flag", "'${flag}'"}};
INSTANTIATE_TEST_SUITE_P(Cases, ConditionTranslation, testing::ValuesIn(kConditions), case_name);

// Every translation of the tables above must be an expression DuckDB's parser accepts: one
// script asks the parser about all of them (json_serialize_sql parses without binding, so no
// table needs to exist).
TEST(JavaTranslation, EveryTranslationParsesInDuckDb) {
  SKIP_WITHOUT_DUCKDB();
  std::string script;
  std::vector<std::string> texts;
  // The arrays have different lengths and so different types; a span gives them the one type a
  // braced list needs. This list is kept by hand: a new table that is not added here still has its
  // text compared, but its SQL is never shown to the parser.
  for (const auto& list : {std::span<const Case>(kLiteralsValues), std::span<const Case>(kTernariesValues),
                           std::span<const Case>(kWrappersAndReferencesValues), std::span<const Case>(kNumbersValues),
                           std::span<const Case>(kPlusMinusValues), std::span<const Case>(kStringsValues),
                           std::span<const Case>(kDatesValues), std::span<const Case>(kConditions)}) {
    // Expected refusals have no SQL and are skipped, so an index into texts is not an index into a
    // table. Conditions fit the same SELECT wrapper as values, because a predicate is an ordinary
    // boolean expression in DuckDB.
    for (const Case& c : list)
      if (c.sql) texts.push_back("SELECT " + *c.sql + " FROM t");
  }
  std::string values;
  // Builds rows such as (0, 'SELECT NULL FROM t'), (1, ...). Each query is data here, not part of
  // the script, so it must be quoted once more: the quotes in a translation like 'it''s' would
  // otherwise end the literal early and break the script for all of them.
  for (std::size_t i = 0; i < texts.size(); ++i)
    values += (i ? ", (" : "(") + std::to_string(i) + ", " + sql_string_literal(texts[i]) + ")";
  // json_serialize_sql reports a parse failure in the "error" field of its result instead of
  // failing the statement, so one bad translation does not hide the others. The filter keeps the
  // failures, which means that a good run returns no rows.
  script = "SELECT i FROM (VALUES " + values +
           ") v(i, q) WHERE (json_serialize_sql(q)::JSON->>'error')::BOOLEAN ORDER BY i;\n";
  testing_util::TempDir dir;
  Json rows = testing_util::rows_or_fail(testing_util::run_duckdb_script(dir, script), script);
  // The returned number leads back to the query text, so each rejected translation is reported as
  // its own failure with the SQL that caused it.
  for (const auto& row : rows) ADD_FAILURE() << "does not parse: " << texts.at(row["i"].get<std::size_t>());
}

// The refusal has to come back as an ordinary empty result. Recursion that ran out of stack would
// end the whole test program, not just fail this check. Plain parentheses and nested calls are
// tried separately because the nesting sits in different places: around the whole expression in
// one, inside an argument list in the other.
TEST(JavaTranslation, HostileNestingGivesNothingInsteadOfRecursingWithoutBound) {
  for (std::size_t levels : {std::size_t(200), std::size_t(4000)}) {
    std::string nested = std::string(levels, '(') + "row1.a" + std::string(levels, ')');
    EXPECT_EQ(translate_java_expr(nested, {}, {}), kNone) << levels;
    EXPECT_EQ(translate_java_condition(nested, {}, {}), kNone) << levels;
    std::string calls;
    for (std::size_t i = 0; i < levels; ++i) calls += "StringHandling.TRIM(";
    calls += "row1.a" + std::string(levels, ')');
    EXPECT_EQ(translate_java_expr(calls, {}, {}), kNone) << levels;
  }
  // Within the bound the same shapes translate.
  EXPECT_EQ(translate_java_expr("(((row1.a)))", {}, {}), "a");
  // Thirty choices, each in the else branch of the one before, give a CASE nested thirty deep.
  // Long chains of this kind must still translate, so a lower nesting bound could break this check
  // even while the refusals above keep passing.
  std::string chain;
  for (int i = 0; i < 30; ++i) chain += "row1.c == " + std::to_string(i) + " ? \"v" + std::to_string(i) + "\" : ";
  chain += "\"other\"";
  auto sql = translate_java_expr(chain, {}, {});
  // Must be an ASSERT, since the next check dereferences the result and an empty optional may not
  // be dereferenced.
  ASSERT_TRUE(sql);
  EXPECT_TRUE(sql->starts_with("CASE WHEN c = 0 THEN 'v0' ELSE CASE WHEN c = 1")) << *sql;
  // Past the size cap nothing is translated, however simple the text.
  EXPECT_EQ(translate_java_expr("\"" + std::string(kMaxJavaExpressionBytes, 'x') + "\"", {}, {}), kNone);
}

TEST(JavaTranslation, BuildingBlocks) {
  // An operator that is part of a longer one is no separator: < is not found in <=, = not in !=,
  // and + not in +=. Text without a separator comes back as a single piece, so callers can tell
  // "not found" by a result of size one.
  EXPECT_EQ(split_top_level("a <= b", "<"), std::vector<std::string>{"a <= b"});
  EXPECT_EQ(split_top_level("a != b", "="), std::vector<std::string>{"a != b"});
  // Separators inside a text literal or inside parentheses are left alone, and the pieces come
  // back without the blanks around them.
  EXPECT_EQ(split_top_level(" a + \"+\" + f(b + c) ", "+"), (std::vector<std::string>{"a", "\"+\"", "f(b + c)"}));
  EXPECT_EQ(split_top_level("x += 1", "+"), std::vector<std::string>{"x += 1"});
  // An empty argument list gives one empty string, not an empty vector, so the size alone does not
  // tell f() from a call with one argument.
  EXPECT_EQ(split_call_arguments("f()", "f"), std::vector<std::string>{""});
  // A blank between the name and the parenthesis is accepted. Unlike split_top_level, the
  // arguments keep their leading blanks, so code comparing them has to trim first.
  EXPECT_EQ(split_call_arguments("f (a, \"b,c\", g(d, e))", "f"),
            (std::vector<std::string>{"a", " \"b,c\"", " g(d, e)"}));
  // The call must span the whole text: its opening parenthesis has to be closed by the last
  // character. Here the first one closes after a, so taking everything in between would give the
  // nonsense argument "a) + f(b". The name must also match in full, so fx is not f.
  EXPECT_EQ(split_call_arguments("f(a) + f(b)", "f"), std::nullopt);
  EXPECT_EQ(split_call_arguments("fx(a)", "f"), std::nullopt);
  // With the same method called twice, the split is at the last call; everything before it,
  // including the earlier b(c), is the receiver. That lets a chain be translated from the outside
  // in.
  auto call = split_method_call("a.b(c).b(d)", "b");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->first, "a.b(c)");
  EXPECT_EQ(call->second, std::vector<std::string>{"d"});
  for (const char* yes : {"1.5", "-3", ".5", "5."}) EXPECT_TRUE(is_numeric_literal(yes)) << yes;
  // A sign or a point without digits is not a number, and Java's type suffixes and exponents are
  // refused rather than passed on to SQL.
  for (const char* no : {"1e5", "5L", "1.0f", "-", ".", "1.2.3", ""}) EXPECT_FALSE(is_numeric_literal(no)) << no;
  // Two steps in order: Java's escapes are decoded, then quotes are doubled for SQL. The escaped
  // backslash ends as a single one, since a plain SQL literal gives it no special meaning.
  EXPECT_EQ(java_string_literal_to_sql(R"( "O'Brien \"x\" \\" )"), R"('O''Brien "x" \')");
  EXPECT_EQ(java_date_pattern_to_strftime("\"yyyy-MM-dd HH:mm:ss\""), "%Y-%m-%d %H:%M:%S");
  EXPECT_EQ(java_date_pattern_to_strftime("\"dd/MM/yy\""), "%d/%m/%y");
  // Java's SSS is milliseconds, three digits: DuckDB's %g, not %f (microseconds, six digits).
  EXPECT_EQ(java_date_pattern_to_strftime("\"HH:mm:ss.SSS\""), "%H:%M:%S.%g");
  // The last entry is refused for lacking its Java quotes, not for its letters: the function takes
  // the literal as written in the source. A percent sign is refused as well; it would start a
  // format code in strftime.
  for (const char* bad : {"\"d\"", "\"yyy\"", "\"a\"", "\"E\"", "\"100%\"", "\"9\"", "yyyy"})
    EXPECT_EQ(java_date_pattern_to_strftime(bad), std::nullopt) << bad;
  // The key here has no row name, unlike the "row1.price" keys above. Blanks around the reference
  // are ignored, and the bare column name is enough to find its type.
  EXPECT_EQ(lookup_column_type(" row1.amount ", {{"amount", "id_Long"}}), "id_Long");
}

// Kept apart from Case because the result is property text, not SQL: no quotes are put round it,
// and column types and row aliases play no part. For the same reason these rows are not among the
// texts given to DuckDB's parser.
struct PlaceholderCase {
  const char* name;
  const char* java;
  std::optional<std::string> text;
};

class PropertyPlaceholders : public testing::TestWithParam<PlaceholderCase> {};

TEST_P(PropertyPlaceholders, GivesTheTextOrNothing) {
  EXPECT_EQ(java_value_to_placeholder_text(GetParam().java), GetParam().text) << GetParam().java;
}

// The rules are narrower than for SQL expressions. An iteration item is accepted alone, with or
// without its cast, but not joined to other text, and a literal containing a plus sign is refused,
// though translate_java_expr accepts both. Each piece of a concatenation must be a literal or a
// context value, so a number, a parenthesised name or a missing last piece refuses the whole.
// Outer blanks and a closing semicolon are dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, PropertyPlaceholders,
    testing::Values(PlaceholderCase{"context_and_literal", "context.dataDir + \"/orders.csv\"", "${dataDir}/orders.csv"},
                    PlaceholderCase{"literal_context_literal", " \"/tmp/\" + context.name + \".csv\"; ",
                                    "/tmp/${name}.csv"},
                    PlaceholderCase{"property_lookup", "context.getProperty(\"target_db\")", "${target_db}"},
                    PlaceholderCase{"empty_property_lookup", "context.getProperty(\"\")", kNone},
                    PlaceholderCase{"property_lookup_in_concatenation",
                                    "context.getProperty(\"root\") + \"/in\"", "${root}/in"},
                    PlaceholderCase{"context_variable", "context.port", "${port}"},
                    PlaceholderCase{"dotted_context", "context.a.b", kNone},
                    PlaceholderCase{"iteration_item", "globalMap.get(\"row1.path\")", "${ITER_ITEM_PATH}"},
                    PlaceholderCase{"cast_iteration_item", "((String)globalMap.get(\"row1.path\"))",
                                    "${ITER_ITEM_PATH}"},
                    PlaceholderCase{"file_loop_key", "(String)globalMap.get(\"tFileList_1_CURRENT_FILE\")", kNone},
                    PlaceholderCase{"text_before_item", "\"/in/\" + globalMap.get(\"row1.path\")", kNone},
                    PlaceholderCase{"number_piece", "context.dir + 5", kNone},
                    PlaceholderCase{"two_literals", "\"a\" + \"b\"", "ab"},
                    PlaceholderCase{"plus_inside_literal", "\"a+b\"", kNone},
                    PlaceholderCase{"parenthesised_piece", "context.dir + \"/\" + (x)", kNone},
                    // A literal's escapes are decoded: "\\x" is the text \x.
                    PlaceholderCase{"escape_in_literal", "context.dir + \"\\\\x\"", "${dir}\\x"},
                    PlaceholderCase{"empty_piece", "context.dir + ", kNone}),
    [](const testing::TestParamInfo<PlaceholderCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sorbel
