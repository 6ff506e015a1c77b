#pragma once
// The incremental mark of the REST source: the highest value of one field seen over a run's
// rows, saved after a successful run and substituted for "{incremental}" in the next run's
// request, so that each run asks only for what is new.

#include <optional>
#include <string>
#include <string_view>

#include "engine/base/json/value.h"

namespace sorbel {

// `text` with every "{incremental}" replaced by `mark` as it is (bodies and header values).
std::string substitute_incremental(std::string_view text, std::string_view mark);
// `text` with every "{incremental}" replaced by `mark` percent-encoded (URLs and URL templates).
std::string substitute_incremental_encoded(std::string_view text, std::string_view mark);

// Whether the mark `candidate` is strictly greater than `current`: as numbers when both read
// whole as floating-point numbers; else as instants when both are RFC 3339 date-times
// (YYYY-MM-DD, "T", "t" or a space, HH:MM:SS, an optional fraction, then "Z", "z" or a +HH:MM /
// -HH:MM offset); else byte by byte (a longer text with the same beginning is greater).
bool watermark_is_greater(std::string_view candidate, std::string_view current);

// The highest mark seen so far in one stage run; absent until a row yields one.
struct WatermarkMax {
  std::optional<std::string> highest;
};

// Offers a mark value: a missing or null value, and an empty text, are ignored; a string counts
// as its text, any other value as its compact JSON.
void watermark_offer_value(WatermarkMax& max, const Json* value);

// Offers `row`'s mark: the field is a JSON pointer when it begins with "/", else a member name;
// a missing or null value, and an empty text, are ignored; a string counts as its text, any
// other value as its compact JSON. No field: nothing happens.
void watermark_track_max(WatermarkMax& max, const std::optional<std::string>& field, const Json& row);

}  // namespace sorbel
