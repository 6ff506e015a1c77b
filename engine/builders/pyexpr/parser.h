#pragma once
// Expression trees of the Python subset, parsed by recursive descent with Python's precedence.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sorbel {

enum class PyExprKind {
  ColumnRef, NumberLiteral, TextLiteral, FormatString, BoolLiteral, NoneLiteral, Unary, Binary,
  Conditional, FunctionCall, MethodCall, Membership, NoneTest, Tuple
};

struct PyExpr;
using PyExprPtr = std::unique_ptr<PyExpr>;

// One piece of an f-string: literal text, or an embedded expression when `expr` is set.
struct FStringPart {
  std::string literal;
  PyExprPtr expr;
};

// One node; each node owns its children.
//  text:     ColumnRef name, NumberLiteral digits, TextLiteral text, Unary/Binary SQL operator
//            ("NOT", "-", "OR", "AND", "=", "<>", "+", "//", "**" ...), FunctionCall and
//            MethodCall name.
//  flag:     BoolLiteral value; negated flag of Membership and NoneTest.
//  operands: Unary {x}; Binary {left, right}; Conditional {condition, body, alternative};
//            MethodCall {receiver}; Membership {operand}; NoneTest {operand}.
//  items:    FunctionCall and MethodCall arguments; Membership values; Tuple items.
struct PyExpr {
  PyExprKind kind = PyExprKind::NoneLiteral;
  std::string text;
  bool flag = false;
  std::vector<PyExprPtr> operands;
  std::vector<PyExprPtr> items;
  std::vector<FStringPart> parts;  // FormatString
};

// Tokenizes and parses one whole expression; the first error text ends the work.
std::expected<PyExprPtr, std::string> parse_py_expr(std::string_view text);

}  // namespace sorbel
