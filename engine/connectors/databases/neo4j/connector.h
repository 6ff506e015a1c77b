#pragma once
// src.neo4j and snk.neo4j over the HTTP Query API: the source runs one Cypher query and lands
// its records; the sink writes the upstream rows as nodes, one request per batch, each batch
// passed as the parameter $rows.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The settings hold the query parameters as a JSON value, so the full JSON type is needed here;
// only the Neo4j stage files include this header.
#include <nlohmann/json.hpp>

#include "engine/base/json/value.h"
#include "engine/error.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

struct Neo4jSourceSettings {
  std::string relation;
  std::string endpoint;
  std::string database = "neo4j";
  std::string cypher;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::optional<Json> parameters;
};

struct Neo4jSinkSettings {
  std::string relation;
  std::string endpoint;
  std::string database = "neo4j";
  std::string label;
  std::vector<std::string> merge_keys;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::optional<std::string> cypher;
  std::uint64_t batch_size = 1000;
};

Neo4jSourceSettings neo4j_source_settings(const Json& settings);
Neo4jSinkSettings neo4j_sink_settings(const Json& settings);

// The statement every batch runs: the user's Cypher, else UNWIND ... MERGE on the merge keys,
// else UNWIND ... CREATE (label and keys in backticks, inner backticks doubled).
std::string neo4j_sink_statement(const Neo4jSinkSettings& s);

// Columns from data.fields ("col{n}" for a missing or empty name) and one object per record of
// data.values.
std::vector<JsonValue> neo4j_records(const Json& answer);

Result<std::string> run_neo4j_source(const NativeCall& call);

// Errors (Query): "neo4j: HTTP transport writing the batch starting at row {}: {}", "neo4j: HTTP
// {} writing the batch starting at row {}: {}" (any status outside 2xx), "neo4j: statement failed
// writing the batch starting at row {}: {}" for a successful status whose answer lists errors,
// and "neo4j: the answer to the batch starting at row {} is not a Query API result: {}" for any
// other answer than the Query API's success (neo4j_answer_kind), each with the batch and the rows
// already written (with_batch_progress); Config from check_neo4j_database; Cancelled between
// batches and when the run's stop ends a request. Batches before a failure stay written.
Result<std::string> run_neo4j_sink(const NativeCall& call);

}  // namespace sorbel
