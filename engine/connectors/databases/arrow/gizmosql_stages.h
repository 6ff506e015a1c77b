#pragma once
// The GizmoSQL source and sink: a SQL server reached over Arrow Flight SQL (arrow/flight/sql_client.h).
// The source runs the node's query and lands the whole result through a Parquet file beside the
// run database, which DuckDB turns into the node's table (a view over the file when a single
// later stage reads it); the sink creates or replaces the
// target table on the server and fills it with INSERT statements of at most 500 rows, the row
// values spelled out as literals.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/connectors/databases/arrow/flight/sql_client.h"
#include "engine/error.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

// The settings records the node compiler stores (engine/plan/compilers/databases/driver_compiler.cpp).
struct GizmoSqlSourceSettings {
  std::string relation;
  GizmoSqlConnSpec conn;
  std::string query;
  // One later stage reads the relation: a view over the file serves it, and the result is not
  // copied into the run database (the file then stays, in the run's folder, until the run ends).
  bool as_view = false;
};

struct GizmoSqlSinkSettings {
  std::string input_relation;
  GizmoSqlConnSpec conn;
  std::string table;  // as the user wrote it: one identifier, a dot included
  std::string mode;   // "overwrite" and "create" replace the table; anything else appends
};

GizmoSqlSourceSettings gizmosql_source_settings_from_json(const JsonValue& settings);
GizmoSqlSinkSettings gizmosql_sink_settings_from_json(const JsonValue& settings);

// The source's Parquet file: "{run database file name}.gizmosql-{safe relation}.parquet" beside
// the run database, the relation's characters other than ASCII letters, digits and "-" as "_".
std::filesystem::path gizmosql_result_file(const std::filesystem::path& database, std::string_view relation);

// The literal of one row value: NULL, TRUE/FALSE, a number's JSON text, a quoted text (quotes
// doubled), or an array's or object's compact JSON quoted the same way.
std::string gizmosql_literal(const Json& value);

// The sink's statements in order: the table statement, then one INSERT per 500 rows.
std::vector<std::string> gizmosql_sink_statements(const GizmoSqlSinkSettings& settings,
                                                  const std::vector<std::pair<std::string, std::string>>& columns,
                                                  const std::vector<JsonValue>& rows);

// What a test changes: the Flight client's limits and trusted roots, and the writer helper.
struct GizmoSqlStageOverrides {
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> wait_timeout;
  std::string roots_file;
  std::filesystem::path writer_helper;
};
void set_gizmosql_stage_overrides(GizmoSqlStageOverrides overrides);

// "gizmosql: materialized {} records into {}" / "gizmosql: wrote {} rows to {}".
Result<std::string> run_gizmosql_source(const EngineContext& ctx, const std::string& database,
                                        const GizmoSqlSourceSettings& settings);
Result<std::string> run_gizmosql_sink(const EngineContext& ctx, const std::string& database,
                                      const GizmoSqlSinkSettings& settings);

// The executors of the run loop.
Result<std::string> run_gizmosql_source_stage(const NativeCall& call);
Result<std::string> run_gizmosql_sink_stage(const NativeCall& call);

}  // namespace sorbel
