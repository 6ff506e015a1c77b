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
  bool strict = false;  // JavaTranslateOptions::strictConversions
};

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
