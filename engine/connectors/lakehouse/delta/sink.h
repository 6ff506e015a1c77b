#pragma once
// snk.delta: appends the rows of the upstream relation to a Delta Lake table in a local
// directory. The stage writes the table itself, with no Delta extension: the rows go into one
// new Parquet data file, written by the run's DuckDB program, and a new commit of the
// transaction log adds that file. A missing table is started with a first commit that holds
// the protocol and the schema derived from the relation's DuckDB types.
//
// Nothing half-done is left: a commit is published whole or not at all (log.h), a failed
// append removes its data file, and a run that created the table and then failed removes what it
// created, so that the next run starts from a missing table again.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/base/json/value.h"
#include "engine/connectors/lakehouse/delta/log.h"
#include "engine/error.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

struct DeltaSinkSettings {
  std::string relation;
  std::string path;  // as the node wrote it (trimmed, no trailing separators)
  bool create_if_missing = true;
};

// The record the node compiler writes: {"relation", "path", "create_if_missing"}.
DeltaSinkSettings delta_sink_settings(const Json& settings);

// The Delta type of a DuckDB column type (trimmed, any case): boolean, byte, short, integer,
// long, float, double, string, binary, date, timestamp_ntz (TIMESTAMP), timestamp (TIMESTAMP
// WITH TIME ZONE), decimal(p,s) for DECIMAL(p,s) with p at most 38. None for every other type.
std::optional<std::string> delta_column_type(std::string_view duckdb_type);

// The DuckDB type a value must have to be written as a Delta primitive type (the inverse of
// delta_column_type, in DESCRIBE's spelling); none for nested and unknown types.
std::optional<std::string> duckdb_type_for_delta(std::string_view delta_type);

// The first commit of a new table, exactly two lines: the protocol (reader 1 / writer 2, or
// reader 3 / writer 7 with the timestampNtz feature when a field is timestamp_ntz) and the
// metaData action (id, format, schemaString, partitionColumns, configuration, createdTime).
std::string delta_first_commit(std::span<const DeltaField> fields, std::string_view table_id, std::uint64_t created_ms);

// The commit of one append: a commitInfo action and the add action of `data_file` (a name in
// the table directory) with its size, row count and time.
std::string delta_append_commit(std::string_view data_file, std::uint64_t size, std::uint64_t rows,
                                std::uint64_t now_ms);

// The data files a killed run left in the table folder `table_dir`: a data file takes its own
// name (owned_file_name: its writer's identity in it) just before the commit that names it, and
// one a run killed in between is a table file no commit names. Those of gone writers, judged
// against every commit file, and so only while the log still holds its first commit (a log whose
// start lives in a checkpoint gives none). Files of a live writer, of another machine's or of
// another program are never among them. What the next append and `retention` remove.
std::vector<std::filesystem::path> dead_unnamed_delta_files(const std::filesystem::path& table_dir);

// The stage. "delta: appended to {path}" with " (created it)" when this run started the table.
// Errors: the DESCRIBE and DuckDB errors unchanged (Cancelled when the run was cancelled), and
// Config "snk.delta: {}" around: "there is no Delta table at {} (no _delta_log) and
// createIfMissing is off"; "Delta has no column type for {} - cast it upstream (to VARCHAR, for
// example) before this node"; "create {}: {}", "write {}: {}"; "the input does not match the
// table at {}: {}. Rename, drop or add columns upstream so they match"; the log's errors
// (read_delta_table_state); "the table at {} needs writer features this sink cannot keep: {}";
// "the table at {} is partitioned by {}; this sink appends to unpartitioned tables only";
// "the table's column {} has type {}, which this sink cannot write"; "column {} holds {} values
// that cannot be written as Delta {}, for example '{}'"; "column {} is not nullable in the table
// at {}, but {} rows hold NULL"; "another writer committed first; nothing was written (...)"
// when a version another writer committed meanwhile changed the table's metadata or protocol, or
// others won each of the bounded tries (a version that only added or removed files is followed:
// the append is committed at the version after it).
Result<std::string> run_delta_sink(const NativeCall& call);

}  // namespace sorbel
