#include "engine/builders/pyexpr/render.h"

#include <algorithm>

#include <fmt/format.h>

#include "engine/base/sql/text.h"
#include "engine/builders/builder_helpers.h"
#include "engine/builders/pyexpr/sql_internal.h"

namespace sorbel {

namespace pyexpr {

namespace {

using builders::fail;

// A generated expression larger than this is refused rather than handed to DuckDB.
constexpr std::size_t kMaxTranslatedSize = 1024 * 1024;

// Python's number literals: digits with at most one point. A float becomes a DOUBLE from its
// text (a bare 1.2 would be DuckDB's exact DECIMAL, which computes 3 * 1.2 as 3.6 where Python
// gives 3.5999999999999996).
Rendered render_number(const std::string& text) {
  auto points = std::count(text.begin(), text.end(), '.');
  if (points > 1) return fail(fmt::format("'{}' is not a valid number", text));
  if (points == 1 || text.find_first_of("eE") != std::string::npos)
    return SqlValue{fmt::format("CAST({} AS DOUBLE)", sql_string_literal(text)), PyKind::Float, true};
  if (text.size() > 1 && text[0] == '0' && text.find_first_not_of('0') != std::string::npos)
    return fail(fmt::format("leading zeros in decimal integer literals are not permitted: {}", text));
  // HUGEINT holds 38 digits; a longer literal would silently become a DOUBLE in DuckDB.
  if (text.size() > 38) return fail(fmt::format("the whole number {} is too large (at most 38 digits)", text));
  return SqlValue{text, PyKind::Int, true};
}

bool is_comparison(std::string_view op) {
  return op == "=" || op == "<>" || op == "<" || op == "<=" || op == ">" || op == ">=";
}

RenderedSql checked_size(std::string sql) {
  if (sql.size() > kMaxTranslatedSize)
    return fail("the expression is too large to translate; split it over several columns");
  return sql;
}

}  // namespace

Rendered render_value(const PyExpr& node, const RenderContext& ctx) {
  switch (node.kind) {
    case PyExprKind::ColumnRef: return SqlValue{quote_ident(node.text), PyKind::Unknown, false, true};
    case PyExprKind::NumberLiteral: return render_number(node.text);
    case PyExprKind::TextLiteral: return SqlValue{sql_string_literal(node.text), PyKind::Text, true};
    case PyExprKind::FormatString: return render_format_string(node, ctx);
    case PyExprKind::BoolLiteral: return SqlValue{node.flag ? "TRUE" : "FALSE", PyKind::Bool, true};
    case PyExprKind::NoneLiteral: return SqlValue{"NULL", PyKind::None};
    case PyExprKind::Unary:
      return node.text == "NOT" ? render_logic(node, ctx) : render_negation(node, ctx);
    case PyExprKind::Binary: {
      if (node.text == "AND" || node.text == "OR") return render_logic(node, ctx);
      if (!is_comparison(node.text)) return render_arithmetic(node, ctx);
      auto left = render_value(*node.operands[0], ctx);
      if (!left) return left;
      auto right = render_value(*node.operands[1], ctx);
      if (!right) return right;
      return render_comparison(node.text, *left, *right);
    }
    case PyExprKind::Conditional: return render_conditional(node, ctx);
    case PyExprKind::Membership: return render_membership(node, ctx);
    case PyExprKind::NoneTest: {
      auto operand = render_value(*node.operands[0], ctx);
      if (!operand) return operand;
      return SqlValue{fmt::format("({}{})", operand->sql, node.flag ? " IS NOT NULL" : " IS NULL"), PyKind::Bool};
    }
    case PyExprKind::Tuple: return fail("a bare tuple is only supported on the right of 'in'");
    case PyExprKind::FunctionCall: return render_call(node, ctx);
    case PyExprKind::MethodCall: return render_method(node, ctx);
  }
  return fail("unsupported expression");
}

}  // namespace pyexpr

std::expected<std::string, std::string> translate_py_expr(std::string_view text, std::string_view place) {
  auto tree = parse_py_expr(text);
  if (!tree) return std::unexpected(std::move(tree).error());
  auto value = pyexpr::render_value(**tree, pyexpr::RenderContext{std::string(place)});
  if (!value) return std::unexpected(std::move(value).error());
  return pyexpr::checked_size(std::move(value->sql));
}

std::expected<std::string, std::string> translate_py_condition(std::string_view text, std::string_view place) {
  auto tree = parse_py_expr(text);
  if (!tree) return std::unexpected(std::move(tree).error());
  auto sql = pyexpr::render_truth(**tree, pyexpr::RenderContext{std::string(place)});
  if (!sql) return sql;
  return pyexpr::checked_size(std::move(*sql));
}

}  // namespace sorbel
