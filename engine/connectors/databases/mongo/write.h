#pragma once
// The body of the MongoDB sink: the rows DuckDB staged as newline-delimited JSON go into one
// collection, either by bulk inserts (several in flight at once) or, with key fields, one by
// one as replacements by key (inserted when nothing matches) and deletes by key.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/connectors/databases/mongo/client.h"

namespace sorbel {

// Insert calls run on this many threads, and at most this many batches are sent and not yet
// answered: memory stays within a few batches whatever the relation's size.
inline constexpr std::size_t kMongoInsertThreads = 4;
inline constexpr std::size_t kMongoInsertsInFlight = 6;

struct MongoSinkSettings {
  std::string relation;    // the upstream relation (read by the executor)
  std::string uri;         // hosts, credentials, TLS and driver options
  std::string database;
  std::string collection;
  std::string mode = "insert";           // "insert", "replace" (drop first) or "upsert"
  std::vector<std::string> key_fields;   // upsert only: not empty there, empty otherwise
  std::string delete_value = "delete";
  std::optional<std::string> delete_field;  // upsert only
  std::uint64_t batch_size = 1000;          // 0 counts as 1
  std::int32_t time_limit_ms = kMongoTimeLimitMs;  // connects and server selections
};

// The record the node compiler writes: {"relation", "uri", "database", "collection", "mode",
// "conflict_columns", "delete_value", "delete_column", "batch_size"}, and "time_limit_ms" where a
// caller sets a limit of its own. Missing or mistyped members take the defaults above.
MongoSinkSettings mongo_sink_settings_from_json(const Json& settings);

// Whether a row whose delete field holds `value` is a delete: a string equal to the delete
// value; a boolean whose text ("true", "false") equals it; a number (or an Extended JSON
// $numberInt, $numberLong or $numberDouble) equal to the delete value read whole as a number
// (" 1" never matches); nothing else.
bool mongo_marks_delete(const Json& value, const std::string& delete_value);

// Writes the rows of the staged file. Mode "replace" drops the collection first (a failed drop
// is a warning on standard error, "mongo: drop before replace failed: {}", and the write goes
// on). With key fields, each row in file order replaces the document matching its key fields
// (upsert) or, when its delete field marks it, deletes one such document; the delete field is
// never stored. A row without a value (missing or null) for a key field fails. Otherwise the
// rows go in insert calls of one batch each. The cancel flag is read before each batch.
// Returns "mongodb: inserted {} docs into {}.{}" or "mongodb: upserted {} / deleted {} docs in
// {}.{}", or an error text: "cancelled", or one that begins with its step ("connect: ",
// "reading staged rows: ", "reading staged row {n}: ", "staged row {n}: ", "row cannot be stored
// as a document: ", "insert_many: ", "insert task: ", "replace_one: ", "delete_one: "), never
// holding the uri's credentials. Documents written before a failure stay written.
std::expected<std::string, std::string> mongo_write_rows(const MongoSinkSettings& settings,
                                                         const std::filesystem::path& staged_rows,
                                                         std::shared_ptr<std::atomic<bool>> cancel);

}  // namespace sorbel
