#pragma once
// src.turso and snk.turso over the libSQL HTTP pipeline: the source runs one query and lands
// the rows; the sink creates the table when missing, empties it in overwrite mode, and inserts
// the upstream rows in batches of parameterised statements.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/json/value.h"
#include "engine/error.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

struct TursoSourceSettings {
  std::string relation;
  std::string url;
  std::string query;
  std::optional<std::string> token;
};

struct TursoSinkSettings {
  std::string relation;
  std::string url;
  std::string table;
  std::string mode = "append";
  std::optional<std::string> token;
  std::uint64_t batch_size = 500;
};

TursoSourceSettings turso_source_settings(const Json& settings);
TursoSinkSettings turso_sink_settings(const Json& settings);

// The declared type of a created column for a DuckDB type: INTEGER, REAL, BLOB or TEXT.
std::string turso_column_type(std::string_view duckdb_type);
// The pipeline value object of one cell: {"type": ..., "value": ...}.
Json turso_arg_value(const Json* cell);
// The JSON value of one result cell.
Json turso_cell_value(const Json& cell);
// The rows of the first execute result of a pipeline answer; none when it holds no such result.
std::optional<std::vector<JsonValue>> turso_result_rows(const Json& answer);

Result<std::string> run_turso_source(const NativeCall& call);

// Errors: those of turso_pipeline_request, for a batch of rows with the batch and the rows
// already written (with_batch_progress); Query "turso: upstream rows aren't JSON objects";
// Cancelled between batches. Batches sent before a failure stay written.
Result<std::string> run_turso_sink(const NativeCall& call);

}  // namespace sorbel
