#include "engine/connectors/databases/mongo/stages.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "engine/base/files/private_dir.h"
#include "engine/base/sql/text.h"
#include "engine/connectors/databases/mongo/read.h"
#include "engine/connectors/databases/mongo/write.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/loop/native.h"
#include "engine/exec/spill/spill.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

std::atomic<std::uint64_t> g_mongo_staging_counter{0};

// Removes the staging folder on every way out of the sink; a failure to remove is ignored.
struct MongoStagingFolder {
  fs::path path;
  ~MongoStagingFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

std::unexpected<EngineError> mongo_staging_error(int err) {
  return other_error(fmt::format("mongodb sink: staging dir: {}", std::strerror(err)));
}

}  // namespace

std::uint64_t mongo_staging_counter() { return g_mongo_staging_counter.load(); }

Result<std::string> run_mongodb_sink(const NativeCall& call) {
  const MongoSinkSettings settings = mongo_sink_settings_from_json(call.settings.get());
  // The rows of a key are applied one after the other, in the rows' order: the last one stays.
  TRY(check_upsert_keys(call, UpsertKeyCheck{settings.relation, settings.key_fields,
                                             settings.database + "." + settings.collection, "upsert", false}));
  MongoStagingFolder staging{run_private_folder(call.database) /
                             fmt::format("sorbel-mongo-{}-{}", ::getpid(), g_mongo_staging_counter.fetch_add(1))};
  // What an earlier run of this process id left behind (it crashed before its clean-up).
  std::error_code ignored;
  fs::remove_all(staging.path, ignored);
  if (::mkdir(staging.path.c_str(), 0700) != 0) return mongo_staging_error(errno);
  // Created here, exclusively and for this user alone; DuckDB then writes into it in place.
  const fs::path rows = staging.path / "rows.ndjson";
  const int fd = ::open(rows.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return mongo_staging_error(errno);
  ::close(fd);
  std::string path_text = rows.string();
  std::replace(path_text.begin(), path_text.end(), '\\', '/');
  const std::string sql =
      fmt::format("COPY (SELECT * FROM {}) TO '{}' (FORMAT JSON, ARRAY false, USE_TMP_FILE false)",
                  quote_ident(settings.relation), escape_sql_literal(path_text));
  TRY(run_duckdb_cli(call.ctx, call.database, sql, false));
  std::error_code size_error;
  if (fs::file_size(rows, size_error) == 0 && !size_error)
    return fmt::format("mongodb: 0 rows upstream, left {}.{} as it was", settings.database, settings.collection);
  auto written = mongo_write_rows(settings, rows, call.ctx.cancel);
  if (!written) {
    if (written.error() == "cancelled") return cancelled_error();
    return query_error("mongodb sink: " + written.error());
  }
  return *written;
}

Result<std::string> run_mongodb_source(const NativeCall& call) {
  MongoSourceSettings settings = mongo_source_settings_from_json(call.settings.get());
  if (settings.relation.empty()) settings.relation = std::string(call.relation);
  TRY_ASSIGN(Spill spill, spill_create("mongodb", std::nullopt, run_private_folder(call.database)));
  auto read = mongo_read_rows(settings, std::move(spill), call.ctx.duckdb_bin, call.database);
  if (!read) return query_error("mongodb source: " + read.error());
  return fmt::format("mongodb: materialized {} docs into {}", *read, settings.relation);
}

}  // namespace sorbel
