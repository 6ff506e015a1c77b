#pragma once
// The Python-expression translator's entry points: one Python expression to one DuckDB SQL
// expression that computes what Python computes.

#include <expected>
#include <string>
#include <string_view>

namespace sorbel {

// One DuckDB SQL expression for one Python expression, or the author-facing error text.
// Every compound construct is parenthesised or a function call, so the result stands anywhere.
// Operators and built-ins keep Python's meaning: // and % floor, / is true division, integers
// stay integers, + joins texts, round() rounds half to even, int() truncates. What Python would
// raise on while the query runs (a division by zero, int('1.5')) fails the query with
// "{place}: {Python's message}", so `place` names where the expression stands, such as
// "Python Expression for column 'total'". What cannot be computed as Python does is refused
// here.
std::expected<std::string, std::string> translate_py_expr(std::string_view text,
                                                          std::string_view place = "Python expression");

// The same for a condition: the result is a SQL truth value by Python's rules (a number is true
// when it is not zero, a text when it is not empty, None is false).
std::expected<std::string, std::string> translate_py_condition(std::string_view text,
                                                               std::string_view place = "filter expression");

// Python's str.title() of a text-valued SQL expression: a letter after a letter (a character
// with case) is lower-cased, every other letter upper-cased, so "o'neil-smith" becomes
// "O'Neil-Smith". The expression is inserted as given.
std::string title_case_sql(std::string_view expression);

}  // namespace sorbel
