#pragma once
// src.iceberg without DuckDB's iceberg extension: the current snapshot of an Iceberg table in a
// local folder (a table folder, or one metadata file naming the version to read), read from its
// metadata file, manifest list and manifests (scan.h), then the node's own SQL run by the run's
// DuckDB program with the table read standing where its SQL reads iceberg_scan.

#include <string>
#include <string_view>

#include "engine/connectors/lakehouse/iceberg/scan.h"
#include "engine/connectors/lakehouse/iceberg/table_metadata.h"
#include "engine/error.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

// What a scan read: the snapshot (none for a table without one) and its files.
struct IcebergScanSummary {
  std::optional<std::int64_t> snapshot_id;
  std::size_t data_files = 0;
  std::size_t delete_files = 0;
};

// Runs the node's SQL `sql` (with iceberg_layer_scan_call() where it reads the table) over the
// current snapshot of `table`, its files reached through `local`, in the run database with the
// stage's session settings. Errors: the manifests' and the scan's (Config, the text only); the
// SQL's; Cancelled.
Result<IcebergScanSummary> run_iceberg_scan_sql(const NativeCall& call, const IcebergTableMetadata& table,
                                                const IcebergLocalFile& local, std::string sql);

// "({n} data file(s), {m} delete file(s))" for summaries.
std::string iceberg_scan_counts(const IcebergScanSummary& summary);

// The stage: settings {"relation", "path", "sql"}. Summary "iceberg: read snapshot {id} of {path}
// ({n} data file(s), {m} delete file(s))", or "iceberg: {path} has no snapshot yet". Errors
// (Config, beginning with "src.iceberg: "): those of the metadata, manifests and scan; DuckDB's
// error of the read; Cancelled.
Result<std::string> run_iceberg_source(const NativeCall& call);

// The stage as one view (NativeView), when the compiler gave it "view_sql" (the relation read
// once, as it is) and the metadata counts its rows: no equality delete applies. Its rows are the
// manifests' record counts less the distinct positions within them that the position deletes
// name. None otherwise; the errors of run_iceberg_source, without its prefix (the executor, run
// then, reports them).
Result<std::optional<NativeView>> plan_iceberg_view(const NativeCall& call);

}  // namespace sorbel
