#pragma once
// The YAML and TOML stages: src.yaml / src.toml read one file into rows, snk.yaml / snk.toml
// write the upstream rows into one file. They show the frame every native file stage follows:
// settings read from the stage record, upstream rows read through the DuckDB program, rows
// landed through the spill, one summary line or an EngineError back.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/error.h"
#include "engine/exec/file_values/exact_rows.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

enum class DocumentFormat { Yaml, Toml };

// "Yaml" or "Toml": the word that opens every summary and message of these stages.
std::string_view document_format_name(DocumentFormat format);

// A YAML text holding exactly one document, as one JSON value: mappings become objects (keys
// in document order), sequences arrays, plain scalars null / booleans / numbers / text by the
// YAML 1.2 core schema, quoted scalars text; .nan and .inf become null. Fails (the reader's
// message) on an empty stream, more than one document, nesting deeper than 128 levels, a
// mapping key that is not a scalar, or a plain number too large for a 64-bit float (1e999),
// naming its key ("a.b[2]"), line and column.
std::expected<Json, std::string> yaml_text_to_json(std::string_view text);

// A TOML text as one JSON value: tables become objects with keys in ascending byte order,
// date and time values {"$__toml_private_datetime": "<TOML text>"}, nan and inf null.
// Errors: {true, parser message} when the text does not parse, {false, message} when the tree
// cannot be converted.
struct TomlReadError {
  bool parse = true;
  std::string message;
};
std::expected<Json, TomlReadError> toml_text_to_json(std::string_view text);

// The rows as one YAML document (a sequence of mappings, keys in row order). Texts that would
// read back as another type ("true", "12", "null") are quoted.
std::expected<std::string, std::string> rows_to_yaml_text(const std::vector<JsonValue>& rows);
// The rows read exactly (query_exact_rows) as one YAML document, members in column order: a
// number as a plain scalar of all its digits (.nan, .inf, -.inf for a double's NaN and
// infinities), a nested or JSON value as YAML of the same shape with its numbers' digits, a text
// holding a character outside YAML's printable set in double quotes with escapes. A nested value
// whose JSON text does not parse (a NaN inside a list) fails naming the column and the row.
std::expected<std::string, std::string> rows_to_yaml_text(const ExactRows& rows);

// The rows as a TOML document {rows = [[rows]]...}. A null member of a table is left out (TOML
// has no null); a null inside an array, and an unsigned integer past the signed 64-bit range,
// cannot be written (the message names where).
std::expected<std::string, std::string> rows_to_toml_text(const std::vector<JsonValue>& rows);

// Settings {"node_id", "path", "toml"}. Summary "{Yaml|Toml}: materialized {} rows into {}".
Result<std::string> run_toml_yaml_source(const NativeCall& call);
// Settings {"relation", "path", "toml"}. Summary "{Yaml|Toml}: wrote {} rows to {}". The file is
// written beside its target under a temporary name and renamed over it, so a failed write
// leaves the old file whole.
Result<std::string> run_toml_yaml_sink(const NativeCall& call);

}  // namespace sorbel
