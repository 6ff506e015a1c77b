#pragma once
// The stages of the engine's own DuckLake layer (engine/plan/layers/ducklake_compiler.h), where
// DuckDB's ducklake extension cannot be loaded here.

#include <string>

#include "engine/error.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

// src.ducklake and src.ducklake.diff. The node's SQL (without the attachment) runs on DuckDB
// with the catalog's tables it names as views over their Parquet files at the snapshot read
// (the current one, or the node's version or time), in a database attached as sorbel_src; a
// diff's SQL has its changes in place of ducklake_table_changes. Summary "ducklake: read
// {schema}.{table} at snapshot {n}" (a query: "ducklake: read snapshot {n} ({k} table(s))"; a
// diff: "ducklake: changes of {schema}.{table} from snapshot {a} to {b}"). Errors: those of
// lake_catalog.h and lake_read.h, DuckDB's.
Result<std::string> run_ducklake_layer_source(const NativeCall& call);

// A table the node reads as it is ("view" in its settings: the compiler found the relation read
// once), as one view of its files (NativeView), unordered, counted from the catalog's record and
// delete counts (lake_table_view). None for changes and queries; the errors of the source.
Result<std::optional<NativeView>> plan_ducklake_view(const NativeCall& call);

// Whether plan_ducklake_view may be asked ahead of the run's plan, while the run is set up
// (bind_view_planning_ahead): a table read as a view from a catalog and files reached without a
// store, whose copies would be fetched into the run's folder.
bool ducklake_view_plans_ahead(const JsonValue& settings);

// snk.ducklake: writes the upstream rows (lake_write.h). A member of a publish group other than
// the last writes nothing ("ducklake: publish group '{g}' commits this table with '{label}'"); the
// last writes every member's table in one commit. Summary "ducklake: wrote {n} row(s) to
// {schema}.{table} as snapshot {s}" (with the rows read marker), or, for a group, "ducklake:
// publish group '{g}' committed as snapshot {s}: {table} {n} row(s), ...".
Result<std::string> run_ducklake_layer_sink(const NativeCall& call);

}  // namespace sorbel
