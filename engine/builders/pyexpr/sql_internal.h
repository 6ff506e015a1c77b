#pragma once
// What the files of the Python-expression renderer share: the static kind of a rendered value,
// the rendering entry points of each file, and the SQL forms they build on.
//
// The renderer gives each construct Python's meaning. The types of the input columns are not
// known when the SQL is written, so a column is of unknown kind, and a construct whose meaning
// depends on the type (// on whole numbers or on floats, + on numbers or on texts) is written
// as a DuckDB form that picks its branch by the operand's type when DuckDB binds the query:
// typeof() of an expression is folded to a constant there, so the pick costs nothing per row.
// A missing value (SQL NULL) stands for None; where Python would raise on None, the result is
// NULL, as everywhere else in a pipeline.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/builders/pyexpr/parser.h"

namespace sorbel::pyexpr {

// What is known about a value before the query runs. Unknown: a column, or anything computed
// from one whose type depends on the column's.
enum class PyKind { Unknown, Int, Float, Bool, Text, None, List };

// Python's name of the kind, as its error messages write types: int, float, bool, str,
// NoneType, list; "value" for Unknown.
std::string_view py_kind_name(PyKind kind);

bool is_number_kind(PyKind kind);  // Int, Float or Bool

struct SqlValue {
  std::string sql;
  PyKind kind = PyKind::Unknown;
  bool literal = false;  // a number, text or truth literal: never NULL
  // A column as it is: its NULL is a None. A computed value's NULL may stand for something
  // Python would have raised on (None.upper()), which no comparison should make true.
  bool column = false;
};

using Rendered = std::expected<SqlValue, std::string>;
using RenderedSql = std::expected<std::string, std::string>;

// Where the expression stands, as the prefix of the errors its SQL raises while the query runs
// ("Python Expression for column 'total'"), so that such an error names the column.
struct RenderContext {
  std::string place;
};

// render.cpp: any node, as a value.
Rendered render_value(const PyExpr& node, const RenderContext& ctx);

// truth.cpp: truth values, comparisons, and/or/not, conditionals, membership.
// The node as a SQL truth value by Python's rules (a number is true when not zero, a text when
// not empty, None is false); and/or/not inside it work on truth values directly.
RenderedSql render_truth(const PyExpr& node, const RenderContext& ctx);
// The truth of an already rendered value.
std::string truth_sql(const SqlValue& value);
Rendered render_comparison(std::string_view op, const SqlValue& left, const SqlValue& right);
Rendered render_logic(const PyExpr& node, const RenderContext& ctx);  // and, or, not
Rendered render_conditional(const PyExpr& node, const RenderContext& ctx);
Rendered render_membership(const PyExpr& node, const RenderContext& ctx);
// The kind of a value that is one of two: refuses a text mixed with a number or a truth value,
// which one column cannot hold.
std::expected<PyKind, std::string> common_kind(PyKind a, PyKind b, std::string_view construct);

// arithmetic.cpp: + - * / // % ** and unary minus.
Rendered render_arithmetic(const PyExpr& node, const RenderContext& ctx);
Rendered render_negation(const PyExpr& node, const RenderContext& ctx);
// A truth value in arithmetic counts as 0 or 1, as in Python.
SqlValue as_number(SqlValue value);

// calls.cpp: the built-in functions.
Rendered render_call(const PyExpr& call, const RenderContext& ctx);

// strings.cpp: text methods, str() and f-strings.
Rendered render_method(const PyExpr& call, const RenderContext& ctx);
// str() of a value: Python's text of it (True, None, 2.5, 1e+16).
std::string str_sql(const SqlValue& value);
Rendered render_format_string(const PyExpr& node, const RenderContext& ctx);

// sql_forms.cpp: SQL forms the files share.
// error('<place>: <message>'): raises when the row is evaluated.
std::string raise_sql(const RenderContext& ctx, std::string_view message);
// The same with a message computed per row: `message_sql` is a SQL text expression.
std::string raise_dynamic_sql(const RenderContext& ctx, std::string_view message_sql);
// The body written once over the operands. Short operands are repeated where the body uses
// them; when one is long, all are bound once through a one-element list and a lambda, so that
// nested forms do not grow the text geometrically.
std::string bind_sql(const std::vector<std::string>& operands,
                     const std::function<std::string(const std::vector<std::string>&)>& body);
// TRUE when DuckDB types the expression as text (VARCHAR), folded when the query is bound.
std::string is_text_type_sql(std::string_view sql);
// TRUE when DuckDB types the expression as a float or a decimal, which follow float rules here.
std::string is_float_type_sql(std::string_view sql);
// An expression of no use but its type: the type of `when_true` if the condition (folded at
// bind time) holds, else of `when_false`. Only for cast_to_type's second argument, which is
// never evaluated.
std::string type_choice_sql(std::string_view condition, std::string_view when_true,
                            std::string_view when_false);
// Python's white space (str.isspace) as a regular-expression character class.
extern const std::string_view kPyWhitespaceClass;

// The whole number a literal (or a negated literal) states, if it is one that fits.
std::optional<long long> integer_literal(const PyExpr& node);

}  // namespace sorbel::pyexpr
