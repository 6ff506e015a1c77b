#pragma once
// Reading the FTP and SFTP stages' settings records (as the node compiler filled them) back
// into the records the stages work with.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/json/value.h"
#include "engine/connectors/remote/sftp/upload.h"

namespace sorbel {

// Member `key` when it is a string, else none.
std::optional<std::string> ftp_setting_text(const Json& settings, std::string_view key);
std::uint64_t ftp_setting_u64(const Json& settings, std::string_view key, std::uint64_t fallback);
bool ftp_setting_flag(const Json& settings, std::string_view key);
// password, private_key, key_passphrase, host_fingerprint; empty texts count as absent.
SftpCredentials sftp_setting_credentials(const Json& settings);
SftpSinkSettings sftp_sink_settings_from(const Json& settings);

}  // namespace sorbel
