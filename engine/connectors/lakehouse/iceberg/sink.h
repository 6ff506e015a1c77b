#pragma once
// snk.iceberg without DuckDB's iceberg extension: the upstream rows as a new snapshot of an
// Iceberg table in a local folder (snapshot_writer.h), appended to the current snapshot or
// replacing it, a table that does not exist yet created with the relation's columns.
//
// The commit is the table's next metadata file, v{n+1}.metadata.json, linked into place, which
// fails when another writer committed that version first; metadata/version-hint.text then names
// it. Until the link nothing the table lists changes, and every failure or stop before it takes
// back the files the write made, so the table stays at its last snapshot. An append beaten by
// another writer's commit is made again onto the metadata that writer left (up to 20 tries within
// two minutes); an overwrite is not. A write killed before the link leaves its files, named with
// their writer (owned_file_name); the next write removes those of gone writers that no snapshot
// names (dead_unnamed_iceberg_files). A metadata folder without a metadata file (a killed first
// write's, or another writer's still creating the table) holds no table yet: this write may
// create it.

#include <filesystem>
#include <string>
#include <vector>

#include "engine/error.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

// The stage: settings {"relation", "path", "mode"} (mode "append" or "overwrite"). Summary
// "iceberg: appended {n} row(s) to {path} (snapshot {id})", "iceberg: overwrote {path} with {n}
// row(s) (snapshot {id})", with " (created it)" for a new table; "iceberg: no rows to append to
// {path}". Errors (Config, beginning with "snk.iceberg: "): those of the metadata and of the
// snapshot's write; "{path} is not a folder"; "the table's metadata file {name} carries no
// version number, so the next one cannot be named"; "another writer committed version {n} of
// the table at {path} first; nothing was written" (an overwrite, or an append beaten at every
// try); "write {file}: {why}"; Cancelled.
Result<std::string> run_iceberg_sink(const NativeCall& call);

// The files a killed write left in the table folder `table_dir`: its data file, manifest and
// manifest list (owned_file_name, their writer's identity in each) of a writer that is gone,
// which no snapshot of the table names (every snapshot's manifest list and manifests are read;
// one that cannot be read gives none). In a folder that holds no table yet, every such file.
// Files of a live writer, of another machine's or of another program are never among them. What
// the next write and `retention` remove.
std::vector<std::filesystem::path> dead_unnamed_iceberg_files(const EngineContext& ctx,
                                                              const std::filesystem::path& table_dir);

}  // namespace sorbel
