#pragma once
// The node compiler's branches for the database stages that run natively over a server's own
// SQL or HTTP interface: snk.execsource, snk.clickhouse / src.clickhouse, snk.neo4j /
// src.neo4j and snk.turso / src.turso. Each checks the node's properties in a fixed order and
// fills its executor's settings; messages name the component id
// (snk.execsource's the node too).

#include <string>
#include <string_view>

#include "engine/base/json/value.h"
#include "engine/error.h"
#include "engine/plan/compilers/node_compile_args.h"
#include "engine/plan/plan_stage.h"

namespace sorbel {

inline constexpr std::string_view kExecSourceSinkKind = "run_execsource_sink";
inline constexpr std::string_view kClickHouseSinkKind = "run_clickhouse_sink";
inline constexpr std::string_view kClickHouseSourceKind = "run_clickhouse_source";
inline constexpr std::string_view kNeo4jSinkKind = "run_neo4j_sink";
inline constexpr std::string_view kNeo4jSourceKind = "run_neo4j_source";
inline constexpr std::string_view kTursoSinkKind = "run_turso_sink";
inline constexpr std::string_view kTursoSourceKind = "run_turso_source";

// snk.execsource: setup_sql, function, statements (drop unless mode "create", then create).
// Errors (Config, in compile_error_text's form naming the node): "connection is incomplete
// (host or connection string required)", "SQL query is required", "destination table is
// required".
Result<Json> execsource_settings(const PipelineNode& node, std::string_view component_id, const Json& props);

// Sinks: `relation` is the upstream relation. Sources: `node_id` is the relation they create.
Result<Json> clickhouse_sink_settings_of(std::string_view component_id, const std::string& relation, const Json& props);
Result<Json> clickhouse_source_settings_of(std::string_view component_id, const std::string& node_id, const Json& props);
Result<Json> neo4j_sink_settings_of(std::string_view component_id, const std::string& relation, const Json& props);
Result<Json> neo4j_source_settings_of(std::string_view component_id, const std::string& node_id, const Json& props);
Result<Json> turso_sink_settings_of(std::string_view component_id, const std::string& relation, const Json& props);
Result<Json> turso_source_settings_of(std::string_view component_id, const std::string& node_id, const Json& props);

// ---- The stages ----

// snk.execsource: a native sink with no input relation; its sink record carries "mode".
Result<PlanStage> compile_execsource_stage(const NodeCompileArgs& args);

// The ClickHouse, Neo4j and Turso sources (settings only) and sinks (reading their main input,
// Config missing_main_input_error without one; the sink record carries "mode").
Result<PlanStage> compile_database_service_stage(const NodeCompileArgs& args);

}  // namespace sorbel
