#pragma once
// The SFTP side of snk.ftp: delivers one local file to one path on an SFTP server.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "engine/context/remote/sftp_client.h"

namespace sorbel {

struct SftpSinkSettings {
  std::string relation;
  std::string host;
  std::string user;
  std::string remotePath;
  std::string format;
  SftpCredentials credentials;
  std::uint16_t port = 22;
};

// Opens its own SSH connection (the shared sequence of sftp_client.h; refused credentials read
// "authentication failed for user '{user}' (check credentials / host fingerprint)"), then
// speaks SFTP version 3 itself so that writes are pipelined: up to 64 write requests are in
// flight, each as large as the server's announced write limit allows (256 KiB at most; 32000
// bytes when it announces none).
//
// The file is written under a temporary name beside remotePath (".{name}.sorbel-{random}.part",
// created exclusively) and renamed onto remotePath only after every write was acknowledged and
// the close succeeded (posix-rename@openssh.com when offered, which replaces an existing file
// at once; else the target is removed first and the file renamed). So a failed upload never
// leaves a truncated or half-written file at remotePath; the temporary file is removed on
// failure (best effort). Errors: the connect texts; "create {remotePath}: {error}" (the
// temporary file cannot be created: missing directory, no permission); "open temp {local}:
// {error}"; "write {remotePath}: {error}"; "close {remotePath}: {error}"; "rename {remotePath}:
// {error}".
std::expected<void, std::string> sftp_upload_rows(const SftpSinkSettings& settings,
                                                  const std::filesystem::path& local_file,
                                                  const std::atomic<bool>* cancel);

}  // namespace sorbel
