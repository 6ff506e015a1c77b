#include <gtest/gtest.h>

#include "engine/builders/pyexpr/parser.h"
#include "engine/builders/pyexpr/render.h"
#include "engine/builders/pyexpr/tokens.h"

namespace sorbel {
namespace {

using K = PyTokenKind;

std::string kinds(const std::vector<PyToken>& tokens) {
  std::string out;
  for (const auto& t : tokens) {
    if (!out.empty()) out += ' ';
    out += py_token_debug_text(t);
  }
  return out;
}

struct TokenCase {
  const char* name;
  const char* text;
  const char* tokens;  // debug texts joined by blanks; empty when an error is expected
  const char* error;
};
class Tokenize : public testing::TestWithParam<TokenCase> {};
TEST_P(Tokenize, Splits) {
  auto r = tokenize_py_expr(GetParam().text);
  if (*GetParam().error) {
    ASSERT_FALSE(r) << kinds(*r);
    EXPECT_EQ(r.error(), GetParam().error);
  } else {
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(kinds(*r), GetParam().tokens);
  }
}
INSTANTIATE_TEST_SUITE_P(
    Cases, Tokenize,
    testing::Values(
        TokenCase{"blank", " \t\n ", "", "expression is empty"},
        TokenCase{"trailing_blanks", "a  ", R"(Name("a") End)", ""},
        TokenCase{"underscored_number", "1_000", R"(Num("1000") End)", ""},
        TokenCase{"point_number", ".5", R"(Num(".5") End)", ""},
        TokenCase{"lone_point", "a . b", R"(Name("a") Dot Name("b") End)", ""},
        TokenCase{"exponent", "1e5 + 2.5E-3 + 1_0e1_0", R"(Num("1e5") Op("+") Num("2.5E-3") Op("+") Num("10e10") End)", ""},
        TokenCase{"exponent_without_digits", "1e", R"(Num("1") Name("e") End)", ""},
        TokenCase{"unchecked_number", "1.2.3", R"(Num("1.2.3") End)", ""},
        TokenCase{"assignment", "a=b", "", "'=' is assignment; use '==' to compare"},
        TokenCase{"arrow", "a => b", "", "'=' is assignment; use '==' to compare"},
        TokenCase{"two_char_ops", "a<=b!=c//d**e==f>=g",
                  R"(Name("a") Op("<=") Name("b") Op("!=") Name("c") Op("//") Name("d") Op("**") Name("e") Op("==") Name("f") Op(">=") Name("g") End)",
                  ""},
        TokenCase{"diamond", "a <> b", R"(Name("a") Op("<") Op(">") Name("b") End)", ""},
        TokenCase{"bang", "!a", "", "unexpected character '!'"},
        TokenCase{"brace", "{a}", "", "unexpected character '{'"},
        TokenCase{"dollar", "$a", "", "unexpected character '$'"},
        TokenCase{"doubled_quote", "'it''s'", R"(Str("it") Str("s") End)", ""},
        TokenCase{"other_quote_is_content", R"("it's")", R"(Str("it's") End)", ""},
        TokenCase{"escapes", R"('a\'b\\c\n\t')", R"(Str("a'b\\c\n\t") End)", ""},
        TokenCase{"code_escapes", R"('\x41\u00e9\U0001F600\101')", R"(Str("Aé😀A") End)", ""},
        TokenCase{"unknown_escape_kept", R"('\d')", R"(Str("\\d") End)", ""},
        TokenCase{"nul_escape", R"('\0')", "", "a string literal cannot hold the character U+0000"},
        TokenCase{"truncated_escape", R"('\x4')", "", "truncated \\xXX escape in a string literal"},
        TokenCase{"surrogate_escape", R"('\ud800')", "", "an escape in a string literal names a lone surrogate, which a text column cannot hold"},
        TokenCase{"named_escape", R"('\N{DASH}')", "", "named escapes (\\N{...}) are not supported; write the character itself"},
        TokenCase{"final_backslash", R"('abc\)", "", "unterminated string literal"},
        TokenCase{"unterminated", "'abc", "", "unterminated string literal"},
        TokenCase{"unterminated_f", "f\"abc", "", "unterminated f-string"},
        TokenCase{"fstring", "F'{a}-x'", R"(FString("{a}-x") End)", ""},
        TokenCase{"raw_prefix_is_name", "r'x'", R"(Name("r") Str("x") End)", ""},
        TokenCase{"lambda_colon", "lambda x: x", "", "':' is not valid here; lambda, dict literals and slices are not supported"},
        TokenCase{"semicolon", "a; b", "", "';' is not valid in an expression"},
        TokenCase{"comment", "a # note", "", "comments are not supported in a Sorbel Python expression"},
        TokenCase{"hash_in_string", "'#1'", R"(Str("#1") End)", ""},
        TokenCase{"bitwise_and", "x & y", "", "bitwise operator '&' is not supported; use 'and' / 'or' / 'not'"},
        TokenCase{"bitwise_tilde", "~x", "", "bitwise operator '~' is not supported; use 'and' / 'or' / 'not'"},
        TokenCase{"unicode_name", "prénom_2 + größe", R"(Name("prénom_2") Op("+") Name("größe") End)", ""},
        TokenCase{"unicode_space", "a\u00a0+\u3000b", R"(Name("a") Op("+") Name("b") End)", ""},
        TokenCase{"brackets", "(a,[b])", "LParen Name(\"a\") Comma LBracket Name(\"b\") RBracket RParen End", ""},
        // The lexical error is found even though the grammar fails earlier.
        TokenCase{"lexical_error_after_grammar_error", ") @", "", "unexpected character '@'"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(PyTokenDebugText, EscapesQuotesAndControls) {
  EXPECT_EQ(py_token_debug_text({K::Op, "*"}), "Op(\"*\")");
  EXPECT_EQ(py_token_debug_text({K::Str, "a\"b\\\x01"}), "Str(\"a\\\"b\\\\\\u{1}\")");
  EXPECT_EQ(py_token_debug_text({K::RParen, {}}), "RParen");
}

struct TranslateCase {
  const char* name;
  const char* text;
  const char* sql;  // empty when an error is expected
  const char* error;
};
class Translate : public testing::TestWithParam<TranslateCase> {};
TEST_P(Translate, Renders) {
  auto r = translate_py_expr(GetParam().text);
  if (*GetParam().error) {
    ASSERT_FALSE(r) << *r;
    EXPECT_EQ(r.error(), GetParam().error);
  } else {
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, GetParam().sql);
  }
}

// The SQL text of the constructs whose rendering is plain. What the rest compute (operators,
// built-ins and methods with Python's meaning, which are written as forms over the operands'
// types) is held to Python's values by running it in tests/builders_pyexpr.
INSTANTIATE_TEST_SUITE_P(
    Rendering, Translate,
    testing::Values(
        TranslateCase{"comparison", "amount >= 20", R"(("amount" >= 20))", ""},
        TranslateCase{"unicode_column", "größe", R"("größe")", ""},
        TranslateCase{"quote_in_column", "a", R"("a")", ""},
        TranslateCase{"apostrophe", R"("it's")", "'it''s'", ""},
        TranslateCase{"true", "True", "TRUE", ""},
        TranslateCase{"lower_true_is_column", "true", R"("true")", ""},
        TranslateCase{"is_none", "x is None", R"(("x" IS NULL))", ""},
        TranslateCase{"neg", "-2", "(- 2)", ""},
        TranslateCase{"plus", "+x", R"("x")", ""},
        TranslateCase{"many_plus", "+ + -2", "(- 2)", ""},
        TranslateCase{"double_neg", "- - 2", "(- (- 2))", ""},
        TranslateCase{"left_assoc", "1 - 2 - 3", "((1 - 2) - 3)", ""},
        TranslateCase{"fstring_literal_only", "f'abc'", "concat('abc')", ""},
        TranslateCase{"fstring_braces", "f'{{x}}'", "concat('{x}')", ""},
        TranslateCase{"call_no_args", "len(s)", R"(length("s"))", ""}),
    [](const auto& i) { return std::string(i.param.name); });

INSTANTIATE_TEST_SUITE_P(
    FunctionsAndMethods, Translate,
    testing::Values(
        TranslateCase{"len", "len(s)", R"(length("s"))", ""},
        TranslateCase{"abs", "abs(x)", R"(abs("x"))", ""},
        TranslateCase{"min_one", "min(a)", "", "unsupported function 'min' with 1 argument(s)"},
        TranslateCase{"len_two", "len(a, b)", "", "unsupported function 'len' with 2 argument(s)"},
        TranslateCase{"int_none", "int()", "", "unsupported function 'int' with 0 argument(s)"},
        TranslateCase{"unknown_fn", "foo(1)", "", "unsupported function 'foo' with 1 argument(s)"},
        TranslateCase{"sum", "sum(a)", "", "'sum' works on a collection, which a per-row expression does not have; use an Aggregate node instead"},
        TranslateCase{"sorted", "sorted()", "", "'sorted' works on a collection, which a per-row expression does not have; use an Aggregate node instead"},
        TranslateCase{"eval", "eval('1')", "", "'eval' is not allowed"},
        TranslateCase{"import", "__import__('os')", "", "'__import__' is not allowed"},
        TranslateCase{"lower", "s.lower()", R"(lower("s"))", ""},
        TranslateCase{"strip_chars", "s.strip('x')", R"(trim("s", 'x'))", ""},
        TranslateCase{"replace", "s.replace('a', 'b')", R"(replace("s", 'a', 'b'))", ""},
        TranslateCase{"startswith", "s.startswith('a')", R"(starts_with("s", 'a'))", ""},
        TranslateCase{"endswith", "s.endswith('a')", R"(ends_with("s", 'a'))", ""},
        TranslateCase{"split", "s.split(',')", R"(string_split("s", ','))", ""},
        TranslateCase{"split_none", "s.split()", "", "unsupported method '.split()' with 0 argument(s)"},
        TranslateCase{"lstrip_one", "s.lstrip('x')", "", "unsupported method '.lstrip()' with 1 argument(s)"},
        TranslateCase{"format", "s.format(x)", "", "str.format is not supported; use an f-string"},
        TranslateCase{"unknown_method", "s.casefold()", "", "unsupported method '.casefold()' with 0 argument(s)"},
        TranslateCase{"bare_tuple", "(a, b) == c", "", "a bare tuple is only supported on the right of 'in'"},
        TranslateCase{"error_in_argument", "round(sum(a), 2)", "", "'sum' works on a collection, which a per-row expression does not have; use an Aggregate node instead"}),
    [](const auto& i) { return std::string(i.param.name); });

INSTANTIATE_TEST_SUITE_P(
    ParseErrors, Translate,
    testing::Values(
        TranslateCase{"missing_else", "a if b", "", "conditional expression needs an 'else' branch"},
        TranslateCase{"eq_not", "a == not b", "", "unexpected trailing input; this must be a single expression"},
        TranslateCase{"chained_comparison", "a < b < c", R"((("a" < "b") AND ("b" < "c")))", ""},
        TranslateCase{"chained_in_parens", "(a < b < c)", R"((("a" < "b") AND ("b" < "c")))", ""},
        TranslateCase{"chained_with_in", "a < b in (1,)", "", "'in' and 'is' cannot be chained with another comparison here; join the comparisons with 'and'"},
        TranslateCase{"is_true", "x is True", "", "'is' is only supported as 'is None' or 'is not None'"},
        TranslateCase{"in_text", "x in 'abc'", "", "'in' needs a list or tuple, e.g. x in ('a', 'b')"},
        TranslateCase{"in_empty", "x in ()", "", "'in' needs at least one value"},
        TranslateCase{"in_mismatched", "x in (1, 2]", "", "expected closing bracket for the 'in' list"},
        TranslateCase{"not_without_in", "x not y", "", "unexpected trailing input; this must be a single expression"},
        TranslateCase{"call_trailing_comma", "f(a,)", "", "unexpected token RParen"},
        TranslateCase{"call_unclosed", "f(a", "", "expected ')'"},
        TranslateCase{"attribute", "x.y", "", "attribute access '.y' is not supported; only method calls like .upper() are"},
        TranslateCase{"method_name", "x.(y)", "", "expected a method name after '.'"},
        TranslateCase{"indexing", "x[0]", "", "indexing and slicing are not supported"},
        TranslateCase{"name_then_number", "x.5", "", "unexpected trailing input; this must be a single expression"},
        TranslateCase{"lambda", "lambda", "", "lambda is not supported"},
        TranslateCase{"list_literal", "[1, 2]", "", "list literals are only supported on the right of 'in'"},
        TranslateCase{"ended", "a +", "", "expression ended unexpectedly"},
        TranslateCase{"operator_start", "* a", "", "unexpected token Op(\"*\")"},
        TranslateCase{"close_start", ")", "", "unexpected token RParen"},
        TranslateCase{"two_strings", "'it''s'", "", "unexpected trailing input; this must be a single expression"},
        TranslateCase{"fstring_conversion", "f'{x!r}'", "", "f-string format specifiers are not supported"},
        TranslateCase{"fstring_spec", "f'{x:.2f}'", "", "f-string format specifiers are not supported"},
        TranslateCase{"fstring_ne", "f'{a != b}'", "", "f-string format specifiers are not supported"},
        TranslateCase{"fstring_open", "f'{'", "", "unterminated '{' in f-string"},
        TranslateCase{"fstring_close", "f'}'", "", "unmatched '}' in f-string"},
        TranslateCase{"fstring_empty_expr", "f'{}'", "", "expression is empty"},
        TranslateCase{"fstring_nested_brace", "f'{ {a} }'", "", "unexpected character '{'"},
        TranslateCase{"lexical_wins", "a if b @", "", "unexpected character '@'"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(ParsePyExpr, BuildsTheTree) {
  auto tree = parse_py_expr("(a, b)");
  ASSERT_TRUE(tree) << tree.error();
  EXPECT_EQ((*tree)->kind, PyExprKind::Tuple);
  EXPECT_EQ((*tree)->items.size(), 2u);

  auto single = parse_py_expr("(a)");
  ASSERT_TRUE(single);
  EXPECT_EQ((*single)->kind, PyExprKind::ColumnRef);

  auto test = parse_py_expr("x is not None");
  ASSERT_TRUE(test);
  EXPECT_EQ((*test)->kind, PyExprKind::NoneTest);
  EXPECT_TRUE((*test)->flag);

  auto fs = parse_py_expr("f'a{x}{y}b'");
  ASSERT_TRUE(fs);
  ASSERT_EQ((*fs)->parts.size(), 4u);
  EXPECT_EQ((*fs)->parts[0].literal, "a");
  EXPECT_TRUE((*fs)->parts[1].expr && (*fs)->parts[2].expr);
  EXPECT_EQ((*fs)->parts[3].literal, "b");
}

}  // namespace
}  // namespace sorbel
