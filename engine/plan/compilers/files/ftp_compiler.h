#pragma once
// The node compiler's branches for src.ftp and snk.ftp: the node's "protocol" picks the stage
// kind (exactly "sftp" after ASCII lower-casing: the SFTP stages; anything else: FTP, with
// "ftps" marking it secure, which the stage refuses at run time). Nothing is connected at
// compile time; only an SFTP private key file named by "privateKeyPath" is read.

#include <string_view>

#include "engine/base/json/value.h"
#include "engine/error.h"
#include "engine/plan/compilers/node_compile_args.h"
#include "engine/plan/plan_stage.h"

namespace sorbel {

inline constexpr std::string_view kFtpSourceKind = "run_ftp_source";
inline constexpr std::string_view kSftpSourceKind = "run_sftp_source";
inline constexpr std::string_view kFtpSinkKind = "run_ftp_sink";
inline constexpr std::string_view kSftpSinkKind = "run_sftp_sink";

struct FtpStageSettings {
  std::string_view kind;
  JsonValue settings;
};

// src.ftp. FTP: {"node_id", "host", "port", "user", "password", "directory", "pattern" (text or
// null), "max_files", "secure"}; user "anonymous" and password "anonymous@" by default,
// directory "/". SFTP: {"node_id", "host", "port", "user", "password", "private_key",
// "key_passphrase", "host_fingerprint" (each text or null), "directory" ("." by default),
// "pattern", "max_files"}. Config errors: "{component}: host required", "{component}: user
// required for SFTP".
Result<FtpStageSettings> ftp_source_settings(std::string_view component_id, std::string_view node_id,
                                             const Json& props);

// snk.ftp, for the relation wired into "main". FTP: {"relation", "host", "user", "password",
// "remote_path", "format", "port", "secure"}; SFTP: {"relation", "host", "user", "password",
// "private_key", "key_passphrase", "remote_path", "format", "host_fingerprint", "port"}. Format
// lower-cased, "csv" when empty. Config errors: "{component}: host required", "{component}:
// remotePath required", "{component}: user required for SFTP".
Result<FtpStageSettings> ftp_sink_settings(std::string_view component_id, std::string_view relation,
                                           const Json& props);

// src.ftp's native stage, which lands the fetched files itself (settings only).
Result<PlanStage> compile_ftp_source_stage(const NodeCompileArgs& args);

// snk.ftp's native stage: exports the main input to a file and uploads it (Config
// missing_main_input_error without a main input).
Result<PlanStage> compile_ftp_sink_stage(const NodeCompileArgs& args);

}  // namespace sorbel
