#pragma once
// Java expressions of a legacy job (mapper columns and filters, context assignments, component
// parameters) translated into DuckDB SQL, so that an imported pipeline runs without Java.
//
// The translators work on text, top-down: the trimmed expression is tested against a fixed list
// of recognisers in a fixed order (the order decides precedence), and the first that claims it
// builds the SQL from fixed templates, translating the pieces it cuts out by calling the
// translators again. They either give a whole SQL text or nothing, never a part: the caller
// decides what an untranslated expression becomes, and records a finding for it.
//
// Hostile input is bounded: an expression longer than kMaxJavaExpressionBytes, or one that
// nests deeper than kMaxJavaNesting recognisers, gives nothing.
//
// SQL holds only what the expression says: a string literal becomes a SQL literal with its
// single quotes doubled, a context variable or loop item becomes a SQL literal around its
// run-time placeholder (filled inside that literal at run time), and column references pass
// only when they are plain identifiers.
//
// Pure functions; any thread.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sorbel {

// Column reference (as written in expressions: "row1.amount", and the bare "amount") to its
// legacy type id ("id_String", "id_Integer", ...).
using JavaColumnTypes = std::map<std::string, std::string>;
// Legacy row (flow) name to the SQL relation alias that holds its columns ("row2" -> "lookup_1").
using JavaRowAliases = std::map<std::string, std::string>;

// Job expressions are short; a long chain of ternaries (a code table written as c1 ? a : c2 ?
// b : ...) takes one level per case.
inline constexpr std::size_t kMaxJavaExpressionBytes = 16 * 1024;
inline constexpr int kMaxJavaNesting = 100;

// How a translation treats a text that does not convert (Float.parseFloat("n/a")): by default
// it is NULL; with strict conversions the query fails on it, as a job that dies on its errors
// stops there.
//
// Without strict conversions a caller may collect, in `rowFailures`, the SQL conditions under
// which the job's expression throws for a row (a parse of a text that is no number, a
// String.concat of a missing value), each under the conditions that lead to it being evaluated
// (the branch of a ternary, the right operand of && and ||): a job that does not die on its
// errors leaves those rows out. The value is then NULL there.
struct JavaRowFailures {
  std::vector<std::string> conditions;
};

struct JavaTranslateOptions {
  bool strictConversions = false;
  JavaRowFailures* rowFailures = nullptr;
};

// One DuckDB SQL expression for a Java value expression, or nothing.
std::optional<std::string> translate_java_expr(std::string_view expression, const JavaColumnTypes& types,
                                               const JavaRowAliases& aliases,
                                               const JavaTranslateOptions& options = {});

// One DuckDB SQL predicate for a boolean Java expression, or nothing.
std::optional<std::string> translate_java_condition(std::string_view condition, const JavaColumnTypes& types,
                                                    const JavaRowAliases& aliases,
                                                    const JavaTranslateOptions& options = {});

// ---- Building blocks, shared with the other import steps ----
//
// Scanning rules: a double quote not preceded by a backslash toggles "inside a string literal";
// "(" and ")" outside string literals change the depth; top level is depth 0 outside literals.

// `text` cut at every top-level occurrence of `op`, except where the character before it is one
// of "!<=>" or the character after it is "=" (so "<" never splits "<=", nor "=" "!=" or "==").
// After a split the pieces are trimmed and empty ones dropped; without one, the result is the
// whole text, untrimmed.
std::vector<std::string> split_top_level(std::string_view text, std::string_view op);

// The arguments of a call `name(...)` that is the whole text: the text begins with `name`, the
// rest (leading blanks skipped) is "(" ... ")" with balanced parentheses inside, cut at
// top-level commas. Untrimmed; "f()" gives one empty argument.
std::optional<std::vector<std::string>> split_call_arguments(std::string_view text, std::string_view name);
// The argument of such a call when it has exactly one.
std::optional<std::string> single_call_argument(std::string_view text, std::string_view name);

// The receiver and arguments of the last depth-0 ".method(...)" call ending the text.
std::optional<std::pair<std::string, std::vector<std::string>>> split_method_call(std::string_view text,
                                                                                  std::string_view method);

// True when every "(" and ")" (quotes not considered) balance and the count never drops below 0.
bool parens_balanced(std::string_view text);

// An optional "-", then ASCII digits and at most one ".", with at least one digit: 1.5, -3, .5, 5.
bool is_numeric_literal(std::string_view text);

// A Java string literal as a SQL literal: \" becomes ", \\ becomes \, single quotes doubled.
std::optional<std::string> java_string_literal_to_sql(std::string_view literal);

// A Java date pattern literal ("yyyy-MM-dd") as a strftime pattern ("%Y-%m-%d"); nothing for a
// letter, digit or "%" run it has no equivalent for.
std::optional<std::string> java_date_pattern_to_strftime(std::string_view literal);

// The type id of a column reference: the trimmed name, else its part after the first point.
std::optional<std::string> lookup_column_type(std::string_view name, const JavaColumnTypes& types);

// An operand of arithmetic: a typed column cast to the type Java computes it in, DOUBLE for a
// Double or Float (Java's floating point is IEEE double arithmetic), DECIMAL(38,4) for the
// others, "(TRY_CAST(t AS <type>))"; "(t)" otherwise.
std::optional<std::string> numeric_operand_sql(std::string_view text, const JavaColumnTypes& types,
                                               const JavaRowAliases& aliases);

}  // namespace sorbel
