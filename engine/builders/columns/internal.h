#pragma once
// Shared by the column-operation families: their builder tables and the small property rules
// they all follow.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/builders/builder_groups.h"
#include "engine/builders/builder_helpers.h"
#include "engine/builders/relational/helpers.h"
#include "engine/base/sql/text.h"

namespace sorbel::builders {

// Reorder, count, cross and spatial joins, geometry measures, construction and overlay.
std::span<const BuilderEntry> geometry_builder_table();
// String operations, URL/IP parse, hash, assert, text operations, text to columns, compare.
std::span<const BuilderEntry> string_builder_table();
// Numeric operations, bucketize, z-score, clamp, sign, row hash, audit, uuid, array length.
std::span<const BuilderEntry> numeric_builder_table();
// Date and time, JSON and array operations.
std::span<const BuilderEntry> structured_builder_table();

// A decimal float text read whole (optional sign, fraction, exponent; inf, infinity and nan in
// any case). A magnitude beyond the double range reads as an infinity, so that callers that
// need finite numbers refuse it; nothing for any other text.
std::optional<double> parse_float_text(std::string_view text);

inline std::unexpected<std::string> build_error(std::string message) {
  return std::unexpected(std::move(message));
}

}  // namespace sorbel::builders
