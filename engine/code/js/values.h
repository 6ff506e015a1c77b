#pragma once
// How row values cross into and out of the JavaScript engine: integers outside the 32-bit
// signed range travel as marked texts, which the engine-side prelude turns into BigInt values
// and back.

#include <string_view>

#include "engine/base/json/value.h"

namespace sorbel {

// The four characters U+0000 B I U+0000 that lead a marked integer text.
inline constexpr std::string_view kBigIntMarker{"\0BI\0", 4};

// Integers outside -2^31 .. 2^31-1 become the marker followed by their decimal digits; floats,
// texts and the rest stay as they are. Arrays and objects are marked value by value, keys and
// order kept.
Json mark_big_integers(const Json& value);

// The inverse on the way back: a text made of the marker and a JSON number becomes that number
// (unsigned up to 2^64-1, signed down to -2^63, else a float); anything else, including a
// marked text whose rest is no JSON number or overflows a float, is kept as it is. In place.
void revive_big_integers(Json& value);

}  // namespace sorbel
