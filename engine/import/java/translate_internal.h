#pragma once
// The translators' entry points with the nesting depth they were called at, so that the value
// and condition translators, which call each other, share one bound.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/unicode_chars.h"

#include "engine/import/java/translate.h"

namespace sorbel::java_translate_internal {

struct Scope {
  const JavaColumnTypes& types;
  const JavaRowAliases& aliases;
  bool strict = false;                   // JavaTranslateOptions::strictConversions
  JavaRowFailures* failures = nullptr;   // JavaTranslateOptions::rowFailures
  std::string guard = {};                // SQL: when the text at hand is evaluated; empty: always
};

// `scope` for a text evaluated only when `condition` (SQL) holds as well.
inline Scope guarded_scope(const Scope& scope, const std::string& condition) {
  Scope out = scope;
  out.guard = scope.guard.empty() ? condition : "(" + scope.guard + ") AND (" + condition + ")";
  return out;
}

// Records that the row fails when `fails` (SQL) holds where the text at hand is evaluated.
inline void record_row_failure(const Scope& scope, const std::string& fails) {
  if (scope.failures == nullptr) return;
  scope.failures->conditions.push_back(scope.guard.empty() ? fails : "(" + scope.guard + ") AND (" + fails + ")");
}

std::optional<std::string> expr_at(std::string_view expression, const Scope& scope, int depth);
std::optional<std::string> condition_at(std::string_view condition, const Scope& scope, int depth);
std::optional<std::string> numeric_operand_at(std::string_view text, const Scope& scope, int depth);

// True when every argument is blank: "f()" and "f( )" both call f without arguments.
inline bool all_blank(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (!trim_unicode(a).empty()) return false;
  return true;
}

}  // namespace sorbel::java_translate_internal
