// Text methods, str() and f-strings with Python's meaning.

#include <fmt/format.h>

#include "engine/base/sql/text.h"
#include "engine/builders/builder_helpers.h"
#include "engine/builders/pyexpr/render.h"
#include "engine/builders/pyexpr/sql_internal.h"

namespace sorbel::pyexpr {

namespace {

using builders::fail;

bool text_like(PyKind kind) { return kind == PyKind::Text || kind == PyKind::Unknown; }

// Python's str.strip() family without an argument removes every character str.isspace()
// accepts; DuckDB's trim() without one removes spaces only.
std::string strip_blanks_sql(std::string_view x, bool left, bool right) {
  std::string pattern;
  if (left) pattern = fmt::format("^{}+", kPyWhitespaceClass);
  if (right) pattern += fmt::format("{}{}+$", pattern.empty() ? "" : "|", kPyWhitespaceClass);
  return fmt::format("regexp_replace({}, {}, '', 'g')", x, sql_string_literal(pattern));
}

// The literal text of an argument, when it is one.
std::optional<std::string> text_literal(const PyExpr& node) {
  if (node.kind != PyExprKind::TextLiteral) return std::nullopt;
  return node.text;
}

// text.replace(old, new): Python puts `new` between every character (and at both ends) when
// `old` is empty, where DuckDB's replace() changes nothing.
std::string replace_sql(const PyExpr& old_node, const std::string& x, const std::string& old_text,
                        const std::string& new_text) {
  auto old_literal = text_literal(old_node);
  if (old_literal && !old_literal->empty()) return fmt::format("replace({}, {}, {})", x, old_text, new_text);
  return bind_sql({x, old_text, new_text}, [](const std::vector<std::string>& o) {
    return fmt::format(
        "CASE WHEN {1} = '' THEN (CASE WHEN {0} = '' THEN {2} ELSE {2} || array_to_string(string_split({0}, ''), {2}) || {2} END) "
        "ELSE replace({0}, {1}, {2}) END",
        o[0], o[1], o[2]);
  });
}

// text.zfill(width): zeros after a leading sign, and a text already as wide is kept whole
// (DuckDB's lpad() would cut it).
std::string zfill_sql(const std::string& x, const std::string& width) {
  return bind_sql({x, width}, [](const std::vector<std::string>& o) {
    return fmt::format(
        "CASE WHEN length({0}) >= {1} THEN {0} WHEN left({0}, 1) IN ('+', '-') "
        "THEN left({0}, 1) || lpad(substr({0}, 2), CAST({1} - 1 AS INTEGER), '0') ELSE lpad({0}, CAST({1} AS INTEGER), '0') END",
        o[0], o[1]);
  });
}

Rendered render_split(const RenderContext& ctx, const PyExpr& sep_node, const std::string& x, const SqlValue& sep) {
  if (sep.kind == PyKind::None)
    return fail("split() without a separator is not supported; give one, such as split(',')");
  if (!text_like(sep.kind)) return fail(fmt::format("must be str or None, not {}", py_kind_name(sep.kind)));
  auto literal = text_literal(sep_node);
  if (literal && literal->empty()) return fail("empty separator");
  if (literal) return SqlValue{fmt::format("string_split({}, {})", x, sep.sql), PyKind::List};
  std::string sql = bind_sql({x, sep.sql}, [&](const std::vector<std::string>& o) {
    return fmt::format("CASE WHEN {1} = '' THEN {2} ELSE string_split({0}, {1}) END", o[0], o[1],
                       raise_sql(ctx, "empty separator"));
  });
  return SqlValue{std::move(sql), PyKind::List};
}

}  // namespace

std::string str_sql(const SqlValue& value) {
  const std::string& x = value.sql;
  switch (value.kind) {
    case PyKind::Text: return value.literal ? x : fmt::format("coalesce({}, 'None')", x);
    case PyKind::Int:
    case PyKind::Float: return fmt::format("coalesce(CAST({} AS VARCHAR), 'None')", x);
    case PyKind::None: return "'None'";
    case PyKind::Bool:
      return bind_sql({x}, [](const std::vector<std::string>& o) {
        return fmt::format("CASE WHEN {0} THEN 'True' WHEN NOT {0} THEN 'False' ELSE 'None' END", o[0]);
      });
    case PyKind::List:
      return bind_sql({x}, [](const std::vector<std::string>& o) {
        return fmt::format(
            "coalesce('[' || array_to_string(list_transform({}, lambda __sorbel_item: coalesce('''' || __sorbel_item || '''', "
            "'None')), ', ') || ']', 'None')",
            o[0]);
      });
    case PyKind::Unknown: break;
  }
  // DuckDB writes a DOUBLE as Python's repr() does (1.0, 1e+16, 0.30000000000000004); a FLOAT
  // is widened first, as Python holds every float as a double, and a DECIMAL, which follows
  // float rules here, is written as the float it is (12.5, not 12.50).
  return bind_sql({x}, [](const std::vector<std::string>& o) {
    return fmt::format(
        "CASE WHEN {0} IS NULL THEN 'None' WHEN typeof({0}) = 'BOOLEAN' THEN (CASE WHEN CAST({0} AS VARCHAR) = 'true' "
        "THEN 'True' ELSE 'False' END) WHEN regexp_matches(typeof({0}), '^(FLOAT|DECIMAL)') THEN CAST(CAST({0} AS DOUBLE) AS VARCHAR) "
        "ELSE CAST({0} AS VARCHAR) END",
        o[0]);
  });
}

Rendered render_format_string(const PyExpr& node, const RenderContext& ctx) {
  if (node.parts.empty()) return SqlValue{"''", PyKind::Text, true};
  std::string out = "concat(";
  for (std::size_t i = 0; i < node.parts.size(); ++i) {
    if (i > 0) out += ", ";
    const auto& part = node.parts[i];
    if (!part.expr) {
      out += sql_string_literal(part.literal);
      continue;
    }
    // f'{x}' is format(x, ''), which is str(x) for every value a row holds.
    auto value = render_value(*part.expr, ctx);
    if (!value) return value;
    out += str_sql(*value);
  }
  out += ')';
  return SqlValue{std::move(out), PyKind::Text};
}

Rendered render_method(const PyExpr& call, const RenderContext& ctx) {
  const std::string& name = call.text;
  const auto& args = call.items;
  const std::size_t n = args.size();
  if (name == "format") return fail("str.format is not supported; use an f-string");
  const bool known = (n == 0 && (name == "upper" || name == "lower" || name == "lstrip" || name == "rstrip" ||
                                 name == "title")) ||
                     (n <= 1 && name == "strip") || (n == 2 && name == "replace") ||
                     (n == 1 && (name == "startswith" || name == "endswith" || name == "zfill" || name == "split"));
  if (!known) return fail(fmt::format("unsupported method '.{}()' with {} argument(s)", name, n));

  auto receiver = render_value(*call.operands[0], ctx);
  if (!receiver) return receiver;
  if (!text_like(receiver->kind))
    return fail(fmt::format("'{}' object has no attribute '{}'", py_kind_name(receiver->kind), name));
  std::vector<SqlValue> values;
  for (const auto& a : args) {
    auto v = render_value(*a, ctx);
    if (!v) return v;
    values.push_back(std::move(*v));
  }
  const std::string& x = receiver->sql;
  auto text_argument = [&](std::size_t i) -> std::expected<void, std::string> {
    if (text_like(values[i].kind)) return {};
    return fail(fmt::format("{}() argument {} must be str, not {}", name, i + 1, py_kind_name(values[i].kind)));
  };

  // DuckDB's upper() keeps ß (Python: SS), the one special upper-casing common in real data.
  if (name == "upper") return SqlValue{fmt::format("upper(replace({}, 'ß', 'SS'))", x), PyKind::Text};
  if (name == "lower") return SqlValue{fmt::format("lower({})", x), PyKind::Text};
  if (name == "title") return SqlValue{title_case_sql(x), PyKind::Text};
  if (name == "lstrip") return SqlValue{strip_blanks_sql(x, true, false), PyKind::Text};
  if (name == "rstrip") return SqlValue{strip_blanks_sql(x, false, true), PyKind::Text};
  if (name == "strip") {
    if (n == 0 || values[0].kind == PyKind::None) return SqlValue{strip_blanks_sql(x, true, true), PyKind::Text};
    if (!text_like(values[0].kind))
      return fail(fmt::format("strip arg must be None or str, not {}", py_kind_name(values[0].kind)));
    return SqlValue{fmt::format("trim({}, {})", x, values[0].sql), PyKind::Text};
  }
  if (name == "replace") {
    for (std::size_t i = 0; i < 2; ++i)
      if (auto ok = text_argument(i); !ok) return std::unexpected(ok.error());
    return SqlValue{replace_sql(*args[0], x, values[0].sql, values[1].sql), PyKind::Text};
  }
  if (name == "startswith" || name == "endswith") {
    if (auto ok = text_argument(0); !ok) return std::unexpected(ok.error());
    return SqlValue{fmt::format("{}({}, {})", name == "startswith" ? "starts_with" : "ends_with", x, values[0].sql),
                    PyKind::Bool};
  }
  if (name == "zfill") {
    SqlValue width = as_number(values[0]);
    if (width.kind != PyKind::Int && width.kind != PyKind::Unknown)
      return fail(fmt::format("'{}' object cannot be interpreted as an integer", py_kind_name(width.kind)));
    return SqlValue{zfill_sql(x, width.sql), PyKind::Text};
  }
  return render_split(ctx, *args[0], x, values[0]);
}

}  // namespace sorbel::pyexpr

namespace sorbel {

// A character "has case" when its lower and upper forms differ; Python's title() upper-cases a
// letter that follows no cased character and lower-cases the rest. The lambda parameter names
// are unusual so that they never shadow an input column.
std::string title_case_sql(std::string_view expression) {
  return fmt::format(
      "list_transform([string_split({}, '')], lambda __sorbel_chars: array_to_string(list_transform(__sorbel_chars, "
      "lambda __sorbel_char, __sorbel_at: CASE WHEN __sorbel_at > 1 AND lower(__sorbel_chars[__sorbel_at - 1]) <> "
      "upper(__sorbel_chars[__sorbel_at - 1]) THEN lower(__sorbel_char) ELSE upper(__sorbel_char) END), ''))[1]",
      expression);
}

}  // namespace sorbel
