#pragma once
// The Avro stages: src.avro reads one object container file into the node's table, snk.avro
// writes its upstream rows into one. The Avro library is reached through the "avro" bridge.

#include <string>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/error.h"
#include "engine/exec/file_values/exact_rows.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

// Stored and inflated blocks larger than this are refused while reading.
inline constexpr std::uint64_t kAvroMaxBlockBytes = 256u << 20;
// A block is written out once its encoded records reach this many bytes.
inline constexpr std::uint64_t kAvroBlockBytes = 16000;

// The field schema the sink infers for `column`: {"name": column, "type": ["null", ...]} with
// "boolean", "long" then "double", or "string" after "null", by the first row that holds a
// non-null value for the column ("string" when none does).
Json avro_field_schema(const std::string& column, const std::vector<JsonValue>& rows);
// The field the sink infers for a column read exactly (query_exact_rows): avro_field_schema's,
// but a number column's by its values: ["null", "long", "double"] when every value is a long or
// a double exactly (exact_number), else ["null", "string"], the values' digits, which a double
// would round.
Json avro_exact_field_schema(const ExactColumn& column, const std::vector<JsonValue>& rows);
// A value of such a column as the row handed to the writer holds it: a number that is a long or
// a double exactly as that number ("NaN", "Infinity", "-Infinity" for the floats no JSON number
// is, which a float or double field takes), any other as its digits (a string: a field of a
// given schema that is no string refuses it rather than round it).
Json avro_exact_value(const Json& value, const ExactColumn& column);

// Settings {"node_id", "path"}. Summary "avro: materialized {n} records into {node}".
// Errors (Query): "avro: open {path}: {why}", "avro: open container {path}: {why}" (a codec
// other than null and deflate: "Codec '{name}' is not supported/enabled"), "avro: {path}: read
// record after {n} record(s): {why}", "avro: {path}: value -> json after {n} record(s): {why}",
// "avro: {path}: value -> json: {why}"; Cancelled between records; the spill's errors.
Result<std::string> run_avro_source(const NativeCall& call);

// Settings {"relation", "path", "schema_json", "record_name"}. The file is written beside the
// target under a hidden name and renamed onto it once complete. Summary "avro: wrote {n}
// records to {path}", or "avro: 0 rows to write to {path}" (no file touched).
// Errors (Query): "avro: parse schemaJson: {}", "avro: upstream rows aren't JSON objects",
// "avro: parse inferred schema: {}", "avro: create {path}: {}", "avro: open writer: {}",
// "avro: failed to build Record (schema is not a record type)", "avro: encode row {n}: {}",
// "avro: append: {}", "avro: flush: {}"; Cancelled between rows; the upstream query's errors.
Result<std::string> run_avro_sink(const NativeCall& call);

}  // namespace sorbel
