#include "engine/plan/database_driver_compiler.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/doc/node_props.h"
#include "engine/plan/compile_helpers.h"
#include "engine/plan/database_warehouse_compiler.h"

namespace sorbel {

namespace {

using DriverCompileFn = Result<PlanStage> (*)(const NativeNodeArgs& args);

// ---- SQL Server and Synapse ----

// ---- Oracle ----

// ---- Snowflake and Databricks ----

// The four branches live in engine/plan/database_warehouse_compiler.cpp.

// ---- Delta ----

// ---- ADBC and GizmoSQL ----

// ---- Cassandra and ScyllaDB ----

// ---- Dispatch ----

struct DriverCompileEntry {
  std::string_view id;
  DriverCompileFn compile;  // null: owned, not compiled in this build yet
};

constexpr DriverCompileEntry kDriverConnectors[] = {
    // SQL Server and Synapse
    {"snk.sqlserver", nullptr},
    {"snk.synapse", nullptr},
    {"src.sqlserver", nullptr},
    {"src.synapse", nullptr},

    // Oracle
    {"snk.oracle", nullptr},
    {"src.oracle", nullptr},

    // Snowflake and Databricks
    {"snk.snowflake", compile_snowflake_sink},
    {"src.snowflake", compile_snowflake_source},
    {"snk.databricks", compile_databricks_sink},
    {"src.databricks", compile_databricks_source},

    // Delta
    {"snk.delta", nullptr},

    // ADBC and GizmoSQL
    {"src.adbc", nullptr},
    {"snk.adbc", nullptr},
    {"src.gizmosql", nullptr},
    {"snk.gizmosql", nullptr},

    // Cassandra and ScyllaDB
    {"snk.cassandra", nullptr},
    {"snk.scylla", nullptr},
    {"src.cassandra", nullptr},
    {"src.scylla", nullptr},
};

const DriverCompileEntry* driver_entry(std::string_view id) {
  for (const DriverCompileEntry& entry : kDriverConnectors)
    if (entry.id == id) return &entry;
  return nullptr;
}

}  // namespace

bool is_database_driver_connector(std::string_view component_id) { return driver_entry(component_id) != nullptr; }

bool database_driver_compiles(std::string_view component_id) {
  const DriverCompileEntry* entry = driver_entry(component_id);
  return entry != nullptr && entry->compile != nullptr;
}

Result<PlanStage> compile_database_driver_connector(const NativeNodeArgs& args) {
  const DriverCompileEntry* entry = driver_entry(args.component_id);
  if (entry == nullptr || entry->compile == nullptr)
    return std::unexpected(EngineError::unsupported(
        fmt::format("{} is not available in this build yet", args.component_id)));
  return entry->compile(args);
}

}  // namespace sorbel
