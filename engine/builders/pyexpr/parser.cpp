#include "engine/builders/pyexpr/parser.h"

#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/builders/builder_helpers.h"
#include "engine/builders/pyexpr/tokens.h"

namespace sorbel {

namespace {

using builders::fail;

using Parsed = std::expected<PyExprPtr, std::string>;

// Bounds that keep the recursive descent here, and the recursive rendering after it, far from
// the end of the stack whatever text a pipeline holds: the parts of one expression, and how
// deeply brackets, unary operators and powers nest.
constexpr std::size_t kMaxTokens = 4096;
constexpr int kMaxNesting = 300;


PyExprPtr make(PyExprKind kind, std::string text = {}) {
  auto e = std::make_unique<PyExpr>();
  e->kind = kind;
  e->text = std::move(text);
  return e;
}

Parsed parse_fstring(std::string_view text);

class Parser {
 public:
  explicit Parser(std::vector<PyToken> tokens) : tokens_(std::move(tokens)) {}

  Parsed parse_whole() {
    auto e = parse_py_conditional();
    if (!e) return e;
    if (current().kind != PyTokenKind::End)
      return fail("unexpected trailing input; this must be a single expression");
    return e;
  }

 private:
  // Reading at or past the end yields End, so no level needs a bounds check.
  const PyToken& current() const {
    static const PyToken end{PyTokenKind::End, {}};
    return pos_ < tokens_.size() ? tokens_[pos_] : end;
  }
  PyToken next_token() {
    PyToken t = current();
    ++pos_;
    return t;
  }
  bool eat_keyword(std::string_view word) {
    if (current().kind == PyTokenKind::Name && current().text == word) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool eat_operator(std::string_view op) {
    if (current().kind == PyTokenKind::Op && current().text == op) {
      ++pos_;
      return true;
    }
    return false;
  }
  std::expected<void, std::string> expect_token(PyTokenKind kind, std::string_view what) {
    if (current().kind == kind) {
      ++pos_;
      return {};
    }
    return fail(fmt::format("expected {}", what));
  }

  static PyExprPtr binary(std::string op, PyExprPtr l, PyExprPtr r) {
    auto e = make(PyExprKind::Binary, std::move(op));
    e->operands.push_back(std::move(l));
    e->operands.push_back(std::move(r));
    return e;
  }

  // Counts one level of nesting for as long as it lives.
  class Nesting {
   public:
    explicit Nesting(int& depth) : depth_(++depth) {}
    ~Nesting() { --depth_; }
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;
    bool too_deep() const { return depth_ > kMaxNesting; }

   private:
    int& depth_;
  };

  static std::unexpected<std::string> too_deep() {
    return fail(fmt::format("the expression nests more than {} levels deep", kMaxNesting));
  }

  Parsed parse_py_conditional() {
    Nesting nesting(depth_);
    if (nesting.too_deep()) return too_deep();
    auto body = parse_py_or();
    if (!body) return body;
    if (!eat_keyword("if")) return body;
    auto condition = parse_py_or();
    if (!condition) return condition;
    if (!eat_keyword("else")) return fail("conditional expression needs an 'else' branch");
    auto alternative = parse_py_conditional();
    if (!alternative) return alternative;
    auto e = make(PyExprKind::Conditional);
    e->operands.push_back(std::move(*condition));
    e->operands.push_back(std::move(*body));
    e->operands.push_back(std::move(*alternative));
    return e;
  }

  Parsed parse_py_or() {
    auto left = parse_py_and();
    if (!left) return left;
    while (eat_keyword("or")) {
      auto right = parse_py_and();
      if (!right) return right;
      left = binary("OR", std::move(*left), std::move(*right));
    }
    return left;
  }

  Parsed parse_py_and() {
    auto left = parse_py_not();
    if (!left) return left;
    while (eat_keyword("and")) {
      auto right = parse_py_not();
      if (!right) return right;
      left = binary("AND", std::move(*left), std::move(*right));
    }
    return left;
  }

  Parsed parse_py_not() {
    Nesting nesting(depth_);
    if (nesting.too_deep()) return too_deep();
    if (eat_keyword("not")) {
      auto inner = parse_py_not();
      if (!inner) return inner;
      auto e = make(PyExprKind::Unary, "NOT");
      e->operands.push_back(std::move(*inner));
      return e;
    }
    auto left = parse_py_additive();
    if (!left) return left;

    if (eat_keyword("is")) {
      bool negated = eat_keyword("not");
      if (!eat_keyword("None")) return fail("'is' is only supported as 'is None' or 'is not None'");
      auto e = make(PyExprKind::NoneTest);
      e->flag = negated;
      e->operands.push_back(std::move(*left));
      return e;
    }
    if (eat_keyword("in")) return membership(std::move(*left), false);
    if (current().kind == PyTokenKind::Name && current().text == "not") {
      const PyToken& after = pos_ + 1 < tokens_.size() ? tokens_[pos_ + 1] : tokens_.back();
      if (after.kind == PyTokenKind::Name && after.text == "in") {
        pos_ += 2;
        return membership(std::move(*left), true);
      }
    }
    static constexpr std::pair<std::string_view, std::string_view> kComparisons[] = {
        {"==", "="}, {"!=", "<>"}, {"<=", "<="}, {">=", ">="}, {"<", "<"}, {">", ">"}};
    auto comparison = [&]() -> std::optional<std::string> {
      for (const auto& [py, sql] : kComparisons)
        if (eat_operator(py)) return std::string(sql);
      return std::nullopt;
    };
    auto op = comparison();
    if (!op) return left;
    auto right = parse_py_additive();
    if (!right) return right;
    // Python chains comparisons: a < b < c is a < b and b < c, the middle operand in both.
    std::vector<std::pair<std::string, PyExprPtr>> chain;
    while (auto more = comparison()) {
      auto next = parse_py_additive();
      if (!next) return next;
      chain.emplace_back(std::move(*more), std::move(*next));
    }
    if (current().kind == PyTokenKind::Name && (current().text == "in" || current().text == "is" || current().text == "not"))
      return fail("'in' and 'is' cannot be chained with another comparison here; join the comparisons with 'and'");
    PyExprPtr middle = clone(**right);
    PyExprPtr result = binary(std::move(*op), std::move(*left), std::move(*right));
    for (auto& [next_op, next] : chain) {
      PyExprPtr following = clone(*next);
      result = binary("AND", std::move(result), binary(std::move(next_op), std::move(middle), std::move(next)));
      middle = std::move(following);
    }
    return result;
  }

  static PyExprPtr clone(const PyExpr& e) {
    auto c = std::make_unique<PyExpr>();
    c->kind = e.kind;
    c->text = e.text;
    c->flag = e.flag;
    for (const auto& o : e.operands) c->operands.push_back(clone(*o));
    for (const auto& i : e.items) c->items.push_back(clone(*i));
    for (const auto& part : e.parts) c->parts.push_back(FStringPart{part.literal, part.expr ? clone(*part.expr) : nullptr});
    return c;
  }

  Parsed membership(PyExprPtr operand, bool negated) {
    auto e = make(PyExprKind::Membership);
    e->flag = negated;
    e->operands.push_back(std::move(operand));
    auto ok = parse_py_in_list(e->items);
    if (!ok) return std::unexpected(std::move(ok).error());
    return e;
  }

  std::expected<void, std::string> parse_py_in_list(std::vector<PyExprPtr>& items) {
    PyToken open = next_token();
    PyTokenKind closer;
    if (open.kind == PyTokenKind::LParen) closer = PyTokenKind::RParen;
    else if (open.kind == PyTokenKind::LBracket) closer = PyTokenKind::RBracket;
    else return fail("'in' needs a list or tuple, e.g. x in ('a', 'b')");
    while (current().kind != closer) {
      auto item = parse_py_conditional();
      if (!item) return std::unexpected(std::move(item).error());
      items.push_back(std::move(*item));
      if (current().kind != PyTokenKind::Comma) break;
      ++pos_;
    }
    auto closed = expect_token(closer, "closing bracket for the 'in' list");
    if (!closed) return closed;
    if (items.empty()) return fail("'in' needs at least one value");
    return {};
  }

  Parsed parse_py_additive() {
    auto left = parse_py_multiplicative();
    if (!left) return left;
    while (true) {
      std::string op;
      if (eat_operator("+")) op = "+";
      else if (eat_operator("-")) op = "-";
      else break;
      auto right = parse_py_multiplicative();
      if (!right) return right;
      left = binary(op, std::move(*left), std::move(*right));
    }
    return left;
  }

  Parsed parse_py_multiplicative() {
    auto left = parse_py_unary();
    if (!left) return left;
    while (true) {
      std::string op;
      if (eat_operator("*")) op = "*";
      else if (eat_operator("/")) op = "/";
      else if (eat_operator("//")) op = "//";
      else if (eat_operator("%")) op = "%";
      else break;
      auto right = parse_py_unary();
      if (!right) return right;
      left = binary(op, std::move(*left), std::move(*right));
    }
    return left;
  }

  Parsed parse_py_unary() {
    Nesting nesting(depth_);
    if (nesting.too_deep()) return too_deep();
    while (eat_operator("+")) {
    }
    if (eat_operator("-")) {
      auto inner = parse_py_unary();
      if (!inner) return inner;
      auto e = make(PyExprKind::Unary, "-");
      e->operands.push_back(std::move(*inner));
      return e;
    }
    auto base = parse_py_expr_primary();
    if (!base) return base;
    if (eat_operator("**")) {
      auto exponent = parse_py_unary();
      if (!exponent) return exponent;
      return binary("**", std::move(*base), std::move(*exponent));
    }
    return base;
  }

  Parsed parse_py_expr_primary() {
    auto e = parse_primary_atom();
    if (!e) return e;
    while (true) {
      if (current().kind == PyTokenKind::Dot) {
        ++pos_;
        PyToken name = next_token();
        if (name.kind != PyTokenKind::Name) return fail("expected a method name after '.'");
        if (current().kind != PyTokenKind::LParen) {
          return fail(fmt::format(
              "attribute access '.{}' is not supported; only method calls like .upper() are",
              name.text));
        }
        ++pos_;
        auto call = make(PyExprKind::MethodCall, name.text);
        auto args = parse_py_call_args(call->items);
        if (!args) return std::unexpected(std::move(args).error());
        call->operands.push_back(std::move(*e));
        e = std::move(call);
      } else if (current().kind == PyTokenKind::LBracket) {
        return fail("indexing and slicing are not supported");
      } else {
        return e;
      }
    }
  }

  Parsed parse_primary_atom() {
    PyToken t = next_token();
    switch (t.kind) {
      case PyTokenKind::Name: {
        if (t.text == "True" || t.text == "False") {
          auto e = make(PyExprKind::BoolLiteral);
          e->flag = t.text == "True";
          return e;
        }
        if (t.text == "None") return make(PyExprKind::NoneLiteral);
        if (t.text == "lambda") return fail("lambda is not supported");
        if (current().kind == PyTokenKind::LParen) {
          ++pos_;
          auto call = make(PyExprKind::FunctionCall, t.text);
          auto args = parse_py_call_args(call->items);
          if (!args) return std::unexpected(std::move(args).error());
          return call;
        }
        return make(PyExprKind::ColumnRef, t.text);
      }
      case PyTokenKind::Num: return make(PyExprKind::NumberLiteral, t.text);
      case PyTokenKind::Str: return make(PyExprKind::TextLiteral, t.text);
      case PyTokenKind::FString: return parse_fstring(t.text);
      case PyTokenKind::LParen: {
        auto first = parse_py_conditional();
        if (!first) return first;
        if (current().kind != PyTokenKind::Comma) {
          auto closed = expect_token(PyTokenKind::RParen, "')'");
          if (!closed) return std::unexpected(std::move(closed).error());
          return first;
        }
        auto tuple = make(PyExprKind::Tuple);
        tuple->items.push_back(std::move(*first));
        while (current().kind == PyTokenKind::Comma) {
          ++pos_;
          if (current().kind == PyTokenKind::RParen) break;
          auto item = parse_py_conditional();
          if (!item) return item;
          tuple->items.push_back(std::move(*item));
        }
        auto closed = expect_token(PyTokenKind::RParen, "')'");
        if (!closed) return std::unexpected(std::move(closed).error());
        return tuple;
      }
      case PyTokenKind::LBracket: return fail("list literals are only supported on the right of 'in'");
      case PyTokenKind::End: return fail("expression ended unexpectedly");
      default: return fail(fmt::format("unexpected token {}", py_token_debug_text(t)));
    }
  }

  std::expected<void, std::string> parse_py_call_args(std::vector<PyExprPtr>& args) {
    if (current().kind == PyTokenKind::RParen) {
      ++pos_;
      return {};
    }
    while (true) {
      auto arg = parse_py_conditional();
      if (!arg) return std::unexpected(std::move(arg).error());
      args.push_back(std::move(*arg));
      if (current().kind != PyTokenKind::Comma) break;
      ++pos_;
    }
    return expect_token(PyTokenKind::RParen, "')'");
  }

  std::vector<PyToken> tokens_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

Parsed parse_fstring(std::string_view text) {
  auto e = make(PyExprKind::FormatString);
  std::string pending;
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '{' && i + 1 < text.size() && text[i + 1] == '{') {
      pending.push_back('{');
      i += 2;
    } else if (c == '}' && i + 1 < text.size() && text[i + 1] == '}') {
      pending.push_back('}');
      i += 2;
    } else if (c == '}') {
      return fail("unmatched '}' in f-string");
    } else if (c == '{') {
      std::string inner;
      int depth = 1;
      std::size_t j = i + 1;
      bool closed = false;
      for (; j < text.size(); ++j) {
        char d = text[j];
        if (d == '{') {
          ++depth;
          inner.push_back(d);
        } else if (d == '}') {
          if (depth == 1) {
            closed = true;
            break;
          }
          --depth;
          inner.push_back(d);
        } else {
          inner.push_back(d);
        }
      }
      if (!closed) return fail("unterminated '{' in f-string");
      if (inner.find_first_of(":!") != std::string::npos)
        return fail("f-string format specifiers are not supported");
      auto part = parse_py_expr(inner);
      if (!part) return part;
      if (!pending.empty()) e->parts.push_back({std::move(pending), nullptr});
      pending.clear();
      e->parts.push_back({{}, std::move(*part)});
      i = j + 1;
    } else {
      pending.push_back(c);
      ++i;
    }
  }
  if (!pending.empty()) e->parts.push_back({std::move(pending), nullptr});
  return e;
}

}  // namespace

std::expected<PyExprPtr, std::string> parse_py_expr(std::string_view text) {
  auto tokens = tokenize_py_expr(text);
  if (!tokens) return std::unexpected(std::move(tokens).error());
  if (tokens->size() > kMaxTokens)
    return fail(fmt::format("the expression has more than {} parts; split it over several columns", kMaxTokens));
  Parser parser(std::move(*tokens));
  return parser.parse_whole();
}

}  // namespace sorbel
