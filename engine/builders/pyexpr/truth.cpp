// Truth values, comparisons, and/or/not, conditionals and membership with Python's rules.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/builders/builder_helpers.h"
#include "engine/builders/pyexpr/sql_internal.h"

namespace sorbel::pyexpr {

namespace {

using builders::fail;

// The Python spelling of a comparison the parser stored in SQL spelling, for messages.
std::string_view python_comparison(std::string_view op) {
  if (op == "=") return "==";
  if (op == "<>") return "!=";
  return op;
}

// Python's truth of a value whose type is only known when DuckDB binds the query. Every branch
// goes through VARCHAR, which every type casts to, so the form binds whatever the type is;
// typeof() folds, so only one branch is evaluated.
std::string unknown_truth_sql(std::string_view x) {
  return bind_sql({std::string(x)}, [](const std::vector<std::string>& o) {
    return fmt::format(
        "CASE WHEN {0} IS NULL THEN FALSE WHEN typeof({0}) = 'BOOLEAN' THEN CAST({0} AS VARCHAR) = 'true' "
        "WHEN typeof({0}) = 'VARCHAR' THEN CAST({0} AS VARCHAR) <> '' "
        "WHEN regexp_matches(typeof({0}), "
        "'^(TINYINT|SMALLINT|INTEGER|BIGINT|HUGEINT|UTINYINT|USMALLINT|UINTEGER|UBIGINT|UHUGEINT|FLOAT|DOUBLE|DECIMAL)') "
        "THEN TRY_CAST(CAST({0} AS VARCHAR) AS DOUBLE) <> 0 "
        "WHEN ends_with(typeof({0}), '[]') THEN CAST({0} AS VARCHAR) <> '[]' ELSE TRUE END",
        o[0]);
  });
}

// The two values of a construct that yields either: a truth value beside a number counts as
// 0 or 1, so that SQL can give both one type.
void align_numbers(SqlValue& a, SqlValue& b) {
  if (a.kind == PyKind::Bool && (b.kind == PyKind::Int || b.kind == PyKind::Float)) a = as_number(a);
  if (b.kind == PyKind::Bool && (a.kind == PyKind::Int || a.kind == PyKind::Float)) b = as_number(b);
}

}  // namespace

std::string truth_sql(const SqlValue& value) {
  const std::string& x = value.sql;
  switch (value.kind) {
    case PyKind::Bool: return x;
    case PyKind::Int:
    case PyKind::Float: return fmt::format("coalesce(({} <> 0), FALSE)", x);
    case PyKind::Text: return fmt::format("coalesce(({} <> ''), FALSE)", x);
    case PyKind::None: return "FALSE";
    case PyKind::List: return fmt::format("coalesce((len({}) > 0), FALSE)", x);
    case PyKind::Unknown: return unknown_truth_sql(x);
  }
  return unknown_truth_sql(x);
}

RenderedSql render_truth(const PyExpr& node, const RenderContext& ctx) {
  if (node.kind == PyExprKind::Unary && node.text == "NOT") {
    auto inner = render_truth(*node.operands[0], ctx);
    if (!inner) return inner;
    return fmt::format("(NOT {})", *inner);
  }
  if (node.kind == PyExprKind::Binary && (node.text == "AND" || node.text == "OR")) {
    auto left = render_truth(*node.operands[0], ctx);
    if (!left) return left;
    auto right = render_truth(*node.operands[1], ctx);
    if (!right) return right;
    return fmt::format("({} {} {})", *left, node.text, *right);
  }
  auto value = render_value(node, ctx);
  if (!value) return std::unexpected(std::move(value).error());
  return truth_sql(*value);
}

std::expected<PyKind, std::string> common_kind(PyKind a, PyKind b, std::string_view construct) {
  if (a == b) return a;
  if (a == PyKind::None) return b;
  if (b == PyKind::None) return a;
  bool a_number = is_number_kind(a), b_number = is_number_kind(b);
  if (a_number && b_number) return a == PyKind::Float || b == PyKind::Float ? PyKind::Float : PyKind::Int;
  if (a == PyKind::Unknown || b == PyKind::Unknown) return PyKind::Unknown;
  auto with_article = [](PyKind k) {
    std::string_view name = py_kind_name(k);
    return fmt::format("{} {}", name.starts_with('i') ? "an" : "a", name);
  };
  return fail(fmt::format("{} gives {} in one case and {} in the other; a column holds values of one type",
                          construct, with_article(a), with_article(b)));
}

Rendered render_comparison(std::string_view op, const SqlValue& left_in, const SqlValue& right_in) {
  SqlValue left = left_in, right = right_in;
  align_numbers(left, right);
  const bool text_vs_number = (left.kind == PyKind::Text && is_number_kind(right.kind)) ||
                              (right.kind == PyKind::Text && is_number_kind(left.kind));
  if (op == "=" || op == "<>") {
    const bool equal = op == "=";
    // Python's == never fails: None equals only None, and a text never equals a number.
    if (left.kind == PyKind::None && right.kind == PyKind::None) return SqlValue{equal ? "TRUE" : "FALSE", PyKind::Bool};
    if (left.kind == PyKind::None || right.kind == PyKind::None) {
      const SqlValue& other = left.kind == PyKind::None ? right : left;
      return SqlValue{fmt::format("({}{})", other.sql, equal ? " IS NULL" : " IS NOT NULL"), PyKind::Bool};
    }
    if (text_vs_number) return SqlValue{equal ? "FALSE" : "TRUE", PyKind::Bool};
    // None == None holds and None != 'x' holds in Python; SQL's = gives NULL for both. Where a
    // NULL may stand for a Python error instead, = keeps it NULL, so the row is not kept.
    const bool nulls_are_none = (left.literal || left.column) && (right.literal || right.column);
    const std::string_view distinct = !nulls_are_none ? (equal ? "=" : "<>")
                                      : equal         ? "IS NOT DISTINCT FROM"
                                                      : "IS DISTINCT FROM";
    const bool left_open = left.kind == PyKind::Unknown, right_open = right.kind == PyKind::Unknown;
    if (!left_open && !right_open)
      return SqlValue{fmt::format("({} {} {})", left.sql, distinct, right.sql), PyKind::Bool};
    // DuckDB would read a text as a number to compare it with one ('42' == 42 would hold, and
    // 'abc' == 42 would fail); in Python a text never equals a number. The type test folds
    // when the query is bound, and the branch not taken is dropped unevaluated.
    std::string unequal = equal ? "FALSE" : "TRUE";
    std::string sql = bind_sql({left.sql, right.sql}, [&](const std::vector<std::string>& o) {
      if (left_open && right_open)
        return fmt::format("CASE WHEN {} <> {} THEN {} ELSE ({} {} {}) END", is_text_type_sql(o[0]), is_text_type_sql(o[1]),
                           unequal, o[0], distinct, o[1]);
      const std::string& open = left_open ? o[0] : o[1];
      const std::string& known = left_open ? o[1] : o[0];
      const PyKind known_kind = left_open ? right.kind : left.kind;
      if (known_kind == PyKind::Text)
        return fmt::format("CASE WHEN {} THEN (CAST({} AS VARCHAR) {} {}) ELSE {} END", is_text_type_sql(open), open,
                           distinct, known, unequal);
      if (is_number_kind(known_kind))
        return fmt::format("CASE WHEN {} THEN {} ELSE ({} {} {}) END", is_text_type_sql(open), unequal, open, distinct,
                           known);
      return fmt::format("({} {} {})", o[0], distinct, o[1]);
    });
    return SqlValue{std::move(sql), PyKind::Bool};
  }
  // Ordering a text against a number, or anything against None, raises TypeError in Python.
  const bool known = left.kind != PyKind::Unknown && right.kind != PyKind::Unknown;
  const bool unordered = left.kind == PyKind::None || right.kind == PyKind::None ||
                         (known && (text_vs_number || (left.kind == PyKind::List) != (right.kind == PyKind::List)));
  if (unordered) {
    return fail(fmt::format("'{}' not supported between instances of '{}' and '{}'", python_comparison(op),
                            py_kind_name(left.kind), py_kind_name(right.kind)));
  }
  return SqlValue{fmt::format("({} {} {})", left.sql, op, right.sql), PyKind::Bool};
}

Rendered render_logic(const PyExpr& node, const RenderContext& ctx) {
  if (node.kind == PyExprKind::Unary) {
    auto inner = render_truth(*node.operands[0], ctx);
    if (!inner) return std::unexpected(std::move(inner).error());
    return SqlValue{fmt::format("(NOT {})", *inner), PyKind::Bool};
  }
  auto left = render_value(*node.operands[0], ctx);
  if (!left) return left;
  auto right = render_value(*node.operands[1], ctx);
  if (!right) return right;
  if (left->kind == PyKind::Bool && right->kind == PyKind::Bool)
    return SqlValue{fmt::format("({} {} {})", left->sql, node.text, right->sql), PyKind::Bool};
  // Python's `a or b` is a when a is true, else b; `a and b` is a when a is false, else b.
  const bool is_or = node.text == "OR";
  auto kind = common_kind(left->kind, right->kind, is_or ? "'or'" : "'and'");
  if (!kind) return std::unexpected(std::move(kind).error());
  align_numbers(*left, *right);
  const PyKind left_kind = left->kind;
  std::string sql = bind_sql({left->sql, right->sql}, [&](const std::vector<std::string>& o) {
    std::string test = truth_sql(SqlValue{o[0], left_kind});
    return is_or ? fmt::format("CASE WHEN {} THEN {} ELSE {} END", test, o[0], o[1])
                 : fmt::format("CASE WHEN {} THEN {} ELSE {} END", test, o[1], o[0]);
  });
  return SqlValue{std::move(sql), *kind};
}

Rendered render_conditional(const PyExpr& node, const RenderContext& ctx) {
  auto condition = render_truth(*node.operands[0], ctx);
  if (!condition) return std::unexpected(std::move(condition).error());
  auto body = render_value(*node.operands[1], ctx);
  if (!body) return body;
  auto alternative = render_value(*node.operands[2], ctx);
  if (!alternative) return alternative;
  auto kind = common_kind(body->kind, alternative->kind, "this conditional");
  if (!kind) return std::unexpected(std::move(kind).error());
  align_numbers(*body, *alternative);
  return SqlValue{fmt::format("CASE WHEN {} THEN {} ELSE {} END", *condition, body->sql, alternative->sql), *kind};
}

// Python's `x in (a, b)` compares with ==: None is in a list that holds None, and a missing
// value is in no other list (SQL's IN would answer NULL for both).
Rendered render_membership(const PyExpr& node, const RenderContext& ctx) {
  auto operand = render_value(*node.operands[0], ctx);
  if (!operand) return operand;
  bool has_none = false;
  std::vector<std::string> items;
  for (const auto& item : node.items) {
    auto value = render_value(*item, ctx);
    if (!value) return value;
    if (value->kind == PyKind::None) {
      has_none = true;
      continue;
    }
    items.push_back(std::move(value->sql));
  }
  std::string sql = bind_sql({operand->sql}, [&](const std::vector<std::string>& o) {
    std::string found = items.empty() ? std::string()
                                      : fmt::format("coalesce(({} IN ({})), FALSE)", o[0], fmt::join(items, ", "));
    if (!has_none) return found;
    std::string null_test = fmt::format("({} IS NULL)", o[0]);
    return found.empty() ? null_test : fmt::format("({} OR {})", null_test, found);
  });
  if (node.flag) sql = fmt::format("(NOT {})", sql);
  return SqlValue{std::move(sql), PyKind::Bool};
}

}  // namespace sorbel::pyexpr
