#pragma once
// JSON values as BSON documents, for the MongoDB bodies: the rows a sink writes, and the filter,
// projection and pipeline stages a source sends. The rules are the driver's usual ones, with
// MongoDB Extended JSON recognised inside objects:
//
//   null, booleans, strings            as themselves
//   integers from -2^63 to 2^63-1      64-bit integers (never 32-bit ones)
//   larger integers                    refused: no BSON integer holds them, and a double would
//                                      change the value
//   other numbers                      doubles (NaN and the infinities included)
//   arrays                             arrays, elements in order
//   objects                            embedded documents, keys in order; but an object that has
//                                      the form of one Extended JSON (v2) value becomes that BSON
//                                      type: exactly one of the keys "$oid", "$numberInt",
//                                      "$numberLong", "$numberDouble", "$numberDecimal",
//                                      "$binary", "$uuid", "$date", "$timestamp",
//                                      "$regularExpression", "$dbPointer", "$code", "$symbol",
//                                      "$undefined", "$maxKey", "$minKey", or "$code" with
//                                      "$scope"
//
// libbson, through the bridge, reads each Extended JSON value; a value of that form that does not
// parse (an "$oid" that is not 24 hex digits) is refused rather than stored as an ordinary
// document the user did not mean.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/json/value.h"

namespace sorbel {

struct MongoBridge;
struct MongoDoc;

struct MongoDocFree {
  const MongoBridge* bridge = nullptr;
  void operator()(MongoDoc* doc) const;
};
// A document of the bridge, released on every way out.
using MongoDocPtr = std::unique_ptr<MongoDoc, MongoDocFree>;

// The BSON type (as the driver names it: "ObjectId", "DateTime", "Binary", ...) that `value`
// stands for when it has the form of one Extended JSON value; none for any other value.
std::optional<std::string_view> extended_json_type(const Json& value);

// The BSON type name of what `value` converts to: "Int64", "Double", "String", "Array",
// "Boolean", "Null", "EmbeddedDocument", or the type of an Extended JSON value.
std::string_view bson_type_of_json(const Json& value);

// The document of `value`. `source` is the JSON text the value was read from, when there is
// one: a reader that took an integer too large for 64 bits as a double is caught by it.
// `word` names a top-level key in messages ("column" for a row, "field" for a filter).
// Error texts: "Could not be serialized to Document, got {type} instead" when `value` is not a
// document; "{word} \"{key}\": {why}" when a value cannot be converted (an integer beyond
// 64 bits, an Extended JSON value that does not parse, a key holding a NUL character).
std::expected<MongoDocPtr, std::string> mongo_document_from_json(const MongoBridge& bridge, const Json& value,
                                                                 std::string_view word = "column",
                                                                 std::string_view source = {});

// The aggregation stages of `stages` (a JSON array) as one array-like document ("0", "1", ...),
// each stage converted as a document. Error texts: "stage {n}: {why}" (n counting from 1) with
// the why of mongo_document_from_json.
std::expected<MongoDocPtr, std::string> mongo_pipeline_from_json(const MongoBridge& bridge, const Json& stages);

}  // namespace sorbel
