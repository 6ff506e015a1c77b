#pragma once
// The node compiler's branches for the database and warehouse connectors that run natively
// through a driver or a service API of their own: SQL Server and Synapse, Oracle, Snowflake,
// Databricks, Delta tables, ADBC drivers, GizmoSQL (Flight SQL), Cassandra and ScyllaDB. Each
// reads the node's properties once, checks what is required, applies the defaults and returns
// the plan stage of its native step; the executors in engine/connectors/databases read the
// same keys. Nothing connects at compile time. Errors are Config in compile_error_text's form,
// naming the node.

#include <cstddef>
#include <string>
#include <string_view>

#include "engine/base/json/value.h"
#include "engine/error.h"
#include "engine/plan/compilers/node_compile_args.h"
#include "engine/plan/plan_stage.h"

namespace sorbel {

// ---- SQL Server and Synapse ----

// snk.sqlserver and snk.synapse written row by row, or merged; src.sqlserver and src.synapse.
inline constexpr std::string_view kSqlServerSinkKind = "run_sqlserver_sink";
inline constexpr std::string_view kSqlServerSourceKind = "run_sqlserver_source";

// ---- Oracle ----

// The stage kinds of src.oracle and snk.oracle (engine/connectors/databases/oracle/source.h and
// sink.h read their records).
inline constexpr std::string_view kOracleSourceKind = "run_oracle_source";
inline constexpr std::string_view kOracleSinkKind = "run_oracle_sink";

// ---- Snowflake and Databricks ----

// The settings records of snk.snowflake, src.snowflake, snk.databricks and src.databricks are read
// back by the stages in engine/connectors/databases/warehouse. The only file read at compile time
// is a Snowflake private key named by "privateKeyPath".
inline constexpr std::string_view kSnowflakeSinkKind = "run_snowflake_sink";
inline constexpr std::string_view kSnowflakeSourceKind = "run_snowflake_source";
inline constexpr std::string_view kDatabricksSinkKind = "run_databricks_sink";
inline constexpr std::string_view kDatabricksSourceKind = "run_databricks_source";

// The most a Snowflake key file may hold: a PEM RSA key is a few kilobytes.
inline constexpr std::size_t kSnowflakeKeyFileCap = std::size_t{1} << 20;

// ---- Delta ----

inline constexpr std::string_view kDeltaSinkKind = "run_delta_sink";

// ---- ADBC and GizmoSQL ----

// The stage kinds of src.adbc and snk.adbc (engine/connectors/databases/arrow/adbc/stages.h reads
// their records).
inline constexpr std::string_view kAdbcSourceKind = "run_adbc_source";
inline constexpr std::string_view kAdbcSinkKind = "run_adbc_sink";

// The stage kinds of src.gizmosql and snk.gizmosql (engine/connectors/databases/arrow/gizmosql_stages.h
// reads their records; the password travels in the record to the stage and nowhere else).
inline constexpr std::string_view kGizmoSqlSourceKind = "run_gizmosql_source";
inline constexpr std::string_view kGizmoSqlSinkKind = "run_gizmosql_sink";

// ---- Cassandra and ScyllaDB ----

inline constexpr std::string_view kCassandraSinkKind = "run_cassandra_sink";
inline constexpr std::string_view kCassandraSourceKind = "run_cassandra_source";

// Whether a keyspace or table name may stand unquoted in a CQL statement: an ASCII letter, then
// ASCII letters, digits and "_" (CQL's unquoted identifier). The source puts its keyspace and
// table into "SELECT * FROM {}.{}" and "USE {}" as written, so nothing else may reach them.
bool is_plain_cql_name(std::string_view name);
// "{who}: {setting} must be a plain CQL name (a letter, then letters, digits or underscores),
// not '{value}'".
std::string cql_plain_name_refusal(std::string_view who, std::string_view setting, std::string_view value);

// ---- The group as a whole ----

// True for every component id this compiler owns, whether or not this build compiles it yet.
bool is_database_driver_connector(std::string_view component_id);

// True when an owned id hands this node back to the general sink path, which writes it through
// DuckDB: snk.sqlserver and snk.synapse unless "bulk" is the JSON value false or "mode" is
// exactly "upsert".
bool database_driver_declines(std::string_view component_id, const Json& props);

// True when this build compiles `component_id`.
bool database_driver_compiles(std::string_view component_id);

// The plan stage of the node, its native step in `PlanStage::native`; Unsupported "{component}
// is not available in this build yet" for an owned id this build does not compile.
Result<PlanStage> compile_database_driver_connector(const NodeCompileArgs& args);

}  // namespace sorbel
