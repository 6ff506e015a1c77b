#pragma once
// src.iceberg and snk.iceberg of a REST catalog where DuckDB's iceberg extension cannot be
// loaded: the catalog gives the table's metadata (catalog_client.h), the table's files are read
// and written where its location says (table_files.h), and the Iceberg layer reads the current
// snapshot or writes a new one (engine/connectors/lakehouse/iceberg/).
//
// The sink creates the namespace and the table when missing, writes the snapshot's files, and
// commits them with the requirements that the table is the one it loaded (its UUID) and that its
// main branch still points where it did; an overwrite with other columns also adds the schema
// and makes it current. A commit another writer beat (409) takes the files back; a commit whose
// outcome the catalog leaves unknown keeps them, since a committed snapshot may name them.

#include <string>

#include "engine/error.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

// Settings {"catalog_uri", "warehouse", "namespace", "table", "auth", "store", "relation",
// "sql"}. Summary "iceberg: read snapshot {id} of {namespace}.{table} ({n} data file(s), {m}
// delete file(s))" or "iceberg: {namespace}.{table} has no snapshot yet". Errors (beginning
// "src.iceberg: "): the catalog's, "the catalog has no table {namespace}.{table}", "the catalog
// restricts what may be read of {namespace}.{table}, which this reader does not enforce"; those of
// the table's files and of the read; Cancelled.
Result<std::string> run_iceberg_rest_source(const NativeCall& call);

// Settings {"catalog_uri", "warehouse", "namespace", "table", "auth", "store", "relation",
// "mode"}. Summary "iceberg: appended {n} row(s) to {namespace}.{table} (snapshot {id})" (with
// " (created it)"), "iceberg: overwrote {namespace}.{table} with {n} row(s) (snapshot {id})",
// "iceberg: no rows to append to {namespace}.{table}". Errors (beginning "snk.iceberg: "): the
// catalog's; the snapshot's write errors; "another writer committed to {namespace}.{table}
// first; nothing was written ({why})"; "the catalog could not say whether snapshot {id} of
// {namespace}.{table} was committed ({why}); the files it names were kept"; Cancelled.
Result<std::string> run_iceberg_rest_sink(const NativeCall& call);

}  // namespace sorbel
