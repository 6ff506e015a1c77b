#pragma once
// DuckLake maintenance without DuckDB's ducklake extension, one operation per call, each
// committed in one transaction of the catalog (a compaction or rewrite as a snapshot of its own,
// whose file moves the change feed does not count as changes):
//
// - compact: the live data files of each table in scope (files smaller than the maximum size,
//   at least the minimum, at most the maximum count) merged into one file, their deleted rows
//   left out and every row keeping its row id; time travel to earlier snapshots still reads the
//   files they had. Rows: schema_name, table_name, files_processed, files_created.
// - rewrite: each live data file whose deleted share is at least the threshold rewritten
//   without its deleted rows. Rows as for compact.
// - expireSnapshots: the snapshots named (versions) or older than a time, never the newest;
//   the catalog rows no remaining snapshot sees are removed and their files scheduled for
//   deletion. Rows: snapshot_id, snapshot_time, schema_version.
// - cleanupFiles: the files scheduled for deletion before the older-than time (all of them with
//   cleanup all) deleted and unscheduled. Rows: path.
// - deleteOrphans: the files under the data path that no catalog row names, older than the
//   older-than time (by their modification time; any age with cleanup all), deleted. Rows: path.
// - flushInlined: the layer writes no inlined rows; a catalog that holds some is refused.
//   Rows: schema_name, table_name, rows_flushed.
// - stats: per live table: table_name, schema_id, table_id, table_uuid, file_count,
//   file_size_bytes, delete_file_count, delete_file_size_bytes.
//
// A dry run (expireSnapshots, cleanupFiles, deleteOrphans) lists what would go and changes
// nothing. Files are written and deleted only inside the lake's data folder, whose path counts
// only inside the folder the node names (lake_write_root), and each file is judged as the file
// system resolves it before it goes (table_paths.h); a deleting operation refused on a path says
// "...; nothing was deleted", and then deletes nothing.

#include <cstdint>
#include <string>

#include "engine/error.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

struct LakeFilesTotal {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

// Runs the operation of the maintenance stage's settings (those of the node compiler, with
// "layer" set) and lands its rows as the table named by the node id. The data files' count and
// size before and after, when they could be read.
struct LakeMaintainResult {
  std::uint64_t rows = 0;
  std::optional<LakeFilesTotal> before, after;
};
Result<LakeMaintainResult> run_lake_maintenance(const NativeCall& call);

// The older-than text as a time: a timestamp ("2025-06-01", "2025-06-01 12:00:00+02") or an age
// before now ("7 days", "12 hours", "30 minutes", "1 week"). Error (Config) for another text.
Result<std::int64_t> lake_older_than_us(std::string_view text, std::int64_t now_us);

}  // namespace sorbel
