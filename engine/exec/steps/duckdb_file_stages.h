#pragma once
// The two native stages that only move data between files DuckDB reads and writes itself: a
// Parquet snapshot of a query over an attached source database, and a node's table kept in a
// DuckDB database file of its own. Each builds one script and runs it in the DuckDB program
// against the run database.

#include <string>
#include <string_view>

#include "engine/error.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

// The per-node part of the names of the files these stages leave beside the run database: the
// relation name with every character other than an ASCII letter, an ASCII digit or "-"
// replaced by one "_". When something had to be replaced, "." and the first 16 hex digits of
// the SHA-256 of the relation name follow, because distinct relations ("a b", "a_b") would
// otherwise share one file and the later stage would overwrite the earlier one's rows. A name
// that needed no replacement never holds ".", so the two forms cannot meet.
std::string duckdb_file_stage_name(std::string_view relation);

// Settings: `relation` (else the stage's relation), `setup_sql` (may be empty; runs first, and
// attaches the source as sorbel_src), `select_sql`. Copies the query's result into
// "{run database file name}.attsrc-{name}.parquet" beside the run database and makes the
// relation a view over that file, in one DuckDB program run.
// Returns "attach-parquet: materialized {relation}". Errors: the DuckDB run's error unchanged
// (Query for a failing statement, Cancelled when the run's cancel flag was set, which also
// ends the program); Config when the settings carry no query.
Result<std::string> snapshot_attached_source(const NativeCall& call);

// Settings: `relation`, `setup_sql`, `select_sql` as above and an optional `path`. Creates the
// relation's table, under the relation's own name, in the DuckDB file `path` (kept after the
// run, replaced by every run) or, without one, in "{run database file name}.matddb-{name}.duckdb"
// beside the run database, then copies it into the run database as a table of that name.
// Returns "materialize-duckdb: {relation} -> {file} ({temp|persistent})". Errors as for
// snapshot_attached_source, and Query "{relation}: materializePath {file} is not a DuckDB
// database file, ..." when DuckDB opens `path` without a file behind it (an existing CSV or
// JSON file opens as an empty in-memory database), before anything is made.
Result<std::string> run_duckdb_materialize_sink(const NativeCall& call);

}  // namespace sorbel
