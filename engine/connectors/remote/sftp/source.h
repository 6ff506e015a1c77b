#pragma once
// src.ftp over SFTP: the files of one remote directory as rows (filename, size, modified,
// content_b64).

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/context/remote/sftp_client.h"
#include "engine/error.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

struct SftpSourceSettings {
  std::string relation;
  std::string host;
  std::string user;
  std::string directory = ".";
  SftpCredentials credentials;
  std::optional<std::string> pattern;
  std::uint64_t maxFiles = 100;
  std::uint16_t port = 22;
};

// Lists `directory` whole, then reads every entry that is not a directory (file-type bits
// 040000), whose name matches the pattern (wildcard_match), in listing order, until maxFiles
// rows; each file whole (at most kSftpMaxWholeFileBytes). Paths: the name alone for an empty
// directory, directory + name when it ends in "/", else directory + "/" + name. Errors: the
// connect texts (refused credentials end in " (check credentials / host fingerprint)"),
// "read_dir {directory}: {error}", "open {path}: {error}", "read {path}: {error}"; the first
// failure ends the call.
std::expected<std::vector<JsonValue>, std::string> sftp_read_files(const SftpSourceSettings& settings,
                                                                   const std::atomic<bool>* cancel);

// The stage: Cancelled when the run is cancelled before or during the transfer; a failure of
// sftp_read_files as Query with its text; then the rows into the node's table (the spill's
// errors unchanged). Summary "sftp: materialized {n} file(s) from {host}:{port} into {relation}".
Result<std::string> run_sftp_source(const NativeCall& call);

}  // namespace sorbel
