#include "engine/connectors/remote/ftp/settings.h"

#include <nlohmann/json.hpp>

namespace sorbel {

std::optional<std::string> ftp_setting_text(const Json& settings, std::string_view key) {
  if (!settings.is_object()) return std::nullopt;
  auto it = settings.find(std::string(key));
  if (it == settings.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::uint64_t ftp_setting_u64(const Json& settings, std::string_view key, std::uint64_t fallback) {
  if (!settings.is_object()) return fallback;
  auto it = settings.find(std::string(key));
  if (it == settings.end()) return fallback;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return fallback;
}

bool ftp_setting_flag(const Json& settings, std::string_view key) {
  if (!settings.is_object()) return false;
  auto it = settings.find(std::string(key));
  return it != settings.end() && it->is_boolean() && it->get<bool>();
}

SftpCredentials sftp_setting_credentials(const Json& settings) {
  auto non_empty = [&](std::string_view key) {
    std::optional<std::string> text = ftp_setting_text(settings, key);
    if (text && text->empty()) text.reset();
    return text;
  };
  SftpCredentials c;
  c.password = non_empty("password");
  c.privateKey = non_empty("private_key");
  c.keyPassphrase = non_empty("key_passphrase");
  c.hostFingerprint = non_empty("host_fingerprint");
  return c;
}

SftpSinkSettings sftp_sink_settings_from(const Json& settings) {
  SftpSinkSettings s;
  s.relation = ftp_setting_text(settings, "relation").value_or("");
  s.host = ftp_setting_text(settings, "host").value_or("");
  s.user = ftp_setting_text(settings, "user").value_or("");
  s.remotePath = ftp_setting_text(settings, "remote_path").value_or("");
  s.format = ftp_setting_text(settings, "format").value_or("csv");
  s.credentials = sftp_setting_credentials(settings);
  s.port = static_cast<std::uint16_t>(ftp_setting_u64(settings, "port", 22));
  return s;
}

}  // namespace sorbel
