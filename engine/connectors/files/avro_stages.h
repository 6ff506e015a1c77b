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

// A value of a column read exactly (query_exact_rows) as the row handed to a writer of a given
// schema holds it: a number that is a long or
// a double exactly as that number ("NaN", "Infinity", "-Infinity" for the floats no JSON number
// is, which a float or double field takes), any other as its digits (a string: a field of a
// given schema that is no string refuses it rather than round it).
Json avro_exact_value(const Json& value, const ExactColumn& column);

// Settings {"node_id", "path"}. Summary "avro: materialized {n} records into {node}". The
// fields of a record schema land as the DuckDB types of their Avro types (AvroBridge::read_typed:
// date DATE, time-millis and time-micros TIME, timestamp-* TIMESTAMP, timestamp-nanos
// TIMESTAMP_NS, decimal DECIMAL(p,s), duration INTERVAL, bytes and fixed BLOB, array, record and
// map LIST, STRUCT and MAP, as marked by "duckdbType"), so that snk.avro -> src.avro gives the
// upstream's values and types back.
// Errors (Query): "avro: open {path}: {why}", "avro: open container {path}: {why}" (a codec
// other than null and deflate: "Codec '{name}' is not supported/enabled"), "avro: {path}: read
// record after {n} record(s): {why}", "avro: {path}: value -> json after {n} record(s): {why}",
// "avro: {path}: value -> json: {why}"; Cancelled between records; the spill's errors.
Result<std::string> run_avro_source(const NativeCall& call);

// Settings {"relation", "path", "schema_json", "record_name"}. The file is written beside the
// target under a hidden name and renamed onto it once complete. Summary "avro: wrote {n}
// records to {path}", or "avro: 0 rows to write to {path}" (no file touched). Without a given
// schema, each column's field has the Avro type of its DuckDB type (avro_typed_field,
// engine/connectors/files/avro_types.h) and each value its form there; a value with no exact
// form there fails the write naming the column and the row.
// Errors (Query): "avro: parse schemaJson: {}", "avro: upstream rows aren't JSON objects",
// "avro: parse inferred schema: {}", "avro: create {path}: {}", "avro: open writer: {}",
// "avro: failed to build Record (schema is not a record type)", "avro: encode row {n}: {}",
// "avro: column {c}, row {n}: {why}", avro_duck_type's and avro_typed_field's,
// "avro: append: {}", "avro: flush: {}"; Cancelled between rows; the upstream query's errors.
Result<std::string> run_avro_sink(const NativeCall& call);

}  // namespace sorbel
