#pragma once
// The rows of an Iceberg snapshot as one DuckDB SELECT: the live data files read by field id in
// the table's current schema (a renamed column under its new name, an added one as its initial
// default, a dropped one left out), identity partition values from the manifests, and the
// position and equality deletes applied by the table format's sequence-number and partition
// rules.
//
// Refused, with a text the caller puts the node in front of: data files that are not Parquet,
// deletion vectors (Puffin delete files), encrypted files, equality deletes on nested fields,
// a field inside a nested column renamed (nested fields are matched by name, in a name mapping
// too), and types DuckDB cannot hold exactly. A data file without field ids in a table with a
// name mapping (schema.name-mapping.default) has its top-level columns given field ids by it.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/connectors/lakehouse/iceberg/manifests.h"
#include "engine/connectors/lakehouse/iceberg/table_metadata.h"
#include "engine/error.h"
#include "engine/exec/engine_context.h"

namespace sorbel {

struct IcebergScanFile {
  std::string local;  // the path DuckDB reads
  IcebergContentFile entry;
};

struct IcebergScanPlan {
  std::vector<IcebergScanFile> data;
  std::vector<IcebergScanFile> position_deletes;
  std::vector<IcebergScanFile> equality_deletes;
};

// Where the file a location of the metadata names is to be read (a local path, or a local copy
// of a remote object), or why it cannot be read.
using IcebergLocalFile = std::function<Result<std::filesystem::path>(const std::string& location)>;

// The live files of `snapshot`: its manifest list and manifests read through `local`. Errors
// (Config): the manifests' errors; "the snapshot holds more than {n} files"; the refusals above
// that the manifests already show; Cancelled.
Result<IcebergScanPlan> plan_iceberg_scan(const EngineContext& ctx, const IcebergTableMetadata& table,
                                          const IcebergSnapshot& snapshot, const IcebergLocalFile& local);

// The SELECT of the plan's rows, columns in the current schema's order and types. A table
// without a snapshot gives its columns and no rows.
// Files whose rows take the same values from their metadata are read by one read_parquet with
// those values as constants; the positions the position deletes name are matched on the delete
// side, and rows of them left out.
Result<std::string> iceberg_scan_select(const IcebergTableMetadata& table, const IcebergScanPlan& plan);

// The rows of the plan as its metadata says them: the data files' record counts, less the rows of
// `deleted_sql` (when there are position deletes: a SELECT of one row, column n, of the distinct
// positions within those counts that they name, a read of the delete files alone). None when
// equality deletes apply, whose rows only a read of the data says, or a count is negative.
struct IcebergRowCount {
  std::uint64_t recorded = 0;
  std::optional<std::string> deleted_sql;
};
std::optional<IcebergRowCount> iceberg_scan_row_count(const IcebergScanPlan& plan);

}  // namespace sorbel
