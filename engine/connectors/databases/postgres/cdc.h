#pragma once
// The Postgres change-capture source: delivers every insert, update and delete of one table,
// in commit order, from a logical replication slot decoded with pgoutput. Changes are peeked,
// never consumed: the position reached goes to the run as pending state, and the next run
// advances the slot to it, so a failed run is followed by the same changes again.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/json/value.h"
#include "engine/error.h"
#include "engine/exec/engine_context.h"
#include "engine/exec/loop/native.h"
#include "engine/state/state_piece.h"

namespace sorbel {

// The compiled settings of a src.postgres.cdc stage.
struct PostgresCdcSpec {
  std::string node_id;
  std::string source_attach_sql;
  std::string target_attach_sql;
  std::string schema;
  std::string table;
  std::string slot_name;
  std::string publication;
  std::uint64_t batch_size = 100000;
  std::uint64_t max_lag_mb = 1024;
  bool create_if_missing = true;
  std::string conninfo;                // the connection text; never shown
  std::uint64_t connect_timeout_s = 30;
};

// The spec of a stage's settings; fields that are missing keep their defaults.
PostgresCdcSpec postgres_cdc_spec(const Json& settings);

// Runs one execution: creates the node's table in the run database and pushes the position
// reached onto `pending`. Returns the summary line "postgres-cdc: ...". Errors: Config and
// Query texts led by "src.postgres.cdc: ", DuckDB's error of the load, Cancelled.
Result<std::string> run_postgres_cdc(const EngineContext& ctx, const std::string& database,
                                     const PostgresCdcSpec& spec,
                                     const std::optional<std::string>& pipeline_name,
                                     PendingState& pending);

// The executor the run loop calls for the PostgresCdc kind.
Result<std::string> postgres_cdc_stage(const NativeCall& call);

// The select expression of a column of the PostgreSQL type `type` (format_type's text).
std::string postgres_cdc_column_expr(std::string_view type, std::string_view column);

// An LSN as PostgreSQL writes it: "16/B374D848".
std::string postgres_lsn_text(std::uint64_t lsn);

// A pgoutput commit time (microseconds since 2000-01-01 UTC) as "2024-05-01 10:00:00.000000+00".
std::string postgres_commit_time_text(std::int64_t micros);

}  // namespace sorbel
