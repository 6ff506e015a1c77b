#include "engine/connectors/remote/sftp/source.h"

#include <fmt/format.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "engine/base/base64_text.h"
#include "engine/connectors/remote/ftp/settings.h"
#include "engine/connectors/remote/ftp/wildcard.h"
#include "engine/exec/spill/spill.h"

namespace sorbel {

namespace {

Json sftp_modified_text(const std::optional<std::uint32_t>& seconds) {
  if (!seconds) return nullptr;
  const std::time_t t = static_cast<std::time_t>(*seconds);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(text);
}

std::string sftp_remote_path(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  if (directory.ends_with('/')) return directory + name;
  return directory + "/" + name;
}

}  // namespace

std::expected<std::vector<JsonValue>, std::string> sftp_read_files(const SftpSourceSettings& settings,
                                                                   const std::atomic<bool>* cancel) {
  SftpConnectOptions options;
  options.auth_failed_suffix = " (check credentials / host fingerprint)";
  options.cancel = cancel;
  std::vector<JsonValue> rows;
  auto done = sftp_connect_session(
      settings.directory, settings.credentials, settings.host, settings.port, settings.user,
      [&](const std::string& directory, SftpSession& session) -> std::expected<void, std::string> {
        auto entries = sftp_read_dir(directory, session);
        if (!entries) return std::unexpected(std::move(entries.error()));
        for (const SftpDirEntry& entry : *entries) {
          if (rows.size() >= settings.maxFiles) break;
          if (entry.permissions && (*entry.permissions & 0170000) == 0040000) continue;
          if (settings.pattern && !wildcard_match(*settings.pattern, entry.name)) continue;
          const std::string path = sftp_remote_path(directory, entry.name);
          auto bytes = sftp_read_whole_file(path, session);
          if (!bytes) return std::unexpected(std::move(bytes.error()));
          Json row = Json::object();
          row["filename"] = entry.name;
          row["size"] = entry.size ? Json(*entry.size) : Json(nullptr);
          row["modified"] = sftp_modified_text(entry.modified);
          row["content_b64"] = encode_base64(*bytes);
          rows.emplace_back(std::move(row));
        }
        return {};
      },
      options);
  if (!done) return std::unexpected(std::move(done.error()));
  return rows;
}

Result<std::string> run_sftp_source(const NativeCall& call) {
  if (call.ctx.cancelled()) return cancelled_error();
  const Json& j = call.settings.get();
  SftpSourceSettings s;
  s.relation = ftp_setting_text(j, "node_id").value_or(std::string(call.relation));
  s.host = ftp_setting_text(j, "host").value_or("");
  s.user = ftp_setting_text(j, "user").value_or("");
  s.directory = ftp_setting_text(j, "directory").value_or(".");
  s.credentials = sftp_setting_credentials(j);
  s.pattern = ftp_setting_text(j, "pattern");
  if (s.pattern && s.pattern->empty()) s.pattern.reset();
  s.maxFiles = ftp_setting_u64(j, "max_files", 100);
  if (s.maxFiles == 0) s.maxFiles = 100;
  s.port = static_cast<std::uint16_t>(ftp_setting_u64(j, "port", 22));

  auto rows = sftp_read_files(s, call.ctx.cancel.get());
  if (call.ctx.cancelled()) return cancelled_error();
  if (!rows) return query_error(std::move(rows.error()));
  TRY(spill_rows_to_table(call.ctx.duckdb_bin, call.database, s.relation, *rows, std::nullopt,
                          call.ctx.cancel.get()));
  return fmt::format("sftp: materialized {} file(s) from {}:{} into {}", rows->size(), s.host, s.port,
                     s.relation);
}

}  // namespace sorbel
