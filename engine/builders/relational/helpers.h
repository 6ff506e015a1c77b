#pragma once
// Text rules the relational builders share: which words may stand unquoted in SQL, and how a
// double is written as SQL number text.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/base/text.h"

namespace sorbel::builders {

// ^[A-Za-z_][A-Za-z0-9_]*$: the only shape a function name written unquoted may take.
bool is_plain_identifier(std::string_view word);

// The shortest decimal text that reads back as the same double, never with an exponent, and
// without a fraction when the value is whole (0.5, 0.95, 1, 0). The value must be finite.
std::string plain_decimal(double value);

// The words of a text, split at runs of Unicode white space.
std::vector<std::string_view> split_words(std::string_view text);

}  // namespace sorbel::builders
