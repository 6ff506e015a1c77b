#pragma once
// snk.ftp: the upstream relation exported by DuckDB into a local file (ftp/export.h), uploaded
// over FTP or SFTP under the configured remote path, the local file removed afterwards.

#include <string>

#include "engine/error.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

// Over FTP. Config: the SFTP-server refusal before the export; the FTPS refusal after the export
// and the connection. Query: "ftp: stat temp {}: {}", "ftp connect {address}: {reason}", "ftp
// login: {}", "ftp type I: {}", "ftp: open temp {}: {}", "ftp put {remotePath}: {}". The file is
// stored under a temporary name beside remotePath and renamed onto it (RNFR/RNTO) once the
// server confirmed the whole transfer, so a failed upload leaves no half-written target; a server
// that refuses renaming gets the file stored straight to remotePath instead. Summary "ftp:
// uploaded {bytes} bytes to {host}:{port}/{remotePath}".
Result<std::string> run_ftp_sink(const NativeCall& call);

// Over SFTP (sftp_upload_rows). Query: "sftp: stat temp {}: {}" and the upload's texts unchanged.
// Summary "sftp: uploaded {bytes} bytes to {host}:{port}/{remotePath}". Cancelled when the run
// is cancelled before or during the upload.
Result<std::string> run_sftp_sink(const NativeCall& call);

}  // namespace sorbel
