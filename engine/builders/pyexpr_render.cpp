/*
 * Turns a parsed Python-subset expression into DuckDB SQL text by walking its tree recursively.
 * translate_py_expr parses the text and gives the root to render_py_expr, which switches on the
 * node kind and passes calls on to render_function or render_method. Those two match a name
 * together with its argument count, and the helpers they use call render_py_expr again for
 * receivers and arguments. An error goes up through the callers unchanged.
 */
#include "engine/builders/pyexpr_render.h"

#include <fmt/format.h>

#include "engine/builders/builder_helpers.h"
#include "engine/base/sql_text.h"

namespace sorbel {

namespace {

using builders::fail;

using Rendered = std::expected<void, std::string>;


Rendered render_args(const std::vector<PyExprPtr>& args, std::string& out) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ", ";
    if (auto r = render_py_expr(*args[i], out); !r) return r;
  }
  return {};
}

// The name and the argument count must both fit: `min(a)` fails the `n >= 2` test and ends at the
// last line, as "unsupported function 'min' with 1 argument(s)".
Rendered render_function(const PyExpr& call, std::string& out) {
  const std::string& name = call.text;
  const auto& args = call.items;
  std::size_t n = args.size();
  if (name == "len" && n == 1) return render_sql_call("length", args, out);
  if (name == "abs" && n == 1) return render_sql_call("abs", args, out);
  if (name == "round" && (n == 1 || n == 2)) return render_sql_call("round", args, out);
  // TRY_CAST gives NULL for a value that cannot be converted, so int() on the text 'abc' yields
  // NULL for that row instead of stopping the query.
  if (name == "int" && n == 1) return render_try_cast("BIGINT", *args[0], out);
  if (name == "float" && n == 1) return render_try_cast("DOUBLE", *args[0], out);
  if (name == "str" && n == 1) return render_try_cast("VARCHAR", *args[0], out);
  if (name == "bool" && n == 1) return render_try_cast("BOOLEAN", *args[0], out);
  // Python's one-argument min and max take a collection, so just the forms with two or more values
  // map to the row-wise least and greatest.
  if (name == "min" && n >= 2) return render_sql_call("least", args, out);
  if (name == "max" && n >= 2) return render_sql_call("greatest", args, out);
  if (name == "sum" || name == "any" || name == "all" || name == "sorted" || name == "list" ||
      name == "set") {
    return fail(fmt::format(
        "'{}' works on a collection, which a per-row expression does not have; use an Aggregate "
        "node instead",
        name));
  }
  if (name == "open" || name == "eval" || name == "exec" || name == "__import__" || name == "input")
    return fail(fmt::format("'{}' is not allowed", name));
  return fail(fmt::format("unsupported function '{}' with {} argument(s)", name, n));
}

// title_case_sql wraps a finished expression, so the receiver is rendered into its own buffer
// first; on failure nothing reaches `out`.
Rendered render_title(const PyExpr& receiver, std::string& out) {
  std::string text;
  if (auto r = render_py_expr(receiver, text); !r) return r;
  out += title_case_sql(text);
  return {};
}

Rendered render_method(const PyExpr& call, std::string& out) {
  const std::string& name = call.text;
  const PyExpr& receiver = *call.operands[0];
  const auto& args = call.items;
  std::size_t n = args.size();
  if (name == "upper" && n == 0) return render_method_call("upper", receiver, args, out);
  if (name == "lower" && n == 0) return render_method_call("lower", receiver, args, out);
  if (name == "strip" && n <= 1) return render_method_call("trim", receiver, args, out);
  if (name == "lstrip" && n == 0) return render_method_call("ltrim", receiver, args, out);
  if (name == "rstrip" && n == 0) return render_method_call("rtrim", receiver, args, out);
  if (name == "title" && n == 0) return render_title(receiver, out);
  if (name == "replace" && n == 2) return render_method_call("replace", receiver, args, out);
  if (name == "startswith" && n == 1) return render_method_call("starts_with", receiver, args, out);
  if (name == "endswith" && n == 1) return render_method_call("ends_with", receiver, args, out);
  // lpad needs a third argument, the fill text '0', that the Python call does not carry, so this
  // call is written out here: `s.zfill(3)` becomes `lpad("s", 3, '0')`.
  if (name == "zfill" && n == 1) {
    out += "lpad(";
    if (auto r = render_py_expr(receiver, out); !r) return r;
    out += ", ";
    if (auto r = render_py_expr(*args[0], out); !r) return r;
    out += ", '0')";
    return {};
  }
  if (name == "split" && n == 1) return render_method_call("string_split", receiver, args, out);
  if (name == "format") return fail("str.format is not supported; use an f-string");
  return fail(fmt::format("unsupported method '.{}()' with {} argument(s)", name, n));
}

}  // namespace

// DuckDB has no initcap: the text is split at blanks, each word gets an upper-case first
// letter and a lower-case rest (as Python's title() does for words), and the words are joined
// again. The lambda parameter name is unusual so that it never shadows an input column.
std::string title_case_sql(std::string_view expression) {
  // 'new YORK' splits into 'new' and 'YORK' and comes back as 'New York'. Two blanks in a row give
  // an empty word, so both blanks survive the join.
  return fmt::format(
      "array_to_string(list_transform(string_split({}, ' '), lambda __sorbel_word: "
      "concat(upper(left(__sorbel_word, 1)), lower(substr(__sorbel_word, 2)))), ' ')",
      expression);
}

