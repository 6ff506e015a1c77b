#pragma once
// Writing DuckLake tables without DuckDB's ducklake extension: DuckDB writes the upstream rows
// into a Parquet file of the table's folder (the columns carrying their column ids as field
// ids), placed whole by a rename, and one transaction of the catalog then makes the snapshot
// that holds it: the new snapshot and its changes, the table and its columns when the write
// creates them, the data file, the delete files of the rows an upsert or merge replaces, the
// statistics. Nothing else changes the catalog; a failure before or in the commit leaves the lake
// at its last snapshot, and the files written for it are removed.
//
// Modes, as the sink's statements on DuckDB's extension give them: overwrite (the table dropped
// and created anew from the rows), append (created when missing; rows matched to the table's
// columns by position), truncate (the table must exist; its rows removed when there are new
// rows), upsert (rows whose conflict columns match a new row's are deleted, through delete files,
// then the new rows inserted; a row flagged by the delete column is only deleted) and merge (the
// same, matched by column name: a column the input lacks keeps its value on a matched row and is
// NULL on a new one).
//
// Several sinks of one publish group commit in one transaction: one snapshot holds all of them.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/error.h"
#include "engine/exec/loop/native.h"
#include "engine/plan/layers/ducklake_compiler.h"

namespace sorbel {


struct LakeWriteResult {
  std::int64_t snapshot = 0;  // the snapshot made; 0 when nothing changed
  std::vector<std::uint64_t> rows;  // rows written, per sink
};

// Writes every sink's rows into its table in one commit of their catalog (all sinks name the
// same catalog). Errors (Config or Query, "ducklake: ..."): a catalog of another format version
// than the layer writes, a table the mode needs that is missing, rows that do not match the
// table's columns, two sinks writing one table, a type the layer does not write; the host's and
// DuckDB's own errors; Cancelled.
// `committing` (may be null) runs right before the commit is sent. When the write of one sink is
// refused (its input or its table), `refused_node` (may be null) is set to that sink's node.
Result<LakeWriteResult> write_lake_tables(const NativeCall& call, const std::vector<LakeSinkSettings>& sinks,
                                          const std::function<void()>& committing = {},
                                          std::string* refused_node = nullptr);

class LakeCatalogDb;
struct LakeColumn;

// What DuckDB's COPY ... RETURN_STATS said about a data file it wrote.
struct LakeColumnFileStats {
  std::optional<std::string> min, max;
  std::optional<std::int64_t> null_count, value_count, size;
  std::optional<bool> has_nan;
};
struct LakeWrittenFile {
  std::filesystem::path path;
  std::uint64_t rows = 0;
  std::int64_t size = 0;
  std::int64_t footer = 0;
  std::map<std::string, LakeColumnFileStats> columns;  // by quoted top-level column name
};

// The file `path` as the RETURN_STATS row `row` describes it (a bound holding NUL left unknown).
LakeWrittenFile lake_written_file(const Json& row, const std::filesystem::path& path);

// The rows of ducklake_file_column_stats for the data file `data_file_id` of table `table_id`:
// one per top-level column of `columns` (its bounds, null count, value count, size and NaN flag
// as `file` gives them; unknown where DuckDB said nothing of the column). Every writer of a data
// file (append, compaction) states them through this one function, so that a reader's pruning by
// the format's statistics finds every file that holds a value.
void lake_file_column_stats_rows(std::int64_t table_id, const std::vector<const LakeColumn*>& columns,
                                 std::int64_t data_file_id, const LakeWrittenFile& file, std::vector<std::string>& out);

// The data and delete files the layer writes are named with their writer (owned_file_name:
// "ducklake-{uuid}-sorbel-{host}-{pid}.parquet"); the catalog stores each file's name, so other
// readers read them as any other.
std::string lake_data_file_name(std::string_view stem);

// The files a killed write of the layer left in a table's folder `folder`: an owned name whose
// writer is gone (dead_owned_files_in) that no row of the catalog names among its data files,
// delete files and files scheduled for deletion, of any snapshot (matched by file name, so that a
// row naming it in another form keeps it too). The folder is listed before the catalog is read, so
// that a gone writer's commit is seen; `named_before`, the names read with the catalog before the
// listing (LakeCatalog::named_file_names), answers without a visit when it names every file
// listed, since a name can only keep a file. Never fails: a catalog that cannot be read gives none.
std::vector<std::filesystem::path> dead_unnamed_ducklake_files(LakeCatalogDb& db, const std::filesystem::path& folder,
                                                               const std::optional<std::set<std::string>>& named_before = {});

// The same for a table folder of a lake in an object store (`folder`, its mirror path): the
// objects directly below its key whose owned name carries a writer that is gone and that no row of
// the catalog names, as mirror paths. Never fails: a listing or a catalog that cannot be read
// gives none.
class LakeStoreFiles;
std::vector<std::string> dead_unnamed_ducklake_objects(LakeCatalogDb& db, LakeStoreFiles& store, const std::string& folder,
                                                       const std::optional<std::set<std::string>>& named_before = {});

// The files killed writes of the layer left in every table folder of the DuckLake catalog held
// by the DuckDB or SQLite file `catalog_file` (dead_unnamed_ducklake_files of each folder of
// each table of any snapshot, its data path held as a reader holds it: lake_data_root). For
// `retention prune`, outside any run. Never fails: a file that holds no catalog, or one that
// cannot be read, gives none.
std::vector<std::filesystem::path> dead_unnamed_ducklake_catalog_files(const EngineContext& ctx,
                                                                       const std::filesystem::path& catalog_file);

// Whether the batch `batch` of its node landed in the DuckLake catalog of the sink `call` runs:
// a commit of the layer keeps the run's batch in its snapshot's commit_extra_info, in the
// catalog transaction that makes the snapshot. False when no snapshot keeps it (a catalog not
// made yet too); an error when the catalog cannot be read.
Result<std::optional<bool>> ducklake_batch_landed(const NativeCall& call, const SinkBatch& batch);

// The catalog's tables as the layer creates them (DuckLake 1.0), for a new catalog whose data
// path is `data_path` (absolute, ending in "/"), with its first snapshot and schema main.
std::vector<std::string> lake_catalog_ddl(const std::string& data_path, const std::string& now_text,
                                          const std::string& schema_uuid);

}  // namespace sorbel
