#pragma once
// DynamoDB's typed attribute values ({"S": "x"}, {"N": "1"}, {"M": {...}}) as plain JSON.

#include "engine/base/json/value.h"

namespace sorbel {

// Converts one attribute value, recursively through "L" and "M". A value that is not a one-key
// object, and a one-key object whose tag is not S, N, BOOL, NULL, L, M, SS or NS (binary B and
// BS among them), comes back unchanged. "N" texts become 64-bit integers when they read as one,
// else finite doubles, null for a non-finite number ("NaN", "inf", "1e999"), else stay texts.
// Never fails.
Json dynamodb_attr_to_json(const Json& value);

}  // namespace sorbel
