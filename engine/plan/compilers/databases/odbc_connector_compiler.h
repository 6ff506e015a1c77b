#pragma once
// The node compiler's branches for the stages that reach databases through ODBC drivers:
// src.teradata, src.db2, src.access and snk.teradata, snk.db2, snk.access. They check the node's
// properties and fill the settings the stages read (engine/connectors/databases/odbc/stages.h).
// Nothing connects at compile time.

#include <string_view>

#include "engine/base/json/value.h"
#include "engine/builders/node_inputs.h"
#include "engine/doc/pipeline_doc.h"
#include "engine/error.h"
#include "engine/plan/compilers/node_compile_args.h"
#include "engine/plan/plan_stage.h"

namespace sorbel {

inline constexpr std::string_view kTeradataSourceKind = "run_teradata_source";
inline constexpr std::string_view kTeradataSinkKind = "run_teradata_sink";
inline constexpr std::string_view kDb2SourceKind = "run_db2_source";
inline constexpr std::string_view kDb2SinkKind = "run_db2_sink";
inline constexpr std::string_view kAccessSourceKind = "run_access_source";
inline constexpr std::string_view kAccessSinkKind = "run_access_sink";

// Letters, digits, "_", "$" and "#", in non-empty parts joined by single dots: a table name a
// source may splice unquoted into its query.
bool is_plain_table_name(std::string_view name);

// Sources: {"node_id", "connection_string", "query", "batch_size"} (Teradata, DB2) and
// {"node_id", "path", "table_name", "query", "password", "batch_size"} (Access). A table name
// that would be spliced unquoted must be plain, else a Config error naming the node.
Result<Json> odbc_source_settings(const PipelineNode& node, std::string_view component_id, const Json& props);

// Sinks, given the relation on the main input: {"relation", "connection_string", "table",
// "write_mode", "database"} (Teradata), {"relation", "connection_string", "table", "mode",
// "schema"} (DB2), {"relation", "path", "table", "mode", "password"} (Access).
Result<Json> odbc_sink_settings(std::string_view component_id, const Json& props, const std::string& relation);

// The stage of an ODBC source (settings only) or sink (reading its main input, Config
// missing_main_input_error without one; the sink record carries the write mode of its settings).
Result<PlanStage> compile_odbc_stage(const NodeCompileArgs& args);

}  // namespace sorbel
