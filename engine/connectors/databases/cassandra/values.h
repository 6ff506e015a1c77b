#pragma once
// CQL values as JSON: the serialized bytes of one result cell, read by its column type, become
// the JSON value a source row carries. Texts stay texts, integers that fit 64 bits become JSON
// integers, and what JSON has no type for (decimals, big varints, blobs, dates, times, inets,
// uuids) becomes text in a fixed form, so that DuckDB reads it back unambiguously.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/json/value.h"
#include "engine/connectors/databases/cassandra/wire.h"

namespace sorbel {

// The value of one cell of type `type`:
//   ascii, text, varchar       string (bytes must be UTF-8)
//   boolean                    true/false
//   tinyint..bigint, counter   integer
//   varint                     integer when it fits 64 bits, else its decimal digits as a string
//   decimal                    string (cql_decimal_text)
//   float, double              number (a float widened exactly); NaN and infinities null
//   blob                       "0x" and two lower-case hex digits per byte
//   date                       "YYYY-MM-DD"; a day beyond year 9999 or before year 0 the raw
//                              wire number (2^31 is 1970-01-01)
//   timestamp                  "YYYY-MM-DDTHH:MM:SS.mmmZ" (UTC); beyond those years the raw
//                              milliseconds since 1970
//   time                       "HH:MM:SS" with ".", then 3, 6 or 9 digits when the nanoseconds
//                              are not zero; outside one day the raw nanoseconds
//   duration                   {"months", "days", "nanoseconds"}
//   inet                       dotted IPv4 or IPv6 text
//   uuid, timeuuid             hyphenated lower-case hex
//   list, set, tuple           array (absent tuple elements null)
//   map                        object; a key that is not a string converted to its compact JSON
//   user-defined type          object of the fields in the type's order, absent ones null
//   vector, other custom       a string naming the kind with its elements in parentheses
// An empty cell (zero bytes) of any type other than ascii, text, varchar and blob is null, as is
// an absent cell (`bytes` none). Errors: a text that is not UTF-8, or bytes of the wrong size or
// shape for the type ("an int value of 3 bytes (expected 4)").
std::expected<Json, std::string> cql_value_to_json(const CqlType& type, std::optional<std::string_view> bytes);

// Big-endian two's-complement bytes in decimal: "0" for none, "-" before a negative value.
std::string varint_to_decimal(std::string_view bytes);

// The decimal text of unscaled * 10^-scale: the point placed by the scale ("12345", 2 gives
// "123.45"; "-5", 3 gives "-0.005"; "7", -2 gives "700"). A scale that would take more than 4096
// zeros is written as digits, "E" and the exponent instead ("7E+5000"), which loses nothing.
std::string cql_decimal_text(std::string_view unscaled_digits, std::int32_t scale);

}  // namespace sorbel
