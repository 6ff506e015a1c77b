#pragma once
// The Avro types snk.avro derives from its upstream's DuckDB column types, and each value in the
// form the nested writer of the Avro bridge takes for them, so that every value keeps its type
// and every digit: a DATE an int of logical type date, a TIME a long time-micros, a TIMESTAMP
// (and a TIMESTAMP WITH TIME ZONE, in UTC) a long timestamp-micros, a TIMESTAMP_NS a long
// timestamp-nanos, an INTERVAL a fixed(12) duration, a BLOB bytes, a DECIMAL(p,s) bytes of
// logical type decimal(p,s) (and UBIGINT, HUGEINT, UHUGEINT decimals of scale 0), a LIST an
// array, a STRUCT a record, a MAP with VARCHAR keys a map, a UUID a string of logical type uuid,
// every one a union with "null".
// Types the standard logical types leave open carry "duckdbType" (TINYINT, SMALLINT, UTINYINT,
// USMALLINT, UINTEGER, UBIGINT, HUGEINT, UHUGEINT, TIMESTAMP WITH TIME ZONE, TIMESTAMP_MS,
// TIMESTAMP_S, JSON), which src.avro reads the column back as; other readers pass it by.

#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/error.h"

namespace sorbel {

// A DuckDB type as DESCRIBE prints it, split into its nesting.
struct AvroDuckType {
  enum class Kind { Scalar, List, Struct, Map };
  Kind kind = Kind::Scalar;
  std::string name;  // a scalar's name in upper case ("DECIMAL(38,2)", "TIMESTAMP WITH TIME ZONE")
  std::vector<std::pair<std::string, AvroDuckType>> children;  // a list's item, a map's key and value, the fields
};

// Error (Query): "avro: column {column}: cannot read its type {type}".
Result<AvroDuckType> avro_duck_type(std::string_view column, std::string_view type);

// The field {"name": column, "type": ["null", ...]} of a column of `type`; nested records are
// named `record_name`_1, _2, ... in order (`counter` counts them over the schema).
// Error (Query): "avro: column {column}: a MAP with {key type} keys has no Avro form (the keys of an
// Avro map are strings)".
Result<Json> avro_typed_field(const std::string& column, const AvroDuckType& type, const std::string& record_name,
                              int& counter);

// A value of such a column, as query_exact_rows gives it (DuckDB's text of a scalar, the to_json
// text of a nested value), in the form the nested writer takes: an integer, a double (NaN and
// the infinities as "NaN", "Infinity", "-Infinity"), a string, bytes, decimals and durations as
// hex text, records and maps as objects, arrays as arrays. An error text when the value has no
// exact Avro form (an infinite date, an interval that is negative, below the millisecond or past
// 2^32 months, days or milliseconds), for the caller to name the column and the row.
std::expected<Json, std::string> avro_typed_value(const Json& value, const AvroDuckType& type);

}  // namespace sorbel
