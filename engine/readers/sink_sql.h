#pragma once
// Write statements of the sinks that DuckDB writes by itself, and the pieces they share.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/files/file_set_placing.h"
#include "engine/base/json/value.h"
#include "engine/doc/pipeline_doc.h"
#include "engine/error.h"

namespace sorbel {

// Whether build_sink_sql writes this sink (otherwise it answers "Sink '{}' is not yet
// implemented").
bool sink_sql_writes(std::string_view component_id);

// Refuses any write mode but overwrite on a COPY-written file sink (Unsupported).
Result<void> file_sink_mode_check(std::string_view component_id, const Json& props);
// "<path>.sorbel-partial" for a plain remote file target written in overwrite mode; the run
// loop renames it to the path once the COPY succeeded. None otherwise.
std::optional<std::string> sink_target_path(std::string_view component_id, const Json& props);
// The local file a sink's SQL writes with COPY, exactly as its COPY names it: the file of a
// COPY-written sink (a file sink in overwrite mode writing one file, an object-store sink given
// a local location, an Excel sink), or the dead-letter file of a database sink that diverts
// rows failing its declared `schema` (dead_letter_split_sql). The run writes such a file
// through a partial file of its own, created exclusively beside it and renamed onto it once the
// stage is proven finished, so the COPY says USE_TMP_FILE false and names the file itself.
// The file of an snk.spatial sink written through GDAL too (its COPY takes no such option; see
// sink_local_file_set), and the folder of a partitioned CSV or Parquet sink. None for remote,
// empty or other targets.
std::optional<std::string> sink_local_target(std::string_view component_id, const Json& props,
                                             const std::vector<Column>& schema = {});
// How an snk.spatial sink's GDAL driver lays its target out (FileSetShape): the companions of a
// Shapefile (.shp, .shx, .dbf, .prj, .cpg, its indexes...), of a MapInfo table and of GML (its
// .xsd and .gfs), a FileGDB folder as one whole; any other driver a file, or a folder, of its
// own. The run writes the target into a partial folder under the target's own name, so that GDAL
// names the companions and the layer as for the target. A partitioned CSV or Parquet sink's
// folder too: each partition folder it makes replaces the target's of its name whole, the
// others stay. None for other sinks, GeoParquet (written by DuckDB as one file) and targets that
// are not local files.
std::optional<FileSetShape> sink_local_file_set(std::string_view component_id, const Json& props);
// `path` when a COPY writing it as one file writes a local file: not empty, not an object store
// or web location. Such a COPY says USE_TMP_FILE false and the run stages the file through a
// partial file of its own (PlanStage::local_target). None otherwise.
std::optional<std::string> local_copy_target(std::string_view path);
// Where an object-store sink (snk.s3, snk.gcs, snk.azureblob, snk.minio, snk.r2, snk.b2)
// writes: "path" when not empty; "url" when not empty and "path" is absent; otherwise
// "{scheme}{bucket}/{key}" (s3://, gs:// or az:// by the store, the key's leading "/" removed)
// when "bucket" is not empty; else the empty text.
std::string object_store_location(std::string_view component_id, const Json& props);
// A copy of the properties whose "path" is the partial target when there is one.
Json sink_copy_options(std::string_view component_id, const Json& props);

std::string build_csv_copy_sql(const Json& options, std::string_view relation);
// The statements of a Parquet write. Parquet has no 128-bit integer and its INTERVAL holds
// milliseconds in 32 bits: DuckDB would write a HUGEINT or UHUGEINT as a DOUBLE and cut an
// INTERVAL's microseconds (wrapping its time beyond 49 days). The write keeps every value:
// HUGEINT and UHUGEINT columns as their text, INTERVAL columns as STRUCT(months INTEGER, days
// INTEGER, micros BIGINT) (the interval is to_months(months) + to_days(days) +
// to_microseconds(micros)), TIME WITH TIME ZONE columns (whose offset Parquet drops) and those
// types inside a list, struct or map as their text: the types of kParquetChangedTypeWords.
std::string build_parquet_copy_sql(const Json& options, std::string_view relation);
// The statements of a JSON or JSON-lines write (json_lines_copy_sql, engine/base/sql/json_lines.h),
// one array when "format" is "array".
std::string build_json_copy_sql(const Json& options, std::string_view relation);
// SELECT over the relation that fails inside DuckDB when partitioning would create more files
// than "maxPartitions" allows (for a local folder, written into a partial one: when its first
// rows, ten times the limit, already hold more; the run counts the partitions the write made
// before it places them, sink_local_file_set), or when a partition column holds a text its folder name cannot
// keep ("NULL" in any letter case, "__HIVE_DEFAULT_PARTITION__": a reader takes both for NULL),
// naming the column, the text and the row.
std::string partition_guard_sql(const Json& options, std::string_view relation,
                                const std::vector<std::string>& partition_columns);
std::optional<std::string> hilbert_order_clause(const Json& options, std::string_view relation);

// What a sink writes from once rows that fail their declared types have been diverted.
struct DeadLetterSplit {
  std::string relation;  // unquoted: the relation to write from
  std::string prefix;    // statements to run before the write; empty when nothing is split
  std::string file;      // the dead-letter file as the prefix's COPY names it; empty likewise
};

// The condition under which a value of `column` in the rows does not conform to its declared
// type: for a numeric type, a value (of any type, read as its text) the type would not take or
// would hold only rounded, 1.5 as an int32 (number_text_changed_sql, the write check's rule); for
// any other, one the typed read would not convert (typed_column_cast). Empty text never counts.
// None for a text column.
std::optional<std::string> declared_column_reject_condition(const Column& column);

// With "validateBeforeInsert" true and a declared schema, copies the rows whose values do not
// convert to their declared types to "deadLetterPath" and names a view of the remaining rows.
// Otherwise the relation unchanged and no prefix. Config error without a dead-letter path. A
// local dead-letter file is written with USE_TMP_FILE false (see sink_local_target). The file is
// declared as written (declare_dead_letter_file).
// Declares the node's "deadLetterPath" (as the split writes it: "\\" read as "/") as a file
// written, whenever the node names one, whether or not the run's rows are checked: the file is
// the node's to write, and a check of the node judges it however its switches are set.
void declare_dead_letter_file(const Json& props);
// `persistent`: the views are plain views of the run database, for a native stage whose DuckDB
// calls come after the one that runs the prefix (a TEMP view ends with its call). `views`, when
// given, names the split's views in place of `relation` (two sinks reading one relation, whose
// splits a publish group's commit runs one after the other, keep views of their own).
Result<DeadLetterSplit> dead_letter_split_sql(const Json& props, const std::vector<Column>& schema,
                                              std::string_view relation, bool persistent = false,
                                              std::string_view views = {});

// The statements that fail the write when a column the node declares `nullable: false` holds a
// NULL in `relation`, run before it: DuckDB's error "column {c} is declared not nullable, but {k}
// row(s) hold NULL (the first is row {n})", the first such column in the declared order; empty
// when no column is declared so, or when "validateBeforeInsert" sends such rows to the
// dead-letter file instead (dead_letter_split_sql counts a NULL there as a value that does not
// convert). A sound run pays one pass that counts each column's NULLs; the row is found by a
// failure's detail (failure_detail.h) after the pass has failed. For a script of its own (a
// native sink's check before its executor): the detail ends what it returns.
std::string declared_not_null_guard_sql(const Json& props, const std::vector<Column>& schema, std::string_view relation);

// The same guard as one statement that names the row itself, for a script that goes on after it
// (where a failure's detail would end the script): it numbers every row, which costs a window over
// them on every run.
std::string declared_not_null_statement_sql(const Json& props, const std::vector<Column>& schema,
                                            std::string_view relation);

// The sinks whose write is one COPY of their input to a file (or a folder of partitions): CSV,
// TSV, Parquet, JSON and JSON lines.
bool is_file_copy_sink(std::string_view id);

// The same guard inside the write itself, which then costs a sound run nothing: the write reads
// `relation` (a view over the sink's input, made by `setup`) in place of the input, each column
// declared not nullable failing there on its first NULL with "column {c} is declared not nullable,
// but a row holds NULL"; `detail`, a failure's detail to follow the write (after its own), then
// fails with the words of declared_not_null_guard_sql, row and count named. For a file copy
// sink (is_file_copy_sink), whose one COPY the detail follows and whose file a failed write
// leaves unwritten (the run's partial file); none for other sinks, and where
// declared_not_null_guard_sql is empty.
struct NotNullWrite {
  std::string setup;
  std::string relation;
  std::string detail;
};
std::optional<NotNullWrite> declared_not_null_write(std::string_view component_id, const Json& props,
                                                    const std::vector<Column>& schema, std::string_view relation);

// "<alias>.<schema>.<table>" with the schema given, else the component's default schema
// (public, main or dbo by the end of its id), else "<alias>.<table>". Alias unquoted.
std::string qualified_table_name(std::string_view alias, std::string_view component_id,
                                 const std::optional<std::string>& schema, std::string_view table);

// MERGE of `source` into `target` by "conflictColumns"; rows whose "deleteColumn" holds the
// delete value remove their match. Both texts are written as given (already quoted).
Result<std::string> build_merge_sql(std::string_view component_id, std::string_view target,
                                    std::string_view source, const Json& props,
                                    const std::vector<std::string>& column_names);

// The key columns of a write in mode "upsert" (exactly); empty for any other mode. Config
// error when an upsert names none.
Result<std::vector<std::string>> upsert_conflict_columns(const Json& props,
                                                         std::string_view component_id);
// "deleteColumn" when the mode is exactly "upsert" and it is not empty.
std::optional<std::string> upsert_delete_column(const Json& props);
// "deleteValue" when not empty, else "delete".
std::string upsert_delete_value(const Json& props);

// Property "catalog" is "rest" in any letter case.
bool is_iceberg_rest_catalog(const Json& props);
struct IcebergRestTarget {
  std::string namespace_name;  // trimmed
  std::string table;           // trimmed
};
// The namespace and table of a REST-catalog write; the error text names the first missing
// property ("catalogUri", "warehouse", "namespace", "table").
std::expected<IcebergRestTarget, std::string> iceberg_rest_target(const Json& props);

// The SQL that writes `relation` to the sink's target: COPY for files and object stores,
// statements on tables under the attached `sorbel_dst` for databases, chosen by "mode".
// Writes that replace or merge rows in a table run inside one transaction, so a failure
// between the delete and the insert leaves the old rows in place. `column_names` are the
// node's declared columns or the ones found upstream (needed by "merge"); `schema` is the
// declared schema (used by the dead-letter split). Unknown sink ids answer Unsupported.
Result<std::string> build_sink_sql(std::string_view component_id, const Json& props,
                                   std::string_view relation,
                                   const std::vector<std::string>& column_names,
                                   const std::vector<Column>& schema);

}  // namespace sorbel
