#pragma once
// Equality of two JSON values as documents rather than as texts: object members are matched by
// name whatever their order, so a reordered object is the same value.

#include "engine/base/json/value.h"

namespace sorbel {

// How numbers compare. ByValue: 1 equals 1.0 (measurements, where only the quantity matters).
// KindAndValue: an integer never equals a number written with a fraction, so 1 and 1.0 differ
// (settings, where the written form can change what a component does); integers compare by
// value whether signed or not.
enum class JsonNumberEquality { ByValue, KindAndValue };

// Arrays compare element by element in order; objects by member names and values, order aside;
// everything else by type and value.
bool json_values_equal(const Json& a, const Json& b, JsonNumberEquality numbers);

}  // namespace sorbel
