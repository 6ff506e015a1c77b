// The built-in functions with Python's meaning: len, abs, round (half to even), int, float,
// str, bool, min and max.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/base/sql/text.h"
#include "engine/builders/builder_helpers.h"
#include "engine/builders/pyexpr/sql_internal.h"

namespace sorbel::pyexpr {

namespace {

using builders::fail;

// Python's round() gives up on more digits than a double can show, returning the value.
constexpr long long kRoundDigitsMax = 323;
// Powers of ten up to 1e22 are exact doubles; rounding a float further left is refused.
constexpr long long kFloatRoundLeftMax = 22;
// HUGEINT holds 38 digits; any whole number it holds rounds to 0 further left.
constexpr long long kIntRoundLeftMax = 38;

// Python's repr() of a text, as its error messages quote a value.
std::string repr_sql(std::string_view text_sql) {
  return fmt::format("concat('''', {}, '''')", text_sql);
}

// round(x) of a float: the nearest whole number, a half going to the even neighbour. floor()
// and the difference to it are exact in binary floating point, so the tie test is exact.
std::string float_round_to_int_sql(const RenderContext& ctx, const std::string& x) {
  return bind_sql({x}, [&](const std::vector<std::string>& o) {
    return fmt::format(
        "CASE WHEN isnan({0}) THEN {1} WHEN isinf({0}) THEN {2} "
        "ELSE CAST(floor({0}) + (CASE WHEN {0} - floor({0}) > 0.5 OR ({0} - floor({0}) = 0.5 AND floor({0}) % 2 <> 0) "
        "THEN 1 ELSE 0 END) AS BIGINT) END",
        o[0], raise_sql(ctx, "cannot convert float NaN to integer"),
        raise_sql(ctx, "cannot convert float infinity to integer"));
  });
}

// round(x, n) of a float for n >= 0: printf rounds the exact binary value half to even, and
// reading its text back gives the nearest double, which is how Python rounds (round(2.675, 2)
// is 2.67 because 2.675 is stored as 2.67499999...).
std::string float_round_right_sql(const std::string& x, long long digits) {
  if (digits > kRoundDigitsMax) return x;
  return fmt::format("CAST(printf('%.{}f', {}) AS DOUBLE)", digits, x);
}

// round(x, -k) of a float: the remainder by 10**k (fmod, exact) against half of 10**k decides,
// a tie going to the even multiple; the sign is put back last so that -40.0 gives -0.0.
std::string float_round_left_sql(const std::string& x, long long places) {
  std::string p = fmt::format("CAST('1e{}' AS DOUBLE)", places);
  return bind_sql({x}, [&](const std::vector<std::string>& o) {
    std::string a = fmt::format("abs({})", o[0]);
    std::string r = fmt::format("({} % {})", a, p);
    return fmt::format(
        "CASE WHEN isinf({0}) OR isnan({0}) THEN {0} ELSE (CASE WHEN {0} < 0 THEN -1.0 ELSE 1.0 END) * "
        "(CASE WHEN 2 * {2} > {3} OR (2 * {2} = {3} AND (({1} - {2}) / {3}) % 2 = 1) THEN ({1} - {2}) + {3} "
        "ELSE {1} - {2} END) END",
        o[0], a, r, p);
  });
}

// round(x, -k) of a whole number, exactly, in HUGEINT: the floored remainder by 10**k against
// the rest of 10**k (no doubling, which could overflow), a tie going to the even multiple.
std::string int_round_left_sql(const std::string& x, long long places) {
  if (places > kIntRoundLeftMax) return fmt::format("CASE WHEN {} IS NULL THEN NULL ELSE 0 END", x);
  std::string p = fmt::format("CAST('1{}' AS HUGEINT)", std::string(static_cast<std::size_t>(places), '0'));
  return bind_sql({x}, [&](const std::vector<std::string>& o) {
    std::string h = fmt::format("CAST({} AS HUGEINT)", o[0]);
    std::string r = fmt::format("(CASE WHEN {0} % {1} < 0 THEN {0} % {1} + {1} ELSE {0} % {1} END)", h, p);
    std::string base = fmt::format("({} - {})", h, r);
    return fmt::format(
        "CAST(CASE WHEN {0} > {1} - {0} OR ({0} = {1} - {0} AND ({2} // {1}) % 2 <> 0) THEN {2} + {1} ELSE {2} END AS BIGINT)",
        r, p, base);
  });
}

Rendered render_round(const PyExpr& call, const RenderContext& ctx) {
  auto value = render_value(*call.items[0], ctx);
  if (!value) return value;
  SqlValue x = as_number(std::move(*value));
  if (x.kind == PyKind::Text || x.kind == PyKind::None || x.kind == PyKind::List)
    return fail(fmt::format("type {} doesn't define __round__ method", py_kind_name(x.kind)));

  const bool to_int = call.items.size() == 1 || call.items[1]->kind == PyExprKind::NoneLiteral;
  std::optional<long long> digits;
  if (!to_int) {
    digits = integer_literal(*call.items[1]);
    if (!digits)
      return fail("round() takes its number of digits as a whole number written in the expression, such as round(x, 2)");
    if (*digits < -kFloatRoundLeftMax && x.kind != PyKind::Int)
      return fail(fmt::format("round() to more than {} places left of the point is not supported", kFloatRoundLeftMax));
  }
  auto float_form = [&](const std::string& f) {
    if (to_int) return float_round_to_int_sql(ctx, f);
    return *digits >= 0 ? float_round_right_sql(f, *digits) : float_round_left_sql(f, -*digits);
  };
  auto int_form = [&](const std::string& i) {
    if (to_int) return fmt::format("CAST({} AS BIGINT)", i);
    return *digits >= 0 ? i : int_round_left_sql(i, -*digits);
  };
  if (x.kind == PyKind::Int) return SqlValue{int_form(x.sql), PyKind::Int};
  if (x.kind == PyKind::Float) return SqlValue{float_form(x.sql), to_int ? PyKind::Int : PyKind::Float};

  // The column's type decides when the query is bound: a float or a decimal rounds as a float,
  // a whole number as a whole number, a text is refused as Python refuses it.
  std::string sql = bind_sql({x.sql}, [&](const std::vector<std::string>& o) {
    std::string floats = is_float_type_sql(o[0]);
    std::string refuse = raise_sql(ctx, "type str doesn't define __round__ method");
    std::string as_double = fmt::format("CAST({} AS DOUBLE)", o[0]);
    if (to_int) {
      return fmt::format("CASE WHEN {} THEN {} WHEN {} THEN {} ELSE {} END", is_text_type_sql(o[0]), refuse, floats,
                         float_form(as_double), int_form(o[0]));
    }
    std::string type = type_choice_sql(floats, "CAST(0 AS DOUBLE)", o[0]);
    return fmt::format("CASE WHEN {} THEN {} WHEN {} THEN cast_to_type({}, {}) ELSE cast_to_type({}, {}) END",
                       is_text_type_sql(o[0]), refuse, floats, float_form(as_double), type, int_form(o[0]), type);
  });
  return SqlValue{std::move(sql), to_int ? PyKind::Int : PyKind::Unknown};
}

// int() of a float truncates toward zero; NaN and infinity have no integer.
std::string float_to_int_sql(const RenderContext& ctx, const std::string& x) {
  return bind_sql({x}, [&](const std::vector<std::string>& o) {
    return fmt::format("CASE WHEN isnan({0}) THEN {1} WHEN isinf({0}) THEN {2} ELSE CAST(trunc({0}) AS BIGINT) END",
                       o[0], raise_sql(ctx, "cannot convert float NaN to integer"),
                       raise_sql(ctx, "cannot convert float infinity to integer"));
  });
}

// int() of a text takes Python's integer literal: blanks around, a sign, digits with single
// underscores between them; anything else ("1.5", "abc") is an error, as in Python.
std::string text_to_int_sql(const RenderContext& ctx, const std::string& s) {
  return bind_sql({s}, [&](const std::vector<std::string>& o) {
    std::string pattern = fmt::format("{0}*[+-]?[0-9]+(_[0-9]+)*{0}*", kPyWhitespaceClass);
    return fmt::format(
        "CASE WHEN {0} IS NULL THEN NULL WHEN regexp_full_match({0}, {1}) "
        "THEN CAST(regexp_replace({0}, {2}, '', 'g') AS BIGINT) ELSE {3} END",
        o[0], sql_string_literal(pattern), sql_string_literal(fmt::format("{}|_", kPyWhitespaceClass)),
        raise_dynamic_sql(ctx, fmt::format("concat('invalid literal for int() with base 10: ', {})", repr_sql(o[0]))));
  });
}

// float() of a text takes Python's float literal (digits with single underscores, a point, an
// exponent) or inf, infinity and nan in any case, with blanks around.
std::string text_to_float_sql(const RenderContext& ctx, const std::string& s) {
  return bind_sql({s}, [&](const std::vector<std::string>& o) {
    std::string digits = "[0-9](_?[0-9])*";
    std::string number = fmt::format("{0}*[+-]?(({1})?\\.{1}|{1}\\.?)([eE][+-]?{1})?{0}*", kPyWhitespaceClass, digits);
    std::string named = fmt::format("(?i){0}*[+-]?(inf|infinity|nan){0}*", kPyWhitespaceClass);
    return fmt::format(
        "CASE WHEN {0} IS NULL THEN NULL WHEN regexp_full_match({0}, {1}) OR regexp_full_match({0}, {2}) "
        "THEN CAST(regexp_replace({0}, {3}, '', 'g') AS DOUBLE) ELSE {4} END",
        o[0], sql_string_literal(number), sql_string_literal(named),
        sql_string_literal(fmt::format("{}|_", kPyWhitespaceClass)),
        raise_dynamic_sql(ctx, fmt::format("concat('could not convert string to float: ', {})", repr_sql(o[0]))));
  });
}

Rendered render_int(const SqlValue& x, const RenderContext& ctx) {
  switch (x.kind) {
    case PyKind::Int: return x;
    case PyKind::Bool: return SqlValue{fmt::format("CAST({} AS BIGINT)", x.sql), PyKind::Int};
    case PyKind::Float: return SqlValue{float_to_int_sql(ctx, x.sql), PyKind::Int};
    case PyKind::Text: return SqlValue{text_to_int_sql(ctx, x.sql), PyKind::Int};
    case PyKind::None:
    case PyKind::List:
      return fail(fmt::format("int() argument must be a string, a bytes-like object or a real number, not '{}'",
                              py_kind_name(x.kind)));
    case PyKind::Unknown: break;
  }
  // A decimal is truncated in its own text, which keeps every digit a DOUBLE would lose.
  std::string sql = bind_sql({x.sql}, [&](const std::vector<std::string>& o) {
    return fmt::format(
        "CASE WHEN {0} THEN {1} WHEN regexp_matches(typeof({2}), '^(FLOAT|DOUBLE)') THEN {3} "
        "WHEN starts_with(typeof({2}), 'DECIMAL') THEN CAST(split_part(CAST({2} AS VARCHAR), '.', 1) AS BIGINT) "
        "ELSE CAST({2} AS BIGINT) END",
        is_text_type_sql(o[0]), text_to_int_sql(ctx, fmt::format("CAST({} AS VARCHAR)", o[0])), o[0],
        float_to_int_sql(ctx, fmt::format("CAST({} AS DOUBLE)", o[0])));
  });
  return SqlValue{std::move(sql), PyKind::Int};
}

Rendered render_float(const SqlValue& x, const RenderContext& ctx) {
  switch (x.kind) {
    case PyKind::Float: return x;
    case PyKind::Int:
    case PyKind::Bool: return SqlValue{fmt::format("CAST({} AS DOUBLE)", x.sql), PyKind::Float};
    case PyKind::Text: return SqlValue{text_to_float_sql(ctx, x.sql), PyKind::Float};
    case PyKind::None:
    case PyKind::List:
      return fail(fmt::format("float() argument must be a string or a real number, not '{}'", py_kind_name(x.kind)));
    case PyKind::Unknown: break;
  }
  std::string sql = bind_sql({x.sql}, [&](const std::vector<std::string>& o) {
    return fmt::format("CASE WHEN {} THEN {} ELSE CAST({} AS DOUBLE) END", is_text_type_sql(o[0]),
                       text_to_float_sql(ctx, fmt::format("CAST({} AS VARCHAR)", o[0])), o[0]);
  });
  return SqlValue{std::move(sql), PyKind::Float};
}

// min() and max(): Python compares the values themselves, so a missing one (None) gives no
// answer, where DuckDB's least() and greatest() would skip it.
Rendered render_extreme(const PyExpr& call, const RenderContext& ctx, bool largest) {
  std::vector<SqlValue> args;
  PyKind kind = PyKind::None;
  for (const auto& item : call.items) {
    auto value = render_value(*item, ctx);
    if (!value) return value;
    if (value->kind == PyKind::None || value->kind == PyKind::List)
      return fail(fmt::format("{}() cannot compare a {}", largest ? "max" : "min", py_kind_name(value->kind)));
    auto joined = common_kind(kind, value->kind, fmt::format("{}()", largest ? "max" : "min"));
    if (!joined) return std::unexpected(std::move(joined).error());
    kind = *joined;
    args.push_back(std::move(*value));
  }
  std::vector<std::string> sqls;
  for (auto& a : args) {
    if (is_number_kind(kind) && a.kind == PyKind::Bool) a = as_number(a);
    sqls.push_back(a.sql);
  }
  std::string sql = bind_sql(sqls, [&](const std::vector<std::string>& o) {
    std::vector<std::string> tests;
    for (std::size_t i = 0; i < o.size(); ++i)
      if (!args[i].literal) tests.push_back(fmt::format("{} IS NULL", o[i]));
    std::string call_sql = fmt::format("{}({})", largest ? "greatest" : "least", fmt::join(o, ", "));
    if (tests.empty()) return call_sql;
    return fmt::format("CASE WHEN {} THEN NULL ELSE {} END", fmt::join(tests, " OR "), call_sql);
  });
  return SqlValue{std::move(sql), kind};
}

bool one_of_names(std::string_view name, std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (n == name) return true;
  return false;
}

}  // namespace

Rendered render_call(const PyExpr& call, const RenderContext& ctx) {
  const std::string& name = call.text;
  const auto& args = call.items;
  const std::size_t n = args.size();
  auto single = [&]() { return render_value(*args[0], ctx); };

  if (name == "len" && n == 1) {
    auto x = single();
    if (!x) return x;
    if (x->kind != PyKind::Text && x->kind != PyKind::List && x->kind != PyKind::Unknown)
      return fail(fmt::format("object of type '{}' has no len()", py_kind_name(x->kind)));
    return SqlValue{fmt::format("length({})", x->sql), PyKind::Int};
  }
  if (name == "abs" && n == 1) {
    auto x = single();
    if (!x) return x;
    if (x->kind == PyKind::Text || x->kind == PyKind::None || x->kind == PyKind::List)
      return fail(fmt::format("bad operand type for abs(): '{}'", py_kind_name(x->kind)));
    SqlValue v = as_number(std::move(*x));
    return SqlValue{fmt::format("abs({})", v.sql), v.kind};
  }
  if (name == "round" && (n == 1 || n == 2)) return render_round(call, ctx);
  if (name == "int" && n == 1) {
    auto x = single();
    if (!x) return x;
    return render_int(*x, ctx);
  }
  if (name == "float" && n == 1) {
    auto x = single();
    if (!x) return x;
    return render_float(*x, ctx);
  }
  if (name == "str" && n == 1) {
    auto x = single();
    if (!x) return x;
    return SqlValue{str_sql(*x), PyKind::Text};
  }
  if (name == "bool" && n == 1) {
    auto x = single();
    if (!x) return x;
    std::string truth = truth_sql(*x);
    return SqlValue{x->kind == PyKind::Bool ? fmt::format("coalesce({}, FALSE)", truth) : truth, PyKind::Bool};
  }
  if (name == "min" && n >= 2) return render_extreme(call, ctx, false);
  if (name == "max" && n >= 2) return render_extreme(call, ctx, true);
  if (one_of_names(name, {"sum", "any", "all", "sorted", "list", "set"})) {
    return fail(fmt::format(
        "'{}' works on a collection, which a per-row expression does not have; use an Aggregate "
        "node instead",
        name));
  }
  if (one_of_names(name, {"open", "eval", "exec", "__import__", "input"}))
    return fail(fmt::format("'{}' is not allowed", name));
  return fail(fmt::format("unsupported function '{}' with {} argument(s)", name, n));
}

}  // namespace sorbel::pyexpr
