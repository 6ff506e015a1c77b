#pragma once
// The MongoDB C driver (libmongoc, with libbson) behind a table of plain functions, loaded by the
// first MongoDB stage of a process: the driver maps TLS, SASL and compression libraries at every
// start of a program that links it.
//
// Documents are built here, value by value, from what the engine decides each JSON value becomes
// (mongo/documents.h), so that the rules of that conversion live beside the engine's JSON and
// libbson only encodes. Documents read back come out as JSON text in the shapes of canonical
// MongoDB Extended JSON for the types JSON has no word for.
//
// Standard types only; every handle is the bridge's and is released by its own free function on
// every path. Error texts are the driver's own messages. The driver's log lines never reach
// standard error: they could quote a connection string.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace sorbel {

struct MongoClient;  // a pool of connections to one deployment; thread-safe
struct MongoDoc;     // a BSON document, being built or finished
struct MongoCursor;  // the results of one find or aggregate

enum class MongoCursorStep : int {
  Document,  // `json` holds the next document
  End,       // no further document
  Failed,    // the driver failed to fetch (`error`)
  Corrupt,   // a document arrived that is not valid BSON (`error`)
};

struct MongoBridge {
  // A client of `uri`. `time_limit_ms` becomes the connect and server-selection time-outs
  // wherever the uri does not set them itself. No I/O happens here: servers are found by the
  // first operation. Null with `error` set when the uri is refused.
  MongoClient* (*client_new)(const std::string& uri, std::int32_t time_limit_ms, std::string* error);
  void (*client_free)(MongoClient* client);

  // Building: every value goes into the innermost open document or array, under `key` in a
  // document (the key must not hold a NUL byte) and under the next index in an array.
  MongoDoc* (*doc_new)();
  void (*doc_free)(MongoDoc* doc);
  void (*put_null)(MongoDoc* doc, std::string_view key);
  void (*put_bool)(MongoDoc* doc, std::string_view key, bool value);
  void (*put_int64)(MongoDoc* doc, std::string_view key, std::int64_t value);
  void (*put_double)(MongoDoc* doc, std::string_view key, double value);
  void (*put_text)(MongoDoc* doc, std::string_view key, std::string_view value);
  // Opens an embedded document (`array` false) or array under `key`; close_nested ends it.
  void (*open_nested)(MongoDoc* doc, std::string_view key, bool array);
  void (*close_nested)(MongoDoc* doc);
  // Appends the value whose MongoDB Extended JSON (canonical or relaxed) is `json`, e.g.
  // {"$date": {"$numberLong": "0"}}. False with `error` (the parser's message) when the text is
  // not a value of that form.
  bool (*put_extended)(MongoDoc* doc, std::string_view key, const std::string& json, std::string* error);
  // The document's BSON bytes as canonical Extended JSON, for messages and tests.
  std::string (*doc_json)(const MongoDoc* doc);

  // Operations. Each takes a connection from the client for its length and may run on any
  // thread. A collection that does not exist counts as dropped.
  bool (*drop)(MongoClient* client, const std::string& database, const std::string& collection,
               std::string* error);
  // One insert command of `count` finished documents, ordered, with the driver's own checks.
  bool (*insert_many)(MongoClient* client, const std::string& database, const std::string& collection,
                      MongoDoc* const* docs, std::size_t count, std::string* error);
  // Replaces the first document matching `filter` by `doc`, inserting `doc` when none matches.
  bool (*replace_one)(MongoClient* client, const std::string& database, const std::string& collection,
                      const MongoDoc* filter, const MongoDoc* doc, std::string* error);
  bool (*delete_one)(MongoClient* client, const std::string& database, const std::string& collection,
                     const MongoDoc* filter, std::string* error);

  // A find with `filter`, the projection when not null and the limit when above 0; or an
  // aggregate whose stages are the values of `pipeline` in order (an array-like document whose
  // keys are "0", "1", ...). Nothing is sent before the first cursor_next.
  MongoCursor* (*find)(MongoClient* client, const std::string& database, const std::string& collection,
                       const MongoDoc* filter, const MongoDoc* projection, std::int64_t limit);
  MongoCursor* (*aggregate)(MongoClient* client, const std::string& database, const std::string& collection,
                            const MongoDoc* pipeline);
  // The next document as one JSON object, its fields in stored order: numbers, strings,
  // booleans, null, objects and arrays as themselves (a NaN or infinite double as null); every
  // other type in the shape of canonical Extended JSON ({"$oid": ...}, {"$date": {"$numberLong":
  // ...}}, {"$numberDecimal": ...}, {"$binary": {"base64": ..., "subType": ...}}, ...). Further
  // result batches are fetched as the cursor advances.
  MongoCursorStep (*cursor_next)(MongoCursor* cursor, std::string* json, std::string* error);
  void (*cursor_free)(MongoCursor* cursor);
};

}  // namespace sorbel
