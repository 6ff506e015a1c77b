#include <charconv>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/base/sql/text.h"
#include "engine/builders/pyexpr/sql_internal.h"

namespace sorbel::pyexpr {

namespace {

// Operands up to this length are repeated where a form uses them; a longer one is bound once.
// Repeated operands cost nothing per row (DuckDB folds the type tests and shares the repeats),
// a binding costs a list and a lambda per row, so only long ones are bound.
constexpr std::size_t kRepeatableOperandLength = 2048;

// The lambda parameter of a binding. Bodies refer to nothing but it, so nested bindings (which
// sit in the bound operands, never in a body) may reuse the name.
constexpr std::string_view kBoundRow = "__sorbel_bound";

}  // namespace

const std::string_view kPyWhitespaceClass =
    R"([\t\n\x{0b}\x{0c}\r\x{1c}-\x{1f} \x{85}\x{a0}\x{1680}\x{2000}-\x{200a}\x{2028}\x{2029}\x{202f}\x{205f}\x{3000}])";

std::string_view py_kind_name(PyKind kind) {
  switch (kind) {
    case PyKind::Unknown: return "value";
    case PyKind::Int: return "int";
    case PyKind::Float: return "float";
    case PyKind::Bool: return "bool";
    case PyKind::Text: return "str";
    case PyKind::None: return "NoneType";
    case PyKind::List: return "list";
  }
  return "value";
}

bool is_number_kind(PyKind kind) {
  return kind == PyKind::Int || kind == PyKind::Float || kind == PyKind::Bool;
}

std::string raise_sql(const RenderContext& ctx, std::string_view message) {
  return fmt::format("error({})", sql_string_literal(fmt::format("{}: {}", ctx.place, message)));
}

std::string raise_dynamic_sql(const RenderContext& ctx, std::string_view message_sql) {
  return fmt::format("error(concat({}, {}))", sql_string_literal(fmt::format("{}: ", ctx.place)),
                     message_sql);
}

std::string bind_sql(const std::vector<std::string>& operands,
                     const std::function<std::string(const std::vector<std::string>&)>& body) {
  bool long_operand = false;
  for (const auto& o : operands) long_operand = long_operand || o.size() > kRepeatableOperandLength;
  if (!long_operand) return body(operands);
  std::vector<std::string> fields, refs;
  for (std::size_t i = 0; i < operands.size(); ++i) {
    fields.push_back(fmt::format("o{} := {}", i, operands[i]));
    refs.push_back(fmt::format("{}.o{}", kBoundRow, i));
  }
  return fmt::format("list_transform([struct_pack({})], lambda {}: {})[1]", fmt::join(fields, ", "),
                     kBoundRow, body(refs));
}

std::string is_text_type_sql(std::string_view sql) { return fmt::format("(typeof({}) = 'VARCHAR')", sql); }

std::string is_float_type_sql(std::string_view sql) {
  return fmt::format("regexp_matches(typeof({}), '^(FLOAT|DOUBLE|DECIMAL)')", sql);
}

std::string type_choice_sql(std::string_view condition, std::string_view when_true,
                            std::string_view when_false) {
  return fmt::format("struct_extract(struct_pack(t := {}, f := {}), CASE WHEN {} THEN 't' ELSE 'f' END)",
                     when_true, when_false, condition);
}

std::optional<long long> integer_literal(const PyExpr& node) {
  bool negative = false;
  const PyExpr* n = &node;
  if (n->kind == PyExprKind::Unary && n->text == "-") {
    negative = true;
    n = n->operands[0].get();
  }
  if (n->kind != PyExprKind::NumberLiteral || n->text.find('.') != std::string::npos) return std::nullopt;
  long long value = 0;
  auto [end, ec] = std::from_chars(n->text.data(), n->text.data() + n->text.size(), value);
  if (ec != std::errc() || end != n->text.data() + n->text.size()) return std::nullopt;
  return negative ? -value : value;
}

}  // namespace sorbel::pyexpr
