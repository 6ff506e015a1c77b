#pragma once
// The RE2 bridge: the patterns of declared run parameters, loaded by the first run whose
// parameters declare one. Plain standard types only; no RE2 or engine type.

#include <string>

namespace sorbel {

enum class Re2Match : int { NoMatch, Match, BadPattern };

struct Re2Bridge {
  // Whether `pattern` matches somewhere in `value` (RE2 syntax, errors not logged), or
  // BadPattern when it does not compile.
  Re2Match (*partial_match)(const std::string& pattern, const std::string& value);
};

}  // namespace sorbel
