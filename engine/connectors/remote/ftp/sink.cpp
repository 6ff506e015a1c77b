#include "engine/connectors/remote/ftp/sink.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "engine/connectors/remote/ftp/client.h"
#include "engine/base/unique_fd.h"
#include "engine/connectors/remote/ftp/export.h"
#include "engine/connectors/remote/ftp/settings.h"
#include "engine/connectors/remote/ftp/source.h"
#include "engine/connectors/remote/sftp/upload.h"

namespace sorbel {

namespace {

// Removes the exported file whatever way the stage ends.
struct FtpExportedFile {
  std::filesystem::path path;
  ~FtpExportedFile() {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
};

Result<std::uint64_t> ftp_exported_size(const std::filesystem::path& path, std::string_view word) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return query_error(fmt::format("{}: stat temp {}: {}", word, path.string(), ec.message()));
  return static_cast<std::uint64_t>(size);
}

// A server answer that says renaming is not allowed or not implemented (as opposed to a broken
// connection, after which nothing else can be tried either).
bool ftp_rename_refused(std::string_view error) {
  return error.starts_with("unexpected reply 5");
}

std::string ftp_temporary_name(const std::string& remote_path) {
  const std::size_t slash = remote_path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : remote_path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? remote_path : remote_path.substr(slash + 1);
  return fmt::format("{}.{}.sorbel-{}.part", folder, name, remote_random_hex(8));
}

}  // namespace

Result<std::string> run_ftp_sink(const NativeCall& call) {
  if (call.ctx.cancelled()) return cancelled_error();
  const Json& j = call.settings.get();
  const std::string relation = ftp_setting_text(j, "relation").value_or("");
  const std::string host = ftp_setting_text(j, "host").value_or("");
  const std::uint16_t port = static_cast<std::uint16_t>(ftp_setting_u64(j, "port", 21));
  const std::string user = ftp_setting_text(j, "user").value_or("anonymous");
  const std::string password = ftp_setting_text(j, "password").value_or("anonymous@");
  const std::string remote_path = ftp_setting_text(j, "remote_path").value_or("");
  const std::string format = ftp_setting_text(j, "format").value_or("csv");
  const bool secure = ftp_setting_flag(j, "secure");
  const std::atomic<bool>* cancel = call.ctx.cancel.get();

  if (looks_like_sftp_server(host, port)) {
    return config_error(
        "snk.ftp (FTP / FTPS) cannot upload to an SFTP (SSH File Transfer) server - it is a different "
        "protocol. Choose the SFTP protocol option, or point this at an FTP/FTPS port (commonly 21).");
  }
  const std::string address = ftp_address(host, port);
  TRY_ASSIGN(std::filesystem::path exported, export_relation_file(call.ctx, call.database, relation, format));
  FtpExportedFile guard{exported};
  TRY_ASSIGN(std::uint64_t size, ftp_exported_size(exported, "ftp"));
  auto connected = ftp_connect_with_greeting(address, cancel);
  if (call.ctx.cancelled()) return cancelled_error();
  if (!connected) return query_error(fmt::format("ftp connect {}: {}", address, connected.error()));
  FtpConnection& ftp = *connected;
  if (secure) {
    return config_error(
        "snk.ftp: secure=true (FTPS) requires the OpenSSL TLS wrapper which isn't wired up yet. Use plain "
        "FTP or wait for the FTPS-explicit feature.");
  }
  auto failed = [&](std::string text) -> Result<std::string> {
    if (call.ctx.cancelled()) return cancelled_error();
    return query_error(std::move(text));
  };
  if (auto in = ftp.login(user, password); !in) return failed(fmt::format("ftp login: {}", in.error()));
  if (auto typed = ftp.binary_mode(); !typed) return failed(fmt::format("ftp type I: {}", typed.error()));

  auto upload = [&](const std::string& name) -> std::expected<void, std::string> {
    const int fd = ::open(exported.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(fmt::format("open temp: {}", std::strerror(errno)));
    const UniqueFd owned(fd);
    return ftp.store(name, [fd](char* data, std::size_t n) -> std::expected<std::size_t, std::string> {
      while (true) {
        const ssize_t got = ::read(fd, data, n);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return std::unexpected(std::string(std::strerror(errno)));
      }
    });
  };
  {
    const int probe = ::open(exported.c_str(), O_RDONLY | O_CLOEXEC);
    if (probe < 0) return failed(fmt::format("ftp: open temp {}: {}", exported.string(), std::strerror(errno)));
    ::close(probe);
  }
  const std::string temporary = ftp_temporary_name(remote_path);
  if (auto stored = upload(temporary); !stored) {
    // The partial temporary file is removed when the connection still allows it.
    (void)ftp.remove(temporary);
    return failed(fmt::format("ftp put {}: {}", remote_path, stored.error()));
  }
  if (auto moved = ftp.rename(temporary, remote_path); !moved) {
    (void)ftp.remove(temporary);
    if (!ftp_rename_refused(moved.error()))
      return failed(fmt::format("ftp put {}: rename: {}", remote_path, moved.error()));
    // This account may store but not rename: the file goes straight to its place.
    if (auto stored = upload(remote_path); !stored)
      return failed(fmt::format("ftp put {}: {}", remote_path, stored.error()));
  }
  ftp.quit();
  return fmt::format("ftp: uploaded {} bytes to {}:{}/{}", size, host, port, remote_path);
}

Result<std::string> run_sftp_sink(const NativeCall& call) {
  if (call.ctx.cancelled()) return cancelled_error();
  const SftpSinkSettings settings = sftp_sink_settings_from(call.settings.get());
  TRY_ASSIGN(std::filesystem::path exported,
             export_relation_file(call.ctx, call.database, settings.relation, settings.format));
  FtpExportedFile guard{exported};
  TRY_ASSIGN(std::uint64_t size, ftp_exported_size(exported, "sftp"));
  auto uploaded = sftp_upload_rows(settings, exported, call.ctx.cancel.get());
  if (call.ctx.cancelled()) return cancelled_error();
  if (!uploaded) return query_error(std::move(uploaded.error()));
  return fmt::format("sftp: uploaded {} bytes to {}:{}/{}", size, settings.host, settings.port, settings.remotePath);
}

}  // namespace sorbel
