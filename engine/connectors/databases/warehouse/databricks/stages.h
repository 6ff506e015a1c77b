#pragma once
// The Databricks sink and source stages. The sink writes its upstream rows into an existing table
// as multi-row INSERT statements, or MERGE statements with upsert keys; in overwrite mode it
// empties the table first. The source runs one statement and lands its result, following the
// result's chunk links, with DuckDB's own type detection.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/error.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

struct DatabricksSinkSettings {
  std::string relation;
  std::string workspace;
  std::string pat;
  std::string warehouse_id;
  std::string table;
  std::vector<std::string> conflict_columns;
  std::string delete_value = "delete";
  std::optional<std::string> endpoint;
  std::optional<std::string> catalog;
  std::optional<std::string> schema;
  std::optional<std::string> delete_column;
  std::uint64_t batch_size = 1000;
  std::uint64_t wait_timeout_seconds = 30;
  // Mode "overwrite" or "truncate": the table is emptied before the first batch.
  bool truncate = false;
};

struct DatabricksSourceSettings {
  std::string relation;  // the node id
  std::string workspace;
  std::string pat;
  std::string warehouse_id;
  std::string query;
  std::optional<std::string> endpoint;
  std::optional<std::string> catalog;
  std::optional<std::string> schema;
  std::uint64_t wait_timeout_seconds = 30;
};

// The records as the node compiler writes them (the Snowflake and Databricks section of
// engine/plan/compilers/databases/driver_compiler.cpp).
DatabricksSinkSettings databricks_sink_settings(const Json& settings);
DatabricksSourceSettings databricks_source_settings(const Json& settings);

// The quoted table alone without a schema (a catalog alone is not part of the name),
// `schema`.`table` with a schema, `catalog`.`schema`.`table` with both.
std::string databricks_target(const std::optional<std::string>& catalog, const std::optional<std::string>& schema,
                              const std::string& table);

// Executors. Errors: those of the DuckDB reads, of the statement client (Query), of the spill,
// Cancelled between batches or chunks; a batch statement's failure says how many rows earlier
// batches wrote, which stay.
Result<std::string> run_databricks_sink(const NativeCall& call);
Result<std::string> run_databricks_source(const NativeCall& call);

}  // namespace sorbel
