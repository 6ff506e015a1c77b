#pragma once
// Number texts for the quality builders: SQL takes numbers unquoted, so only finite,
// number-shaped text may get there.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/json/value.h"

namespace sorbel::builders {

// `prop_number_text` of the property, refused when the text reads as infinity or NaN: written
// unquoted, "inf" would be a column reference rather than a number. Nothing when the property
// is absent or not number-shaped; the error "{owner}: {key} must be a finite number (got '{}')".
std::expected<std::optional<std::string>, std::string> finite_number_prop(const Json& props, std::string_view key,
                                                                           std::string_view owner);

// A number text (as `prop_number_text` gives) read as a double; nothing when it does not parse.
std::optional<double> number_text_value(std::string_view text);

}  // namespace sorbel::builders
