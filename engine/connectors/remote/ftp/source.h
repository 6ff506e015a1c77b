#pragma once
// src.ftp over FTP: the files of one remote directory as rows (filename, size, modified,
// content_b64), fetched with the own FTP client (ftp/client.h) in binary mode.

#include <string>

#include "engine/error.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

// One downloaded file is held whole; a larger one fails the stage, naming the file and the limit.
inline constexpr std::uint64_t kFtpMaxFileBytes = 256ull * 1024 * 1024;

// The host the FTP stages connect to: trimmed, and when it begins with "ftps://" or "ftp://" in
// any case, the lower-cased rest without trailing "/"; joined with the port as "{host}:{port}".
std::string ftp_address(std::string_view host, std::uint16_t port);

// The stage. Config: the SFTP-server refusal (port 22, or a host beginning "sftp://" or
// "ssh://"), before anything is connected; the FTPS refusal, after the connection is made.
// Query: "ftp connect {address}: {reason}", "ftp login: {}", "ftp type I: {}", "ftp cwd {dir}:
// {}", "ftp nlst: {}". SIZE and MDTM failures give null fields. Every listed, matching name that
// is not a folder must arrive: a file over kFtpMaxFileBytes fails the stage naming it and the
// limit, a download the server refuses fails it naming the file and the server's reply, and a
// broken transfer names the file ("ftp: downloading {name} failed: {}"). A listed folder (a
// refused download whose name the server lets us change into) yields no row and does not count
// towards maxFiles. Cancelled at the start, before each name, and when a transfer is cut by the
// cancel. Summary "ftp: materialized {n} file(s) from {host}:{port} into {relation}" with the
// host as configured.
Result<std::string> run_ftp_source(const NativeCall& call);

}  // namespace sorbel
