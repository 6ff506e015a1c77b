#include "engine/connectors/remote/ftp/export.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "engine/base/sql/json_lines.h"
#include "engine/base/sql/text.h"
#include "engine/exec/duckdb/driver.h"

namespace sorbel {

std::string remote_random_hex(std::size_t bytes) {
  std::random_device device;
  std::string out;
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < bytes; ++i) {
    const unsigned v = device() & 0xFF;
    out.push_back(kDigits[v >> 4]);
    out.push_back(kDigits[v & 0xF]);
  }
  return out;
}

Result<std::filesystem::path> export_relation_file(const EngineContext& ctx, const std::string& database,
                                                   std::string_view relation, std::string_view format) {
  std::string_view extension = "csv";
  std::string_view options = "FORMAT CSV, HEADER true";
  if (format == "parquet") {
    extension = "parquet";
    options = "FORMAT PARQUET";
  } else if (format == "json") {
    extension = "json";
  } else if (format == "jsonl") {
    extension = "jsonl";
  }
  std::filesystem::path folder = std::filesystem::path(database).parent_path();
  if (folder.empty()) folder = ".";
  const std::filesystem::path path =
      folder / fmt::format("sorbel-ftp-{}-{}.{}", ::getpid(), remote_random_hex(8), extension);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return query_error(fmt::format("ftp: create temp {}: {}", path.string(), std::strerror(errno)));
  ::close(fd);
  const std::string target = fmt::format("'{}'", escape_sql_literal(path.generic_string()));
  // JSON files keep every digit and refuse what JSON cannot hold (json_lines.h).
  const std::string sql =
      format == "json" || format == "jsonl"
          ? json_lines_copy_sql(relation, target, format == "json", "") + ";"
          : fmt::format("COPY (SELECT * FROM {}) TO {} ({});", quote_ident(relation), target, options);
  auto ran = run_duckdb_cli(ctx, database, sql, false);
  if (!ran) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return std::unexpected(std::move(ran.error()));
  }
  // DuckDB replaces the file through a temporary one of its own, with the default mode.
  std::error_code ignored;
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               ignored);
  return path;
}

}  // namespace sorbel
