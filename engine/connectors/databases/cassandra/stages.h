#pragma once
// snk.cassandra / snk.scylla and src.cassandra / src.scylla over the CQL native protocol
// (connection.h). The sink reads its upstream relation whole and sends one INSERT per row
// with the values as CQL literals; the source runs one statement, page by page, and lands the
// rows through the spill. Both ids of a pair run the same executor.

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/connectors/databases/cassandra/connection.h"
#include "engine/error.h"
#include "engine/exec/loop/native.h"
#include "engine/exec/spill/spill.h"

namespace sorbel {

// Rows per page of a source's statement: each answer stays small, and the rows go to the spill
// as they come instead of all at once.
inline constexpr std::int32_t kCassandraPageSize = 5000;

struct CassandraSinkSettings {
  std::string relation;
  std::string contact_points;
  std::string keyspace;
  std::string table;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::uint64_t batch_size = 1000;  // carried for the record: every row is its own statement
  CqlLimits limits;
};

struct CassandraSourceSettings {
  std::string relation;
  std::string contact_points;
  std::string query;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::optional<std::string> keyspace;
  CqlLimits limits;
};

// The records the node compiler writes ({"relation", "contact_points", "keyspace", "table",
// "user", "password", "batch_size"} and {"node_id", "contact_points", "query", "user",
// "password", "keyspace"}), with the optional "connect_timeout_ms" and "request_timeout_ms"
// (positive integers; the defaults of CqlLimits otherwise).
CassandraSinkSettings cassandra_sink_settings(const Json& settings);
CassandraSourceSettings cassandra_source_settings(const Json& settings);

// The login of a stage: both a user and a password, or none.
std::optional<CqlLogin> cassandra_login(const std::optional<std::string>& user,
                                        const std::optional<std::string>& password);

// "INSERT INTO {target} ({column list}) VALUES ({literals})" for one row: each column's value
// from the row (null when the key is missing or the row is no object) as a CQL literal.
std::string cassandra_insert_statement(const std::string& target, const std::string& column_list,
                                       const std::vector<std::string>& columns, const Json& row);

// The sink's body: one session, then each row's INSERT in order, the cancel flag read before
// each. The rows inserted, or "connect: {}", "insert: {}" (earlier rows stay written),
// "cancelled".
std::expected<std::uint64_t, std::string> cassandra_write_rows(
    CqlRuntime& runtime, const CassandraSinkSettings& settings, const std::vector<JsonValue>& rows,
    const std::atomic<bool>* cancel, const std::vector<std::string>& columns, const std::string& target,
    const std::string& column_list);

// The source's body: one session (USE the keyspace when set), the statement page by page, each
// row converted (cql_value_to_json) and pushed to `spill`, then the spill finished into the
// relation. The rows landed, or "connect: {}", "query: {}" (also for a statement that returns
// no rows), "row {n}: column {name}: {}", "write row: {}", "finalize: {}", "cancelled" (read
// between pages).
std::expected<std::uint64_t, std::string> cassandra_read_rows(CqlRuntime& runtime,
                                                              const CassandraSourceSettings& settings, Spill& spill,
                                                              const EngineContext& ctx, const std::string& database);

// The executors. Sink: "cassandra: 0 rows to insert into {ks}.{table}" (no connection made),
// "cassandra: inserted {n} rows into {ks}.{table}"; errors Query "cassandra: upstream rows
// aren't JSON objects", "cassandra: async runtime: {}", "cassandra sink: {}", Cancelled.
// Source: "cassandra: materialized {n} rows into {relation}"; errors the spill's, Config for a
// keyspace that is not a plain name, Query "cassandra: async runtime: {}", "cassandra source:
// {}", Cancelled.
Result<std::string> run_cassandra_sink(const NativeCall& call);
Result<std::string> run_cassandra_source(const NativeCall& call);

}  // namespace sorbel
