#pragma once
// LanceDB tables and Vortex files through the Lance helper program (sorbel-lance): rows cross
// as one Parquet hand-over file in the run's private folder, exported or loaded by DuckDB.
// The LanceDB API key reaches the helper as SORBEL_LANCE_API_KEY in its environment, never on
// its command line, where any user of the machine could read it.

#include <string>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/error.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

// The helper's arguments for each stage (settings as the compiler wrote them; `handover` the
// Parquet file). The API key is not among them.
std::vector<std::string> lance_write_args(const Json& settings, const std::string& handover);
std::vector<std::string> lance_read_args(const Json& settings, const std::string& handover);

// Summaries "lancedb: wrote {table} ({mode})", "lancedb: materialized {table} into {relation}",
// "vortex: wrote {path}", "vortex: materialized {path} into {relation}". Errors (Query):
// "{lancedb|vortex}: cannot run sorbel-lance: {reason} (set SORBEL_LANCE_BIN or bundle the
// sidecar)", "lancedb write: {stderr}", "lancedb read: {stderr}", "vortex write: {stderr}",
// "vortex read: {stderr}"; DuckDB's errors; Cancelled (the helper is killed). The hand-over
// file is gone when the stage returns.
Result<std::string> run_lancedb_sink(const NativeCall& call);
Result<std::string> run_lancedb_source(const NativeCall& call);
Result<std::string> run_vortex_sink(const NativeCall& call);
Result<std::string> run_vortex_source(const NativeCall& call);

}  // namespace sorbel
