#pragma once
// The canonical JSON hash: SHA-256 over a type-tagged byte form of a JSON value, as 64 lowercase
// hex digits. Equal JSON data gives the same key whatever the member order; values of different
// types (1, 1.0, "1") give different keys. The keys are stored in files that outlive a run (row
// checkpoints, the stage-output cache), so the byte form is part of those formats.
// Pure functions, safe from any thread.

#include <cstdint>
#include <string>

#include "engine/base/json/value.h"

namespace sorbel {

// The canonical bytes of `value`:
//   null "n"; boolean "b" then 0x00 or 0x01; number "#" then its text (below);
//   string "s", its UTF-8 byte length as 8 bytes little-endian, the bytes;
//   array "[" elements "]"; object "{" then per member in key order (UTF-8 bytes compared
//   unsigned, a prefix first) the key's length (8 bytes LE), the key, the value; then "}".
// Number text: integers as decimal digits ("-" for negatives); an exact number
// (engine/base/json/exact_number.h) as its own text; doubles by their shortest
// round-trip digits: "0.0"/"-0.0" for zeros, scientific ("1e+16", "1.5e-7") for exponents
// below -5 or above 15, else positional with ".0" for whole numbers (100.0, 0.001, 12.34).
std::string canonical_json_bytes(const Json& value);
// Appends the canonical bytes of `value` to `out`.
void canonical_json_hash(std::string& out, const Json& value);
// Appends `n` as 8 bytes, least significant first.
void sha256_update_u64(std::string& out, std::uint64_t n);
// The number text of a finite double as described above.
std::string canonical_double_text(double value);
// SHA-256 of canonical_json_bytes, 64 lowercase hex digits.
std::string sha256_hex_of_json(const Json& value);

}  // namespace sorbel
