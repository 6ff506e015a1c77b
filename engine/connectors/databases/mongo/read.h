#pragma once
// The body of the MongoDB source: one collection read with a find (filter, projection, limit) or
// an aggregation pipeline, every document landed as one JSON row of the node's relation through
// the spill.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "engine/base/json/value.h"
#include "engine/connectors/databases/mongo/client.h"

namespace sorbel {

class Spill;

struct MongoSourceSettings {
  std::optional<std::int64_t> limit;  // find only; at least 1 when present
  std::string relation;               // the relation the rows land in
  std::string uri;
  std::string database;
  std::string collection;
  std::optional<std::string> filter;      // find only: a JSON object, Extended JSON allowed
  std::optional<std::string> projection;  // find only: a JSON object
  std::optional<std::string> pipeline;    // when present: an aggregate, and the find's settings are ignored
  std::int32_t time_limit_ms = kMongoTimeLimitMs;  // connects and server selections
};

// The record the node compiler writes: {"limit", "node_id", "uri", "database", "collection",
// "filter", "projection", "pipeline"}, and "time_limit_ms" where a caller sets a limit of its
// own. Missing or mistyped members are absent (texts empty).
MongoSourceSettings mongo_source_settings_from_json(const Json& settings);

// Reads the documents and lands them as the table `settings.relation` of `database`, each
// document one row with its fields in stored order (types that JSON lacks as canonical Extended
// JSON objects, a NaN or infinite double as null). Returns the number of documents, or an error
// text that begins with its step: "connect: ", "bad pipeline JSON: ", "pipeline must be a JSON
// array of stages", "pipeline stage to bson: ", "aggregate: ", "bad filter JSON: ", "filter to
// bson: ", "bad projection JSON: ", "projection to bson: ", "find: " (the command failed),
// "cursor: " (a later batch failed), "deserialize: ", "BSON to JSON: ", "write row: ",
// "finalize: " (zero documents included: the rows have no declared columns to type an empty
// table). The run's cancel flag is not consulted. Error texts never hold the uri's credentials.
std::expected<std::uint64_t, std::string> mongo_read_rows(const MongoSourceSettings& settings, Spill&& spill,
                                                          const std::filesystem::path& duckdb_bin,
                                                          const std::filesystem::path& database);

}  // namespace sorbel
