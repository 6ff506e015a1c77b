#include "engine/connectors/files/qvd/stages.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "engine/base/files/file_text.h"
#include "engine/base/sql/text.h"
#include "engine/base/unique_fd.h"
#include "engine/connectors/files/qvd/format.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/spill/spill.h"

namespace sorbel {

namespace {

std::string qvd_setting(const Json& settings, const char* key, std::string fallback = {}) {
  auto it = settings.find(key);
  return it != settings.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// The whole file, at most kQvdMaxFileBytes; the system's reason on failure.
std::expected<std::string, std::string> qvd_read_whole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  UniqueFd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::string(std::strerror(EISDIR)));
  if (static_cast<std::uint64_t>(st.st_size) > kQvdMaxFileBytes)
    return std::unexpected(fmt::format("file is larger than {} bytes", kQvdMaxFileBytes));
  std::string out;
  char buf[1 << 16];
  for (;;) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(std::string(std::strerror(errno)));
    if (got == 0) break;
    out.append(buf, static_cast<std::size_t>(got));
    if (out.size() > kQvdMaxFileBytes)
      return std::unexpected(fmt::format("file is larger than {} bytes", kQvdMaxFileBytes));
  }
  return out;
}

std::string qvd_create_time() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  if (t < 0) t = 0;
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

Result<std::string> read_qvd(const NativeCall& call) {
  const Json& settings = call.settings.get();
  const std::string relation = qvd_setting(settings, "node_id", std::string(call.relation));
  const std::string path = qvd_setting(settings, "path");
  auto bytes = qvd_read_whole(path);
  if (!bytes) return query_error(fmt::format("qvd: read {}: {}", path, bytes.error()));
  auto rows = parse_qvd_file(*bytes);
  if (!rows) return query_error(fmt::format("qvd: {}: {}", path, rows.error()));
  bytes->clear();
  bytes->shrink_to_fit();
  TRY(spill_rows_to_table(call.ctx.duckdb_bin, call.database, relation, *rows, std::nullopt,
                          call.ctx.cancel.get()));
  return fmt::format("qvd: materialized {} records into {}", rows->size(), relation);
}

Result<std::string> write_qvd(const NativeCall& call) {
  const Json& settings = call.settings.get();
  const std::string input = qvd_setting(settings, "relation", std::string(call.relation));
  const std::string path = qvd_setting(settings, "path");

  TRY_ASSIGN(ExactRows rows, query_exact_rows(call.ctx, call.database, input));
  auto image = build_qvd_file(rows, qvd_create_time());
  if (!image) return query_error(fmt::format("qvd: {}", image.error()));
  const std::size_t records = rows.rows.size();
  rows.rows.clear();

  std::filesystem::path target(path);
  if (target.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) return query_error(fmt::format("qvd: create {}: {}", target.parent_path().string(), ec.message()));
  }
  if (auto written = write_file_atomically(target, *image, true); !written)
    return query_error(fmt::format("qvd: write {}: {}", path, written.error().code.message()));
  return fmt::format("qvd: wrote {} records to {}", records, path);
}

}  // namespace sorbel
