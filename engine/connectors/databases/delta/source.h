#pragma once
// src.delta without DuckDB's delta extension: the current snapshot of a Delta Lake table in a
// local folder, read from its transaction log. The newest checkpoint (the one _last_checkpoint
// names, else the newest complete one in the folder) gives the files and metadata up to its
// version; every later commit, in version order, adds files and removes them (remove actions),
// and may replace the protocol and metaData. The live files are read by the run's DuckDB program
// with read_parquet, their columns cast to the table schema's types, missing columns as NULL,
// partition columns from each file's partition values, in the schema's column order, into a
// table named after the node.
//
// Refused, naming the node: reader features other than column mapping (by name or id, on
// top-level columns), timestamp without time zone, deletion vectors that no live file uses
// and the vacuum protocol check; v2 checkpoints; a log that misses a version after its
// checkpoint; a data file outside the table's folder, by its path or through a symbolic link
// (of the file, or of a folder on its way), and a log file that a link leads out of it.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/base/json/value.h"
#include "engine/error.h"
#include "engine/exec/engine_context.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

// One live data file of the snapshot.
struct DeltaLiveFile {
  std::string path;  // as the add action names it (percent-encoded, relative to the table)
  std::map<std::string, std::optional<std::string>> partition_values;
  bool has_deletion_vector = false;
};

struct DeltaSnapshot {
  std::uint64_t version = 0;
  Json protocol;  // the latest protocol action
  Json metadata;  // the latest metaData action
  std::vector<DeltaLiveFile> files;  // ordered by path
};

// The snapshot of the table whose log is `log_dir`. Errors (Config, beginning with "src.delta: "):
// "there is no Delta table at {table} (no _delta_log)", "the Delta log at {log} holds no
// commit", "the Delta log at {log} misses version {v}", "read {file}: {reason}", "{file} line
// {n} is not JSON: {reason}", "the Delta log at {log} has no protocol or metaData action", "the
// table at {table} uses v2 checkpoints, which this reader does not read"; DuckDB's error for a
// checkpoint it cannot read.
Result<DeltaSnapshot> read_delta_snapshot(const EngineContext& ctx, const std::filesystem::path& log_dir);

// The SELECT of the snapshot's rows, over `present` (the columns the data files hold, by
// physical name). Errors (Config, beginning with "src.delta: "): the refusals listed above.
Result<std::string> delta_snapshot_select(const DeltaSnapshot& snapshot, const std::filesystem::path& table_dir,
                                          const std::vector<std::string>& present);

// The stage: settings {"relation", "path"}. Summary "delta: read version {v} of
// {path} ({n} data file(s))".
Result<std::string> run_delta_source(const NativeCall& call);

}  // namespace sorbel
