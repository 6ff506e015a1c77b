// The condition translator: one boolean Java expression to one DuckDB SQL predicate. Operands
// go to the value translator, which comes back here for the condition of a ternary.

#include <fmt/format.h>

#include "engine/base/unicode_chars.h"
#include "engine/import/java/translate_internal.h"

namespace sorbel {

namespace java_translate_internal {

namespace {

using Text = std::optional<std::string>;

}  // namespace

Text condition_at(std::string_view condition, const Scope& scope, int depth) {
  if (depth > kMaxJavaNesting || condition.size() > kMaxJavaExpressionBytes) return std::nullopt;
  auto cond = [&](std::string_view x) { return condition_at(x, scope, depth + 1); };
  auto expr = [&](std::string_view x) { return expr_at(x, scope, depth + 1); };

  // 1-2. Trimmed, outer parentheses removed.
  std::string_view c = trim_unicode(condition);
  if (c.empty()) return std::nullopt;
  // Each pair removed counts as a level, so that a text of nothing but parentheses is not
  // rescanned once per pair.
  while (c.size() >= 2 && c.front() == '(' && c.back() == ')' && parens_balanced(c.substr(1, c.size() - 2))) {
    if (++depth > kMaxJavaNesting) return std::nullopt;
    c = trim_unicode(c.substr(1, c.size() - 2));
  }
  if (c.empty()) return std::nullopt;

  // 3. "||" binds loosest, then "&&".
  for (auto [java, sql] : {std::pair{"||", "OR"}, std::pair{"&&", "AND"}}) {
    auto pieces = split_top_level(c, java);
    if (pieces.size() < 2) continue;
    // Java evaluates an operand only when the ones before it left the result open.
    const bool conjunction = std::string_view(sql) == "AND";
    std::string out, reached;  // reached: when the next operand is evaluated
    for (const auto& p : pieces) {
      auto t = reached.empty() ? condition_at(p, scope, depth + 1)
                               : condition_at(p, guarded_scope(scope, reached), depth + 1);
      if (!t) return std::nullopt;
      if (!out.empty()) out += fmt::format(" {} ", sql);
      out += "(" + *t + ")";
      const std::string step = conjunction ? fmt::format("COALESCE(({}), FALSE)", *t)
                                           : fmt::format("NOT COALESCE(({}), FALSE)", *t);
      reached = reached.empty() ? step : reached + " AND " + step;
    }
    return out;
  }

  // 4. Negation (after the logical split: !a && b negates a only).
  if (c.starts_with('!') && !(c.size() > 1 && c[1] == '=')) {
    auto t = cond(c.substr(1));
    if (!t) return std::nullopt;
    return fmt::format("NOT ({})", *t);
  }

  // 5. Comparisons: only a split into exactly two pieces applies.
  for (auto [java, sql] : {std::pair{"==", "="}, std::pair{"!=", "<>"}, std::pair{"<=", "<="}, std::pair{">=", ">="},
                           std::pair{"<", "<"}, std::pair{">", ">"}}) {
    auto pieces = split_top_level(c, java);
    if (pieces.size() != 2) continue;
    std::string_view left = trim_unicode(pieces[0]), right = trim_unicode(pieces[1]);
    if (auto call = split_method_call(left, "compareTo"); call && call->second.size() == 1 && right == "0") {
      auto a = expr(call->first);
      auto b = a ? expr(call->second[0]) : std::nullopt;
      if (!b) return std::nullopt;
      return fmt::format("{} {} {}", *a, sql, *b);
    }
    // A comparison with null asks whether the value is missing: in SQL "= NULL" is never true.
    if (const bool equality = java == std::string_view("=="); equality || java == std::string_view("!=")) {
      const bool left_null = left == "null", right_null = right == "null";
      if (left_null || right_null) {
        auto value = left_null && right_null ? std::optional<std::string>("NULL") : expr(left_null ? right : left);
        if (!value) return std::nullopt;
        return fmt::format("{} {}", *value, equality ? "IS NULL" : "IS NOT NULL");
      }
    }
    auto a = expr(left);
    auto b = a ? expr(right) : std::nullopt;
    if (!b) return std::nullopt;
    return fmt::format("{} {} {}", *a, sql, *b);
  }

  // 6-8. equals, equalsIgnoreCase, isEmpty.
  if (auto call = split_method_call(c, "equals"); call && call->second.size() == 1) {
    auto a = expr(call->first);
    auto b = a ? expr(call->second[0]) : std::nullopt;
    if (!b) return std::nullopt;
    return fmt::format("{} = {}", *a, *b);
  }
  if (auto call = split_method_call(c, "equalsIgnoreCase"); call && call->second.size() == 1) {
    auto a = expr(call->first);
    auto b = a ? expr(call->second[0]) : std::nullopt;
    if (!b) return std::nullopt;
    return fmt::format("upper({}) = upper({})", *a, *b);
  }
  if (auto call = split_method_call(c, "isEmpty"); call && all_blank(call->second)) {
    auto a = expr(call->first);
    if (!a) return std::nullopt;
    return fmt::format("{} = ''", *a);
  }

  // 9. One-argument text tests.
  for (auto [java, sql] : {std::pair{"startsWith", "starts_with"}, std::pair{"endsWith", "ends_with"},
                           std::pair{"contains", "contains"}}) {
    if (auto call = split_method_call(c, java); call && call->second.size() == 1) {
      auto a = expr(call->first);
      auto b = a ? expr(call->second[0]) : std::nullopt;
      if (!b) return std::nullopt;
      return fmt::format("{}({}, {})", sql, *a, *b);
    }
  }

  // 10. A boolean column, a context variable, a literal...
  return expr(c);
}

}  // namespace java_translate_internal

std::optional<std::string> translate_java_condition(std::string_view condition, const JavaColumnTypes& types,
                                                    const JavaRowAliases& aliases,
                                                    const JavaTranslateOptions& options) {
  return java_translate_internal::condition_at(condition,
                                              {types, aliases, options.strictConversions, options.rowFailures}, 0);
}

}  // namespace sorbel
