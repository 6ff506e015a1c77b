#pragma once
// sftp:// locations, split into what an SFTP connection needs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/error.h"

namespace sorbel {

struct SftpUrl {
  std::string host;        // never empty
  std::uint16_t port = 22; // 22 unless the location gives a port that parses
  // Present (possibly empty) whenever the location holds an "@"; the last "@" splits.
  std::optional<std::string> user;
  // Always begins with "/"; "/" when the location names none. Nothing is decoded.
  std::string path = "/";
};

// Config errors: "xml: not an sftp URL: {location}" (the scheme is compared case-sensitively)
// and "xml: sftp URL has no host: {location}". A port that does not read as 0-65535 is 22.
Result<SftpUrl> parse_sftp_url(std::string_view location);

}  // namespace sorbel
