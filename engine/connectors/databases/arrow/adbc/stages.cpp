#include "engine/connectors/databases/arrow/adbc/stages.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/process/child_process.h"
#include "engine/base/json/member_readers.h"
#include "engine/base/os_random.h"
#include "engine/base/sql/text.h"
#include "engine/connectors/databases/arrow/adbc/driver_names.h"
#include "engine/connectors/databases/arrow/writer_protocol.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/engine_context.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

std::mutex& overrides_mutex() {
  static std::mutex mu;
  return mu;
}
AdbcStageOverrides& overrides() {
  static AdbcStageOverrides o;
  return o;
}

std::optional<std::string> optional_of(const Json& s, const char* key) {
  auto it = s.find(key);
  if (it == s.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::vector<std::pair<std::string, std::string>> options_of(const Json& s) {
  std::vector<std::pair<std::string, std::string>> out;
  auto it = s.find("options");
  if (it == s.end() || !it->is_array()) return out;
  for (const Json& pair : *it)
    if (pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string())
      out.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  return out;
}

// A path as DuckDB SQL text: backslashes as "/", quotes doubled, between quotes.
std::string sql_path(const fs::path& p) {
  std::string t = p.string();
  for (char& c : t)
    if (c == '\\') c = '/';
  return "'" + escape_sql_literal(t) + "'";
}

// Where the helper runs, for this run.
Result<ArrowWriterPlaces> writer_places(const EngineContext& ctx, const std::string& database) {
  TRY_ASSIGN(fs::path library, writer_duckdb_library(ctx));
  ArrowWriterPlaces places;
  places.work_dir = fs::path(database).parent_path();
  if (places.work_dir.empty()) places.work_dir = ".";
  places.duckdb_library = std::move(library);
  places.cancel = ctx.cancel.get();
  std::lock_guard lock(overrides_mutex());
  places.program = overrides().helper;
  places.time_limit = overrides().time_limit;
  if (overrides().connect_timeout) places.connect_timeout = *overrides().connect_timeout;
  return places;
}

// The sink's export file: unique to this stage run (a random part), created exclusively, 0600.
Result<fs::path> create_sink_parquet(const fs::path& database, std::string_view upstream) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    unsigned char random[6];
    if (auto r = fill_os_random(random); !r) return query_error("adbc: temp parquet: " + os_error_text(r.error()));
    std::string tag;
    for (unsigned char b : random) tag += fmt::format("{:02x}", b);
    fs::path path = database.parent_path() /
                    fmt::format("{}.adbc-snk-{}-{}.parquet", database.filename().string(), adbc_safe_relation(upstream), tag);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    if (errno != EEXIST) return query_error("adbc: temp parquet: " + os_error_text(errno));
  }
  return query_error("adbc: temp parquet: no free file name");
}

}  // namespace

AdbcSourceSettings adbc_source_settings_from_json(const JsonValue& value) {
  const Json& s = value.get();
  AdbcSourceSettings out;
  out.relation = json_member_text(s, "node_id");
  out.driver = json_member_text(s, "driver");
  out.options = options_of(s);
  out.query = json_member_text(s, "query");
  out.entrypoint = optional_of(s, "entrypoint");
  if (auto it = s.find("single_reader"); it != s.end() && it->is_boolean()) out.as_view = it->get<bool>();
  return out;
}

AdbcSinkSettings adbc_sink_settings_from_json(const JsonValue& value) {
  const Json& s = value.get();
  AdbcSinkSettings out;
  out.upstream = json_member_text(s, "relation");
  out.driver = json_member_text(s, "driver");
  out.options = options_of(s);
  out.table = json_member_text(s, "table");
  out.write_mode = json_member_text(s, "write_mode");
  out.entrypoint = optional_of(s, "entrypoint");
  out.schema = optional_of(s, "schema");
  out.catalog = optional_of(s, "catalog");
  return out;
}

