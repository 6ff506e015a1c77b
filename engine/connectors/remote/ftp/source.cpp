#include "engine/connectors/remote/ftp/source.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "engine/base/base64_text.h"
#include "engine/base/text.h"
#include "engine/connectors/remote/ftp/client.h"
#include "engine/connectors/remote/ftp/settings.h"
#include "engine/connectors/remote/ftp/wildcard.h"
#include "engine/exec/spill/spill.h"

namespace sorbel {

namespace {

// A listing of more names than this is refused rather than walked.
constexpr std::size_t kFtpMaxListedNames = 1'000'000;

std::string ftp_too_large_text(std::string_view name, std::optional<std::uint64_t> size) {
  const std::string what = size ? fmt::format(" is {} bytes,", *size) : std::string(" is");
  return fmt::format("ftp: {}{} over the download limit of {} bytes ({} MiB) for one file; a file that big is not "
                     "held in memory as a row. Narrow the pattern to leave it out, or fetch it another way.",
                     name, what, kFtpMaxFileBytes, kFtpMaxFileBytes >> 20);
}

}  // namespace

std::string ftp_address(std::string_view host, std::uint16_t port) {
  const std::string_view trimmed = trim_view(host);
  const std::string lowered = ascii_lower(trimmed);
  std::string chosen(trimmed);
  for (std::string_view scheme : {"ftps://", "ftp://"}) {
    if (lowered.starts_with(scheme)) {
      chosen = lowered.substr(scheme.size());
      while (chosen.ends_with('/')) chosen.pop_back();
      break;
    }
  }
  return fmt::format("{}:{}", chosen, port);
}

Result<std::string> run_ftp_source(const NativeCall& call) {
  if (call.ctx.cancelled()) return cancelled_error();
  const Json& j = call.settings.get();
  const std::string relation = ftp_setting_text(j, "node_id").value_or(std::string(call.relation));
  const std::string host = ftp_setting_text(j, "host").value_or("");
  const std::uint16_t port = static_cast<std::uint16_t>(ftp_setting_u64(j, "port", 21));
  const std::string user = ftp_setting_text(j, "user").value_or("anonymous");
  const std::string password = ftp_setting_text(j, "password").value_or("anonymous@");
  const std::string directory = ftp_setting_text(j, "directory").value_or("/");
  std::optional<std::string> pattern = ftp_setting_text(j, "pattern");
  if (pattern && pattern->empty()) pattern.reset();
  std::uint64_t max_files = ftp_setting_u64(j, "max_files", 100);
  if (max_files == 0) max_files = 100;
  const bool secure = ftp_setting_flag(j, "secure");
  const std::atomic<bool>* cancel = call.ctx.cancel.get();

  if (looks_like_sftp_server(host, port)) {
    return config_error(
        "src.ftp speaks FTP / FTPS, not SFTP (SSH File Transfer). SFTP is a different protocol and is not "
        "supported yet (it is on the roadmap). If this is an FTP/FTPS server, use its FTP port (commonly 21); "
        "if it is genuinely SFTP, it cannot be read through this component.");
  }
  const std::string address = ftp_address(host, port);
  auto connected = ftp_connect_with_greeting(address, cancel);
  if (call.ctx.cancelled()) return cancelled_error();
  if (!connected) return query_error(fmt::format("ftp connect {}: {}", address, connected.error()));
  FtpConnection& ftp = *connected;
  if (secure) {
    return config_error(
        "src.ftp: secure=true (FTPS) requires the OpenSSL TLS wrapper which isn't wired up yet. Use "
        "secure=false (plain FTP) or wait for the FTPS-explicit feature.");
  }
  auto failed = [&](std::string text) -> Result<std::string> {
    if (call.ctx.cancelled()) return cancelled_error();
    return query_error(std::move(text));
  };
  if (auto in = ftp.login(user, password); !in) return failed(fmt::format("ftp login: {}", in.error()));
  // Binary mode: in the default ASCII mode a server may rewrite the line ends of the content.
  if (auto typed = ftp.binary_mode(); !typed) return failed(fmt::format("ftp type I: {}", typed.error()));
  if (!directory.empty() && directory != "/") {
    if (auto cwd = ftp.change_directory(directory); !cwd)
      return failed(fmt::format("ftp cwd {}: {}", directory, cwd.error()));
  }
  auto names = ftp.name_list(kFtpMaxListedNames);
  if (!names) return failed(fmt::format("ftp nlst: {}", names.error()));
  // Where a probe into a listed folder comes back to; asked only when a download is refused.
  std::optional<std::string> home;

  std::vector<JsonValue> rows;
  for (const std::string& name : *names) {
    if (call.ctx.cancelled()) return cancelled_error();
    if (rows.size() >= max_files) break;
    if (pattern && !wildcard_match(*pattern, name)) continue;
    auto size = ftp.size(name);
    // A file the server says is over the limit is refused before a byte of it is fetched.
    if (size && *size > kFtpMaxFileBytes) return failed(ftp_too_large_text(name, *size));
    auto modified = ftp.modified(name);
    auto content = ftp.retrieve(name, kFtpMaxFileBytes);
    if (!content) {
      if (call.ctx.cancelled()) return cancelled_error();
      const FtpTransferError& why = content.error();
      if (why.failure == FtpTransferFailure::TooLarge) return failed(ftp_too_large_text(name, std::nullopt));
      if (why.failure == FtpTransferFailure::Broken)
        return failed(fmt::format("ftp: downloading {} failed: {}", name, why.text));
      // The listing names folders too; a refused download of one is no lost file.
      if (!home) {
        auto pwd = ftp.working_directory();
        if (!pwd)
          return failed(fmt::format("ftp: downloading {} was refused ({}), and the working folder could not be read: {}",
                                    name, why.text, pwd.error()));
        home = std::move(*pwd);
      }
      auto folder = ftp.is_directory(name, *home);
      if (!folder)
        return failed(fmt::format("ftp: downloading {} was refused ({}), and checking whether it is a folder failed: {}",
                                  name, why.text, folder.error()));
      if (*folder) continue;
      return failed(
          fmt::format("ftp: {} was listed but could not be downloaded: the server answered {}", name, why.text));
    }
    Json row = Json::object();
    row["filename"] = name;
    row["size"] = size ? Json(*size) : Json(nullptr);
    row["modified"] = modified ? Json(*modified) : Json(nullptr);
    row["content_b64"] = encode_base64(*content);
    rows.emplace_back(std::move(row));
  }
  ftp.quit();
  TRY(spill_rows_to_table(call.ctx.duckdb_bin, call.database, relation, rows, std::nullopt, cancel));
  return fmt::format("ftp: materialized {} file(s) from {}:{} into {}", rows.size(), host, port, relation);
}

}  // namespace sorbel
