#pragma once
// The local file that the FTP and SFTP sinks upload: DuckDB exports the upstream relation into
// it, in the sink's format.

#include <filesystem>
#include <string>
#include <string_view>

#include "engine/error.h"
#include "engine/exec/engine_context.h"

namespace sorbel {

// A random lower-case hexadecimal text of 2*bytes digits (from the kernel's random source).
std::string remote_random_hex(std::size_t bytes);

// Exports `relation` from the run database with DuckDB's COPY into a new file in the run's
// private folder (the folder of `database`): "sorbel-ftp-{pid}-{random}.{ext}", created
// exclusively with mode 0600 before DuckDB writes it, so concurrent sinks never share one and
// no other user can read or swap it. Format, by exact text: "parquet", "json" (one JSON array),
// "jsonl" (one object per line), anything else CSV with a header line. Errors: Query "ftp:
// create temp {}: {}", and DuckDB's error unchanged (the file is removed then). The caller
// removes the file after the upload.
Result<std::filesystem::path> export_relation_file(const EngineContext& ctx, const std::string& database,
                                                   std::string_view relation, std::string_view format);

}  // namespace sorbel
