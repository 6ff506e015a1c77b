#pragma once
// The node compiler's branches for the database and warehouse connectors that run natively
// through a driver or a service API of their own: SQL Server and Synapse, Oracle, Snowflake,
// Databricks, Delta tables, ADBC drivers, GizmoSQL (Flight SQL), Cassandra and ScyllaDB. Each
// reads the node's properties once, checks what is required, applies the defaults and returns
// the plan stage of its native step; the executors in engine/connectors/databases read the
// same keys. Nothing connects at compile time. Errors are Config in compile_error_text's form,
// naming the node.

#include <string_view>

#include "engine/base/json_value.h"
#include "engine/error.h"
#include "engine/plan/native_node_args.h"
#include "engine/plan/plan_stage.h"

namespace sorbel {

// ---- SQL Server and Synapse ----

// ---- Oracle ----

// The stage kinds of src.oracle and snk.oracle (engine/connectors/databases/oracle_source.h and
// oracle_sink.h read their records).
inline constexpr std::string_view kOracleSourceKind = "run_oracle_source";
inline constexpr std::string_view kOracleSinkKind = "run_oracle_sink";

// ---- Snowflake and Databricks ----

// ---- Delta ----

// ---- ADBC and GizmoSQL ----

// The stage kinds of src.adbc and snk.adbc (engine/connectors/databases/adbc_stages.h reads
// their records).
inline constexpr std::string_view kAdbcSourceKind = "run_adbc_source";
inline constexpr std::string_view kAdbcSinkKind = "run_adbc_sink";

// ---- Cassandra and ScyllaDB ----

// ---- The group as a whole ----

// True for every component id this compiler owns, whether or not this build compiles it yet.
bool is_database_driver_connector(std::string_view component_id);

// True when this build compiles `component_id`.
bool database_driver_compiles(std::string_view component_id);

// The plan stage of the node, its native step in `PlanStage::native`; Unsupported "{component}
// is not available in this build yet" for an owned id this build does not compile.
Result<PlanStage> compile_database_driver_connector(const NativeNodeArgs& args);

}  // namespace sorbel
