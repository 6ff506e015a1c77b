#pragma once
// Reading a DuckLake table over its Parquet files: the rows at a snapshot (its live data files,
// the positions their delete files name left out) and the rows that changed between two
// snapshots (DuckLake's change feed: inserts, deletes, and an update's pre- and post-image where
// one snapshot deleted and inserted a row of the same row id). Each is one DuckDB query over the
// files, whose columns are matched by field id (the column ids of the catalog), so that renamed,
// added and dropped columns read as the table's columns at the snapshot say.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/connectors/lakehouse/ducklake/layer/catalog.h"
#include "engine/connectors/lakehouse/ducklake/layer/catalog_db.h"
#include "engine/error.h"

namespace sorbel {

// The column a file written by the layer's compaction keeps each row's id in, and its field id.
inline constexpr std::string_view kLakeRowIdColumn = "_ducklake_internal_row_id";
inline constexpr std::int64_t kLakeRowIdFieldId = 2147483646;

// One table of a catalog at one snapshot, with its rows of the catalog and its folder.
struct LakeTableAt {
  std::int64_t snapshot = 0;
  LakeSchema schema;
  LakeTable table;
  LakeTableRows rows;
  LakeTablePlace place;  // the data root the files are resolved against and the table's folder
  // The table's columns at the snapshot (children after their parents).
  std::vector<const LakeColumn*> columns;
};

// The table `schema`.`table` at `snapshot`, its files resolved against `data_root`, its folder
// held inside it (lake_table_folder). Errors
// (Config, "ducklake: ..."): "there is no schema {s} at snapshot {n}", "there is no table
// {s}.{t} at snapshot {n}", and what the layer does not read: inlined rows, encrypted files,
// files matched by name, partial files, delete files not in Parquet.
Result<LakeTableAt> resolve_lake_table(LakeCatalogDb& db, const LakeCatalog& catalog, std::string_view schema,
                                       std::string_view table, std::int64_t snapshot, const LakeRoot& data_root);

// The snapshot a read names: `version` when given (an error when the catalog has no such
// snapshot), else the newest made at or before `timestamp` when given (a text DuckDB's
// TIMESTAMP WITH TIME ZONE reads; an error when it cannot be read or is older than every
// snapshot), else the current one. Error: "the catalog has no snapshot".
Result<std::int64_t> lake_read_snapshot(const LakeCatalog& catalog, std::optional<std::int64_t> version,
                                        std::optional<std::string_view> timestamp);

// The SELECT of the table's rows at its snapshot: its columns in order, under their names.
Result<std::string> lake_table_select(const LakeTableAt& at);

// The table's rows read once, in no particular order, with their count from the catalog: the
// data files' record counts less their delete files' delete counts. A file whose footer gives
// each top-level column's field id to a column of its own is read by name (DuckDB scans one
// such file in parallel), others by field id; deleted positions are matched on the delete side.
struct LakeTableView {
  std::string select;
  std::uint64_t rows = 0;
  std::size_t data_files = 0;
};
Result<LakeTableView> lake_table_view(const LakeTableAt& at);

// The same rows with three more columns: __f (the data file's path), __p (the row's position in
// it) and __rowid (its row id), for a writer that deletes some of them.
Result<std::string> lake_table_rows_select(const LakeTableAt& at);

// The SELECT of the changes between snapshots `from` and `to` (both included) of the table `at`
// (resolved at `to`): snapshot_id BIGINT, rowid BIGINT, change_type VARCHAR, then the table's
// columns. `changes` holds each snapshot's changes_made text (a compaction's own file moves are
// no changes). Errors: those of lake_table_select.
Result<std::string> lake_changes_select(const LakeTableAt& at, std::int64_t from, std::int64_t to,
                                        const std::vector<std::pair<std::int64_t, std::string>>& changes);

// The changes_made texts of the snapshots from `from` to `to`.
Result<std::vector<std::pair<std::int64_t, std::string>>> lake_snapshot_changes(LakeCatalogDb& db, std::int64_t from,
                                                                              std::int64_t to);

// Whether a changes_made text is a compaction of `table_id` alone (no insert or delete of it).
bool lake_compaction_only(std::string_view changes_made, std::int64_t table_id);

}  // namespace sorbel
