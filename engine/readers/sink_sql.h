#pragma once
// Write statements of the sinks that DuckDB writes by itself, and the pieces they share.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/doc/json_value.h"
#include "engine/doc/pipeline_doc.h"
#include "engine/error.h"

namespace sorbel {

// Refuses any write mode but overwrite on a COPY-written file sink (Unsupported).
Result<void> file_sink_mode_check(std::string_view component_id, const Json& props);
// "<path>.sorbel-partial" for a plain remote file target written in overwrite mode; the run
// loop renames it to the path once the COPY succeeded. None otherwise.
std::optional<std::string> sink_target_path(std::string_view component_id, const Json& props);
// A copy of the properties whose "path" is the partial target when there is one.
Json sink_copy_options(std::string_view component_id, const Json& props);

std::string build_csv_copy_sql(const Json& options, std::string_view relation);
std::string build_parquet_copy_sql(const Json& options, std::string_view relation);
std::string build_json_copy_sql(const Json& options, std::string_view relation);
// SELECT over the relation that fails inside DuckDB when partitioning would create more files
// than "maxPartitions" allows.
std::string partition_guard_sql(const Json& options, std::string_view relation,
                                const std::vector<std::string>& partition_columns);
std::optional<std::string> hilbert_order_clause(const Json& options, std::string_view relation);

// The SQL that writes `relation` to the sink's target. Only the file sinks (csv, tsv, parquet,
// json, jsonl) are built here; other ids answer Unsupported.
Result<std::string> build_sink_sql(std::string_view component_id, const Json& props,
                                   std::string_view relation,
                                   const std::vector<std::string>& column_names,
                                   const std::vector<Column>& schema);

}  // namespace sorbel