std::string adbc_safe_relation(std::string_view relation) {
  std::string out;
  for (std::size_t i = 0; i < relation.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(relation[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('_');
      // The continuation bytes of a multi-byte character belong to the same "_".
      if (c >= 0xC0)
        while (i + 1 < relation.size() && (static_cast<unsigned char>(relation[i + 1]) & 0xC0) == 0x80) ++i;
    }
  }
  return out;
}

fs::path adbc_source_parquet_path(const fs::path& database, std::string_view relation) {
  return database.parent_path() /
         fmt::format("{}.adbc-{}.parquet", database.filename().string(), adbc_safe_relation(relation));
}

EngineError adbc_failure_error(const ArrowWriterFailure& f, std::string_view driver, std::string_view table) {
  namespace aw = arrow_writer;
  if (f.cancelled) return EngineError::cancelled();
  const std::string& m = f.message;
  auto q = [](std::string text) { return EngineError::query(std::move(text)); };
  if (f.step == aw::kStepLoadDriver) return q(fmt::format("adbc: load driver '{}': {}", driver, m));
  if (f.step == aw::kStepOpenDatabase) return q("adbc: open database: " + m);
  if (f.step == aw::kStepConnect) return q("adbc: connect: " + m);
  if (f.step == aw::kStepStatement) return q("adbc: statement: " + m);
  if (f.step == aw::kStepSetQuery) return q("adbc: set query: " + m);
  if (f.step == aw::kStepExecute) return q("adbc: execute: " + m);
  if (f.step == aw::kStepTempParquet) return q("adbc: temp parquet: " + m);
  if (f.step == aw::kStepReadBatch) return q("adbc: read batch: " + m);
  if (f.step == aw::kStepWriteParquet) return q("adbc: write parquet: " + m);
  if (f.step == aw::kStepWriterPanicked) return q("adbc: parquet writer thread panicked");
  if (f.step == aw::kStepIngestMode) return q("adbc: set ingest mode: " + m);
  if (f.step == aw::kStepTargetTable) return q("adbc: set target table: " + m);
  if (f.step == aw::kStepTargetSchema) return q("adbc: set target schema: " + m);
  if (f.step == aw::kStepTargetCatalog) return q("adbc: set target catalog: " + m);
  if (f.step == aw::kStepOpenTempParquet) return q("adbc: open temp parquet: " + m);
  if (f.step == aw::kStepReadTempParquet) return q("adbc: read temp parquet: " + m);
  if (f.step == aw::kStepParquetReader) return q("adbc: parquet reader: " + m);
  if (f.step == aw::kStepBindRows) return q("adbc: bind rows: " + m);
  if (f.step == aw::kStepIngest) return q(fmt::format("adbc: ingest into {}: {}", table, m));
  if (f.step == aw::kStepDuckdb) return EngineError::other("adbc: Parquet writer support could not be loaded: " + m);
  return q("adbc: " + m);
}

void set_adbc_stage_overrides(AdbcStageOverrides o) {
  std::lock_guard lock(overrides_mutex());
  overrides() = std::move(o);
}

Result<std::string> run_adbc_source(const EngineContext& ctx, const std::string& database, const AdbcSourceSettings& s) {
  TRY_ASSIGN(ArrowWriterPlaces places, writer_places(ctx, database));
  const AdbcDriverSpec driver{s.driver, s.entrypoint, s.options};
  ParquetOutput output;
  output.path = adbc_source_parquet_path(database, s.relation);
  const bool clickhouse = is_clickhouse_adbc_driver(s.driver, s.entrypoint);
  auto written = run_adbc_query_to_parquet(places, driver, s.query, clickhouse, output);
  if (!written) return std::unexpected(adbc_failure_error(written.error(), s.driver));
  TRY(run_duckdb_cli(ctx, database,
                     fmt::format("CREATE OR REPLACE {} {} AS SELECT * FROM read_parquet({})", s.as_view ? "VIEW" : "TABLE",
                                 quote_ident(s.relation), sql_path(output.path)),
                     false));
  // A view keeps reading the file.
  if (!s.as_view) {
    std::error_code ignored;
    fs::remove(output.path, ignored);
  }
  return fmt::format("adbc: materialized {} rows into {}", written->rows, s.relation);
}

Result<std::string> run_adbc_sink(const EngineContext& ctx, const std::string& database, const AdbcSinkSettings& s) {
  TRY_ASSIGN(fs::path file, create_sink_parquet(database, s.upstream));
  TRY(run_duckdb_cli(ctx, database,
                     fmt::format("COPY (SELECT * FROM {}) TO {} (FORMAT parquet, USE_TMP_FILE false)", quote_ident(s.upstream),
                                 sql_path(file)),
                     false));
  TRY_ASSIGN(ArrowWriterPlaces places, writer_places(ctx, database));
  const AdbcDriverSpec driver{s.driver, s.entrypoint, s.options};
  AdbcIngestTarget target;
  target.table = s.table;
  target.ingest_mode = s.write_mode == "overwrite" ? "adbc.ingest.mode.replace" : "adbc.ingest.mode.create_append";
  target.schema = s.schema;
  target.catalog = s.catalog;
  auto ingested = run_adbc_ingest(places, driver, target, file);
  if (!ingested) return std::unexpected(adbc_failure_error(ingested.error(), s.driver, s.table));
  std::error_code ignored;
  fs::remove(file, ignored);
  if (ingested->affected >= 0) return fmt::format("adbc: ingested {} rows into {}", ingested->affected, s.table);
  return fmt::format("adbc: ingested into {}", s.table);
}

Result<std::string> run_adbc_source_stage(const NativeCall& call) {
  return run_adbc_source(call.ctx, call.database, adbc_source_settings_from_json(call.settings));
}

Result<std::string> run_adbc_sink_stage(const NativeCall& call) {
  return run_adbc_sink(call.ctx, call.database, adbc_sink_settings_from_json(call.settings));
}

}  // namespace sorbel
