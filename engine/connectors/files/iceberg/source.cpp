/*
 * Turns the current snapshot of a table into a SELECT, splices it into the node's SQL and has
 * DuckDB run the result. run_iceberg_source goes from path to metadata file to parsed table,
 * stopping at the first failure, then hands run_iceberg_scan_sql a callback that resolves file
 * locations against the table's folder. The scan plans, splices, checks for cancellation and runs
 * in that order, so a summary comes back only after DuckDB has succeeded.
 */
#include "engine/connectors/files/iceberg/source.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/sql/text.h"
#include "engine/connectors/files/iceberg/locations.h"
#include "engine/connectors/files/iceberg/scan.h"
#include "engine/connectors/files/iceberg/table_metadata.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/plan/layers/iceberg_compiler.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

// A missing key and a value that is not a string both give "", so callers cannot tell them apart.
std::string settings_text(const Json& settings, const char* key) {
  auto it = settings.find(key);
  return it != settings.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only Config errors are rebuilt with the prefix; other kinds, such as Cancelled, keep their kind
// and text.
EngineError source_error(EngineError error) {
  if (error.kind() == ErrorKind::Config) return EngineError::config(fmt::format("src.iceberg: {}", error.message()));
  return error;
}

}  // namespace

Result<IcebergScanSummary> run_iceberg_scan_sql(const NativeCall& call, const IcebergTableMetadata& table,
                                                const IcebergLocalFile& local, std::string sql) {
  IcebergScanSummary summary;
  const IcebergSnapshot* snapshot = table.current_snapshot();
  IcebergScanPlan plan;
  // Without a snapshot the plan stays empty and snapshot_id unset, yet the node's SQL still runs
  // over the SELECT made from that empty plan.
  if (snapshot != nullptr) {
    TRY_ASSIGN(plan, plan_iceberg_scan(call.ctx, table, *snapshot, local));
    summary.snapshot_id = snapshot->id;
  }
  TRY_ASSIGN(const std::string select, iceberg_scan_select(table, plan));
  const std::string call_text = iceberg_layer_scan_call();
  // The text must match what the compiler layer writes exactly, and only its first occurrence is
  // replaced. The parentheses let the SELECT stand as a subquery.
  const std::size_t at = sql.find(call_text);
  if (at == std::string::npos) return config_error("the table read could not be placed in the node's SQL");
  sql.replace(at, call_text.size(), fmt::format("({})", select));
  if (call.ctx.cancelled()) return std::unexpected(EngineError::cancelled());
  TRY(run_duckdb_cli(call.ctx, call.database, native_session_preamble(call) + sql, false));
  summary.data_files = plan.data.size();
  summary.delete_files = plan.position_deletes.size() + plan.equality_deletes.size();
  return summary;
}

std::string iceberg_scan_counts(const IcebergScanSummary& summary) {
  return fmt::format("({} data file{}, {} delete file{})", summary.data_files, summary.data_files == 1 ? "" : "s",
                     summary.delete_files, summary.delete_files == 1 ? "" : "s");
}

Result<std::string> run_iceberg_source(const NativeCall& call) {
  const Json& settings = call.settings.get();
  const std::string path = settings_text(settings, "path");
  auto fail = [](EngineError e) -> Result<std::string> { return std::unexpected(source_error(std::move(e))); };

  auto located = find_iceberg_metadata_file(fs::path(path));
  if (!located) return fail(std::move(located).error());
  auto document = read_iceberg_metadata_document(located->file);
  if (!document) return fail(std::move(document).error());
  auto table = parse_iceberg_metadata(*document, located->file.string());
  if (!table) return fail(std::move(table).error());
  const fs::path table_dir = located->table_dir;
  const std::string location = table->location;
  const TableFence fence{call.stage.node_id, fmt::format("the Iceberg table {}", path), table_dir.string(), "the table's folder"};
  // The callback borrows fence and location, so both must outlive this call.
  auto scanned = run_iceberg_scan_sql(
      call, *table, [&](const std::string& where) { return iceberg_local_file(fence, location, where); },
      settings_text(settings, "sql"));
  if (!scanned) return fail(std::move(scanned).error());
  if (!scanned->snapshot_id) return fmt::format("iceberg: {} has no snapshot yet", path);
  return fmt::format("iceberg: read snapshot {} of {} {}", *scanned->snapshot_id, path, iceberg_scan_counts(*scanned));
}

}  // namespace sorbel