Rendered render_sql_call(std::string_view sql_name, const std::vector<PyExprPtr>& args,
                         std::string& out) {
  out += sql_name;
  out += '(';
  if (auto r = render_args(args, out); !r) return r;
  out += ')';
  return {};
}

// The receiver becomes the first SQL argument: `s.replace('a', 'b')` turns into `replace("s", 'a',
// 'b')`. Since it is already written, each further argument brings its comma in front.
Rendered render_method_call(std::string_view sql_name, const PyExpr& receiver,
                            const std::vector<PyExprPtr>& args, std::string& out) {
  out += sql_name;
  out += '(';
  if (auto r = render_py_expr(receiver, out); !r) return r;
  for (const auto& a : args) {
    out += ", ";
    if (auto r = render_py_expr(*a, out); !r) return r;
  }
  out += ')';
  return {};
}

Rendered render_try_cast(std::string_view sql_type, const PyExpr& arg, std::string& out) {
  out += "TRY_CAST(";
  if (auto r = render_py_expr(arg, out); !r) return r;
  out += " AS ";
  out += sql_type;
  out += ')';
  return {};
}

// Reads `operands` by index without a size test, so the tree must hold one entry for Unary,
// Membership, NoneTest and a method call's receiver, two for Binary and three for Conditional.
Rendered render_py_expr(const PyExpr& node, std::string& out) {
  switch (node.kind) {
    case PyExprKind::ColumnRef: out += quote_ident(node.text); return {};
    case PyExprKind::NumberLiteral: out += node.text; return {};
    case PyExprKind::TextLiteral: out += sql_string_literal(node.text); return {};
    // concat skips NULL arguments, whereas `||` would make the whole text NULL: with a = 'x' and b
    // NULL, f"{a}-{b}" gives 'x-'.
    case PyExprKind::FormatString: {
      out += "concat(";
      for (std::size_t i = 0; i < node.parts.size(); ++i) {
        if (i > 0) out += ", ";
        const auto& part = node.parts[i];
        if (part.expr) {
          if (auto r = render_py_expr(*part.expr, out); !r) return r;
        } else {
          out += sql_string_literal(part.literal);
        }
      }
      out += ')';
      return {};
    }
    case PyExprKind::BoolLiteral: out += node.flag ? "TRUE" : "FALSE"; return {};
    case PyExprKind::NoneLiteral: out += "NULL"; return {};
    case PyExprKind::Unary: {
      out += '(';
      out += node.text;
      out += ' ';
      if (auto r = render_py_expr(*node.operands[0], out); !r) return r;
      out += ')';
      return {};
    }
    case PyExprKind::Binary: {
      const PyExpr& l = *node.operands[0];
      const PyExpr& r = *node.operands[1];
      std::string_view open = "(", middle, close = ")";
      // Declared outside the branches because `middle` is only a view into it and is still read
      // after the if chain has ended.
      std::string spaced;
      // `a ** 2` becomes `power("a", 2)` and `a // b` becomes `floor("a" / "b")`; another operator
      // stands between its operands, in parentheses.
      if (node.text == "**") {
        open = "power(", middle = ", ";
      } else if (node.text == "//") {
        open = "floor(", middle = " / ";
      } else {
        spaced = fmt::format(" {} ", node.text);
        middle = spaced;
      }
      out += open;
      if (auto res = render_py_expr(l, out); !res) return res;
      out += middle;
      if (auto res = render_py_expr(r, out); !res) return res;
      out += close;
      return {};
    }
    // The condition is operand 0, although Python writes it in the middle: `x if c else y` has the
    // operands c, x, y.
    case PyExprKind::Conditional: {
      out += "CASE WHEN ";
      if (auto r = render_py_expr(*node.operands[0], out); !r) return r;
      out += " THEN ";
      if (auto r = render_py_expr(*node.operands[1], out); !r) return r;
      out += " ELSE ";
      if (auto r = render_py_expr(*node.operands[2], out); !r) return r;
      out += " END";
      return {};
    }
    case PyExprKind::Membership: {
      out += '(';
      if (auto r = render_py_expr(*node.operands[0], out); !r) return r;
      out += node.flag ? " NOT IN (" : " IN (";
      if (auto r = render_args(node.items, out); !r) return r;
      out += "))";
      return {};
    }
    case PyExprKind::NoneTest: {
      out += '(';
      if (auto r = render_py_expr(*node.operands[0], out); !r) return r;
      out += node.flag ? " IS NOT NULL)" : " IS NULL)";
      return {};
    }
    // The right side of `in` does not come through here, because Membership renders its `items`
    // directly; a tuple inside that list does, and fails.
    case PyExprKind::Tuple: return fail("a bare tuple is only supported on the right of 'in'");
    case PyExprKind::FunctionCall: return render_function(node, out);
    case PyExprKind::MethodCall: return render_method(node, out);
  }
  return fail("unsupported expression");
}

std::expected<std::string, std::string> translate_py_expr(std::string_view text) {
  auto tree = parse_py_expr(text);
  if (!tree) return std::unexpected(std::move(tree).error());
  std::string out;
  // The first star opens the expected, the second the tree pointer. A caller gets either complete
  // SQL or the error, as `out` is dropped on failure.
  if (auto r = render_py_expr(**tree, out); !r) return std::unexpected(std::move(r).error());
  return out;
}

}  // namespace sorbel
