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

std::string settings_text(const Json& settings, const char* key) {
  auto it = settings.find(key);
  return it != settings.end() && it->is_string() ? it->get<std::string>() : std::string();
}

EngineError source_error(EngineError error) {
  if (error.kind() == ErrorKind::Config) return EngineError::config(fmt::format("src.iceberg: {}", error.message()));
  return error;
}

}  // namespace

Result<std::string> run_iceberg_source(const NativeCall& call) {
  const Json& settings = call.settings.get();
  const std::string path = settings_text(settings, "path");
  std::string sql = settings_text(settings, "sql");
  auto fail = [](EngineError e) -> Result<std::string> { return std::unexpected(source_error(std::move(e))); };

  auto located = find_iceberg_metadata_file(fs::path(path));
  if (!located) return fail(std::move(located).error());
  auto document = read_iceberg_metadata_document(located->file);
  if (!document) return fail(std::move(document).error());
  auto table = parse_iceberg_metadata(*document, located->file.string());
  if (!table) return fail(std::move(table).error());

  const IcebergSnapshot* snapshot = table->current_snapshot();
  IcebergScanPlan plan;
  if (snapshot != nullptr) {
    const fs::path table_dir = located->table_dir;
    const std::string location = table->location;
    auto planned = plan_iceberg_scan(call.ctx, *table, *snapshot,
                                     [&](const std::string& where) { return iceberg_local_file(table_dir, location, where); });
    if (!planned) return fail(std::move(planned).error());
    plan = std::move(*planned);
  }
  auto select = iceberg_scan_select(*table, plan);
  if (!select) return fail(std::move(select).error());

  const std::string call_text = iceberg_layer_scan_call();
  const std::size_t at = sql.find(call_text);
  if (at == std::string::npos) return fail(EngineError::config("the table read could not be placed in the node's SQL"));
  sql.replace(at, call_text.size(), fmt::format("({})", *select));
  if (call.ctx.cancelled()) return std::unexpected(EngineError::cancelled());
  TRY(run_duckdb_cli(call.ctx, call.database, native_session_preamble(call) + sql, false));
  if (snapshot == nullptr) return fmt::format("iceberg: {} has no snapshot yet", path);
  const std::size_t deletes = plan.position_deletes.size() + plan.equality_deletes.size();
  return fmt::format("iceberg: read snapshot {} of {} ({} data file{}, {} delete file{})", snapshot->id, path,
                     plan.data.size(), plan.data.size() == 1 ? "" : "s", deletes, deletes == 1 ? "" : "s");
}

}  // namespace sorbel
