#include "engine/exec/duckdb/session_preamble.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/sql/text.h"
#include "engine/context/duckdb_extensions.h"
#include "engine/exec/duckdb/count_plan.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/duckdb/scan_tally.h"
#include "engine/exec/engine_context.h"

namespace sorbel {

std::string duckdb_threads_at_most(const EngineSettings& settings, std::uint32_t cap) {
  return fmt::format("PRAGMA threads={};\n", std::min(cap, settings.threads.value_or(cap)));
}

std::string duckdb_session_preamble(const EngineSettings& settings,
                                    const std::filesystem::path& database,
                                    std::optional<std::uint32_t> memory_limit_mb) {
  std::string out =
      "PRAGMA preserve_insertion_order=false;\nPRAGMA enable_object_cache=true;\n"
      "PRAGMA enable_progress_bar=false;\n";
  if (restricted_network_mode_hook()) {
    out +=
        "SET disabled_filesystems='HTTPFileSystem,S3FileSystem,AzureBlobStorageFileSystem,"
        "GCSFileSystem';\nSET allow_community_extensions=false;\n"
        "SET autoinstall_known_extensions=false;\n";
  } else if (!duckdb_extension_downloads_allowed()) {
    // DuckDB would otherwise fetch a known extension the moment a statement needs it.
    out += "SET autoinstall_known_extensions=false;\n";
  }

  std::optional<std::string> memory =
      memory_limit_mb ? std::optional(fmt::format("{}MB", *memory_limit_mb)) : settings.memory_limit;
  if (memory) out += fmt::format("PRAGMA memory_limit='{}';\n", escape_sql_literal(*memory));

  if (settings.threads) out += fmt::format("PRAGMA threads={};\n", *settings.threads);

  if (const auto& temp_size = settings.max_temp_dir_size)
    out += fmt::format("PRAGMA max_temp_directory_size='{}';\n", escape_sql_literal(*temp_size));

  if (const auto& temp_dir = settings.temp_dir) {
    // One spill folder per database file, so that concurrent runs never share temporary files.
    std::string folder = *temp_dir;
    if (database.has_filename()) {
      std::filesystem::path own = std::filesystem::path(*temp_dir) / database.filename();
      std::error_code ec;
      std::filesystem::create_directories(own, ec);
      if (!ec) folder = own.string();
    }
    out += fmt::format("PRAGMA temp_directory='{}';\n",
                       replaced_all(escape_sql_literal(folder), "\\", "/"));
  }
  return out;
}

namespace {

// Whether the stage leaves a view whose rows a later statement computes: a SQL stage that does
// not make a table, or a native step whose SQL makes a view of its relation.
bool leaves_view(const PlanStage& stage) {
  if (stage.is_sink() || stage.no_relation) return false;
  if (!stage.native) return !makes_table(stage);
  const std::string head = Json(fmt::format("CREATE OR REPLACE VIEW {} AS", quote_ident(stage.node_id))).dump();
  return stage.native->settings->dump().find(std::string_view(head).substr(1, head.size() - 2)) != std::string::npos;
}

}  // namespace

std::vector<std::optional<std::uint32_t>> statement_memory_limits(const std::vector<PlanStage>& stages) {
  std::vector<std::optional<std::uint32_t>> limits(stages.size());
  for (std::size_t i = 0; i < stages.size(); ++i) limits[i] = stages[i].limits.memory_limit_mb;
  if (std::none_of(limits.begin(), limits.end(), [](const auto& l) { return l.has_value(); })) return limits;
  const std::vector<std::string> lowered = lowered_stage_texts(stages);
  for (std::size_t i = 0; i < stages.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      const PlanStage& view = stages[j];
      if (!limits[j] || !leaves_view(view)) continue;
      if (!stage_reads(stages[i], lowered[i], view.node_id)) continue;
      limits[i] = limits[i] ? std::min(*limits[i], *limits[j]) : *limits[j];
    }
  }
  return limits;
}

std::string one_script_session_sql() { return "PRAGMA disable_checkpoint_on_shutdown;"; }

bool arrow_extension_available(const EngineContext& ctx) {
  static std::once_flag once;
  static bool available = false;
  std::call_once(once, [&] {
    std::string_view sql = !duckdb_extension_downloads_allowed()
                               ? "LOAD arrow; SELECT 1;"
                               : "INSTALL arrow FROM community; LOAD arrow; SELECT 1;";
    // INSTALL reaches the extension repository: without a limit, a network that drops packets
    // would hold the first run that asks for Arrow until TCP gives up.
    available = run_duckdb_cli_within(ctx, std::nullopt, sql, false, kArrowProbeTimeLimit).has_value();
  });
  return available;
}

bool is_not_zero(std::optional<std::string_view> value) { return !value || *value != "0"; }

unsigned __int128 unix_time_nanos() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  if (nanos < 0) return 0;
  return static_cast<unsigned __int128>(nanos);
}

const std::regex& row_placeholder_pattern() {
  static const std::regex pattern(R"(\$\{([^}]+)\})");
  return pattern;
}

}  // namespace sorbel
