// The arithmetic operators with Python's meaning: floored // and % (the remainder takes the
// divisor's sign), true division, integer powers that stay integers, + and * on texts, and a
// division by zero that fails the query instead of giving Infinity or NULL.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/builders/builder_helpers.h"
#include "engine/builders/pyexpr/sql_internal.h"

namespace sorbel::pyexpr {

namespace {

using builders::fail;

std::unexpected<std::string> unsupported_operands(std::string_view op, PyKind left, PyKind right) {
  return fail(fmt::format("unsupported operand type(s) for {}: '{}' and '{}'", op, py_kind_name(left),
                          py_kind_name(right)));
}

// The kind of a number computed from two numbers: whole when both are, unknown when either is.
PyKind numeric_kind(PyKind left, PyKind right) {
  if (left == PyKind::Unknown || right == PyKind::Unknown) return PyKind::Unknown;
  if (left == PyKind::Float || right == PyKind::Float) return PyKind::Float;
  return PyKind::Int;
}

// A literal divisor other than zero needs no check.
bool nonzero_literal(const PyExpr& node) {
  const PyExpr* n = &node;
  if (n->kind == PyExprKind::Unary && n->text == "-") n = n->operands[0].get();
  if (n->kind != PyExprKind::NumberLiteral) return false;
  // The digits before an exponent decide: 0e5 is zero.
  std::string_view digits(n->text);
  digits = digits.substr(0, digits.find_first_of("eE"));
  return digits.find_first_not_of("0.") != std::string_view::npos;
}

// A text value of unknown type that must be a text: Python's + joins only texts.
std::string text_only_sql(const RenderContext& ctx, std::string_view x) {
  return bind_sql({std::string(x)}, [&](const std::vector<std::string>& o) {
    return fmt::format(
        "CASE WHEN {0} IS NULL OR typeof({0}) = 'VARCHAR' THEN CAST({0} AS VARCHAR) ELSE {1} END", o[0],
        raise_dynamic_sql(ctx, fmt::format("concat('can only concatenate str (not ', typeof({}), ') to str')", o[0])));
  });
}

// DuckDB's whole-number types (and BOOLEAN, which Python counts as one): what a text may be
// repeated by.
constexpr std::string_view kWholeTypes =
    "'^(TINYINT|SMALLINT|INTEGER|BIGINT|HUGEINT|UTINYINT|USMALLINT|UINTEGER|UBIGINT|UHUGEINT|BOOLEAN)$'";

// An operand read as a number whatever its type: a number keeps its type, a text is read as
// BIGINT. It lets a number branch bind when the operand is a text, in a CASE whose text branch
// is the one taken (list_aggregate's function name is folded when the query is bound: 'count'
// gives BIGINT, 'max' keeps the type).
std::string number_view_sql(const std::string& x) {
  return fmt::format("cast_to_type({0}, list_aggregate([{0}], CASE WHEN typeof({0}) = 'VARCHAR' THEN 'count' ELSE 'max' END))", x);
}

// text * count where the count's type is only known when the query is bound.
std::string repeat_sql(const RenderContext& ctx, const std::string& text, const std::string& count) {
  return fmt::format("CASE WHEN regexp_matches(typeof({1}), {2}) THEN repeat(CAST({0} AS VARCHAR), CAST({1} AS BIGINT)) ELSE {3} END",
                     text, count, kWholeTypes,
                     raise_dynamic_sql(ctx, fmt::format("concat('can''t multiply sequence by non-int of type ', typeof({}))", count)));
}

// a + b and a * b where a type is only known when the query is bound: on texts, + joins and
// * repeats; on numbers they add and multiply. Every branch of a CASE binds whatever the types
// are, so the number branch reads the operands through number_view_sql, and each branch is
// cast to the type of the branch that is taken.
std::string text_or_number_sql(const RenderContext& ctx, std::string_view op, const SqlValue& left, const SqlValue& right) {
  const bool left_open = left.kind == PyKind::Unknown, right_open = right.kind == PyKind::Unknown;
  return bind_sql({left.sql, right.sql}, [&](const std::vector<std::string>& o) {
    std::string a = left_open ? number_view_sql(o[0]) : o[0];
    std::string b = right_open ? number_view_sql(o[1]) : o[1];
    std::string number = fmt::format("({} {} {})", a, op, b);
    std::vector<std::string> text_tests;
    if (left_open) text_tests.push_back(is_text_type_sql(o[0]));
    if (right_open) text_tests.push_back(is_text_type_sql(o[1]));
    std::string type = type_choice_sql(fmt::format("({})", fmt::join(text_tests, " OR ")), "CAST('' AS VARCHAR)", number);
    std::string out = "CASE";
    if (left_open) {
      std::string text = op == "+" ? fmt::format("(CAST({} AS VARCHAR) || {})", o[0], text_only_sql(ctx, o[1]))
                                   : repeat_sql(ctx, o[0], o[1]);
      out += fmt::format(" WHEN {} THEN cast_to_type({}, {})", is_text_type_sql(o[0]), text, type);
    }
    if (right_open) {
      // error() is typed NULL, which joins any type, so it needs no cast.
      std::string text =
          op == "+" ? raise_dynamic_sql(ctx, fmt::format("concat('unsupported operand type(s) for +: ', typeof({}), ' and str')", o[0]))
                    : fmt::format("cast_to_type({}, {})", repeat_sql(ctx, o[1], o[0]), type);
      out += fmt::format(" WHEN {} THEN {}", is_text_type_sql(o[1]), text);
    }
    return out + fmt::format(" ELSE cast_to_type({}, {}) END", number, type);
  });
}

Rendered render_plus(const RenderContext& ctx, const SqlValue& l, const SqlValue& r) {
  if (l.kind == PyKind::Text || r.kind == PyKind::Text) {
    if (l.kind == PyKind::Text && r.kind == PyKind::Text)
      return SqlValue{fmt::format("({} || {})", l.sql, r.sql), PyKind::Text};
    if (l.kind == PyKind::Text && r.kind == PyKind::Unknown)
      return SqlValue{fmt::format("({} || {})", l.sql, text_only_sql(ctx, r.sql)), PyKind::Text};
    if (l.kind == PyKind::Unknown)
      return SqlValue{fmt::format("({} || {})", text_only_sql(ctx, l.sql), r.sql), PyKind::Text};
    if (l.kind == PyKind::Text)
      return fail(fmt::format("can only concatenate str (not \"{}\") to str", py_kind_name(r.kind)));
    return unsupported_operands("+", l.kind, r.kind);
  }
  // A number beside a column is added as a number (a text column there fails, as Python's
  // TypeError would); two columns may be two texts.
  if (l.kind == PyKind::Unknown && r.kind == PyKind::Unknown)
    return SqlValue{text_or_number_sql(ctx, "+", l, r), PyKind::Unknown};
  SqlValue a = as_number(l), b = as_number(r);
  return SqlValue{fmt::format("({} + {})", a.sql, b.sql), numeric_kind(a.kind, b.kind)};
}

// Python repeats a text by a whole number; DuckDB's repeat() gives '' for a count below one,
// as Python does.
Rendered render_times(const RenderContext& ctx, const SqlValue& l, const SqlValue& r) {
  if (l.kind == PyKind::Text || r.kind == PyKind::Text) {
    const SqlValue& text = l.kind == PyKind::Text ? l : r;
    SqlValue count = as_number(l.kind == PyKind::Text ? r : l);
    if (count.kind == PyKind::Text || count.kind == PyKind::Float)
      return fail(fmt::format("can't multiply sequence by non-int of type '{}'", py_kind_name(count.kind)));
    return SqlValue{fmt::format("repeat({}, {})", text.sql, count.sql), PyKind::Text};
  }
  SqlValue a = as_number(l), b = as_number(r);
  // A column times a whole number (or another column) may be a text repeated.
  const bool open = a.kind == PyKind::Unknown || b.kind == PyKind::Unknown;
  if (open && a.kind != PyKind::Float && b.kind != PyKind::Float)
    return SqlValue{text_or_number_sql(ctx, "*", a, b), PyKind::Unknown};
  return SqlValue{fmt::format("({} * {})", a.sql, b.sql), numeric_kind(a.kind, b.kind)};
}

// Python's modulo, for whole numbers and floats alike: DuckDB's % keeps the dividend's sign
// (C's fmod for floats), so a remainder whose sign differs from the divisor's moves by one
// divisor. Written over the operands' own types, it needs no type test.
std::string python_mod_sql(const std::string& a, const std::string& b) {
  return fmt::format("CASE WHEN ({0} % {1}) <> 0 AND ((({0} % {1}) < 0) <> ({1} < 0)) THEN (({0} % {1}) + {1}) ELSE ({0} % {1}) END",
                     a, b);
}

Rendered render_division(const RenderContext& ctx, const PyExpr& node, const SqlValue& l, const SqlValue& r) {
  const std::string& op = node.text;
  SqlValue a = as_number(l), b = as_number(r);
  const bool checked = !nonzero_literal(*node.operands[1]);
  std::string zero = raise_sql(ctx, "division by zero");
  std::string sql = bind_sql({a.sql, b.sql}, [&](const std::vector<std::string>& o) {
    std::string value;
    if (op == "/") {
      // DuckDB divides whole numbers and decimals into a DOUBLE, as Python's / gives a float.
      value = fmt::format("({} / {})", o[0], o[1]);
    } else if (op == "%") {
      value = python_mod_sql(o[0], o[1]);
    } else {
      // a - mod(a, b) is a multiple of b: DuckDB's // divides whole numbers exactly and floats
      // as /, and round() takes away the float division's last-bit error, as Python's
      // float floor division does.
      value = fmt::format("round(({} - ({})) // {})", o[0], python_mod_sql(o[0], o[1]), o[1]);
    }
    return checked ? fmt::format("CASE WHEN {} = 0 THEN {} ELSE {} END", o[1], zero, value) : value;
  });
  return SqlValue{std::move(sql), op == "/" ? PyKind::Float : numeric_kind(a.kind, b.kind)};
}

// x ** y on floats: Python raises where C's pow gives a special value.
std::string float_power_sql(const RenderContext& ctx, const std::string& x, const std::string& y) {
  return fmt::format(
      "CASE WHEN {0} = 0 AND {1} < 0 THEN {2} WHEN {0} < 0 AND {1} <> trunc({1}) THEN {3} "
      "WHEN isinf(power({0}, {1})) AND isfinite({0}) AND isfinite({1}) THEN {4} ELSE power({0}, {1}) END",
      x, y, raise_sql(ctx, "0.0 cannot be raised to a negative power"),
      raise_sql(ctx, "a negative number raised to a fractional power is a complex number, which a column cannot hold"),
      raise_sql(ctx, "the result of ** is too large for a float"));
}

// x ** n on whole numbers, exactly: a product of n factors (DuckDB's power() works in DOUBLE
// and loses digits past 2**53). A negative n would make a float, which this whole-number
// result cannot hold; more than 63 factors of 2 or more overflow 64 bits anyway.
std::string int_power_sql(const RenderContext& ctx, const std::string& x, const std::string& n,
                          std::optional<long long> literal_n) {
  std::string product = fmt::format(
      "list_reduce(repeat([CAST({} AS BIGINT)], CAST({} AS BIGINT)), lambda __sorbel_x, __sorbel_y: __sorbel_x * __sorbel_y)",
      x, n);
  if (literal_n && *literal_n >= 1 && *literal_n <= 63) return product;
  return fmt::format(
      "CASE WHEN {0} IS NULL OR {1} IS NULL THEN NULL WHEN {1} < 0 THEN {2} WHEN {1} = 0 THEN 1 "
      "WHEN {0} = 0 OR {0} = 1 THEN {0} WHEN {0} = -1 THEN (CASE WHEN {1} % 2 = 0 THEN 1 ELSE -1 END) "
      "WHEN {1} > 63 THEN {3} ELSE {4} END",
      x, n,
      raise_sql(ctx, "a whole number raised to a negative power is a float; write float(x) ** n"),
      raise_sql(ctx, "the result of ** does not fit in a 64-bit integer"), product);
}

Rendered render_power(const RenderContext& ctx, const PyExpr& node, const SqlValue& l, const SqlValue& r) {
  SqlValue a = as_number(l), b = as_number(r);
  std::optional<long long> literal_n = integer_literal(*node.operands[1]);
  auto as_double = [](const std::string& s) { return fmt::format("CAST({} AS DOUBLE)", s); };
  // A negative literal exponent gives a float in Python whatever the base is.
  const bool negative_literal = literal_n && *literal_n < 0;
  if (a.kind == PyKind::Int && b.kind == PyKind::Int && !negative_literal) {
    std::string sql = bind_sql({a.sql, b.sql}, [&](const std::vector<std::string>& o) {
      return int_power_sql(ctx, o[0], o[1], literal_n);
    });
    return SqlValue{std::move(sql), PyKind::Int};
  }
  if (a.kind == PyKind::Float || b.kind == PyKind::Float || negative_literal ||
      (a.kind != PyKind::Unknown && b.kind != PyKind::Unknown)) {
    std::string sql = bind_sql({a.sql, b.sql}, [&](const std::vector<std::string>& o) {
      return float_power_sql(ctx, as_double(o[0]), as_double(o[1]));
    });
    return SqlValue{std::move(sql), PyKind::Float};
  }
  // The operands' types decide when the query is bound: whole numbers give a whole number,
  // anything with a float or a decimal gives a float. Both branches bind for every numeric
  // type and are cast to the type of the one taken.
  std::string sql = bind_sql({a.sql, b.sql}, [&](const std::vector<std::string>& o) {
    std::string floats = is_float_type_sql(fmt::format("({} + {})", o[0], o[1]));
    std::string type = type_choice_sql(floats, "CAST(0 AS DOUBLE)", "CAST(0 AS BIGINT)");
    return fmt::format("CASE WHEN {} THEN cast_to_type({}, {}) ELSE cast_to_type({}, {}) END", floats,
                       float_power_sql(ctx, as_double(o[0]), as_double(o[1])), type,
                       int_power_sql(ctx, o[0], o[1], literal_n), type);
  });
  return SqlValue{std::move(sql), PyKind::Unknown};
}

// A column in arithmetic: a BOOLEAN column counts as 0 or 1, as a truth value does in Python
// (DuckDB has no arithmetic on BOOLEAN); any other type is kept. The type test folds when the
// query is bound.
SqlValue column_operand(const PyExpr& node, SqlValue value) {
  if (node.kind != PyExprKind::ColumnRef || value.kind != PyKind::Unknown) return value;
  value.sql = fmt::format("cast_to_type({}, {})", value.sql,
                          type_choice_sql(fmt::format("(typeof({}) = 'BOOLEAN')", value.sql), "CAST(0 AS INTEGER)", value.sql));
  return value;
}

}  // namespace

SqlValue as_number(SqlValue value) {
  if (value.kind != PyKind::Bool) return value;
  return SqlValue{fmt::format("CAST({} AS INTEGER)", value.sql), PyKind::Int, value.literal};
}

Rendered render_arithmetic(const PyExpr& node, const RenderContext& ctx) {
  const std::string& op = node.text;
  auto left = render_value(*node.operands[0], ctx);
  if (!left) return left;
  auto right = render_value(*node.operands[1], ctx);
  if (!right) return right;
  *left = column_operand(*node.operands[0], std::move(*left));
  *right = column_operand(*node.operands[1], std::move(*right));
  const PyKind lk = left->kind, rk = right->kind;
  if (lk == PyKind::None || rk == PyKind::None || lk == PyKind::List || rk == PyKind::List)
    return unsupported_operands(op, lk, rk);
  if (op == "+") return render_plus(ctx, *left, *right);
  if (op == "*") return render_times(ctx, *left, *right);
  if (op == "%" && lk == PyKind::Text)
    return fail("'%' on a text is printf-style formatting, which is not supported; use an f-string");
  if (lk == PyKind::Text || rk == PyKind::Text) return unsupported_operands(op, lk, rk);
  if (op == "-") {
    SqlValue a = as_number(*left), b = as_number(*right);
    return SqlValue{fmt::format("({} - {})", a.sql, b.sql), numeric_kind(a.kind, b.kind)};
  }
  if (op == "**") return render_power(ctx, node, *left, *right);
  return render_division(ctx, node, *left, *right);
}

Rendered render_negation(const PyExpr& node, const RenderContext& ctx) {
  auto operand = render_value(*node.operands[0], ctx);
  if (!operand) return operand;
  if (operand->kind == PyKind::Text || operand->kind == PyKind::None || operand->kind == PyKind::List)
    return fail(fmt::format("bad operand type for unary -: '{}'", py_kind_name(operand->kind)));
  SqlValue x = as_number(column_operand(*node.operands[0], std::move(*operand)));
  return SqlValue{fmt::format("(- {})", x.sql), x.kind};
}

}  // namespace sorbel::pyexpr
