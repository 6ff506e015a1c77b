#pragma once
// src.iceberg without DuckDB's iceberg extension: the current snapshot of an Iceberg table in a
// local folder (a table folder, or one metadata file naming the version to read), read from its
// metadata file, manifest list and manifests (scan.h), then the node's own SQL run by the run's
// DuckDB program with the table read standing where its SQL reads iceberg_scan.

#include <string>
#include <string_view>

#include "engine/error.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

// The stage: settings {"relation", "path", "sql"}. Summary "iceberg: read snapshot {id} of {path}
// ({n} data file(s), {m} delete file(s))", or "iceberg: {path} has no snapshot yet". Errors
// (Config, beginning with "src.iceberg: "): those of the metadata, manifests and scan; DuckDB's
// error of the read; Cancelled.
Result<std::string> run_iceberg_source(const NativeCall& call);

}  // namespace sorbel
