#pragma once
// A DuckLake catalog as the layer reads it: its settings, snapshots, schemas, tables, columns and
// files, each row valid from its begin snapshot up to, not including, its end snapshot; the
// paths of the files resolved against the table's, the schema's and the catalog's data path; the
// DuckLake type names and DuckDB's. Written from the format's catalog tables (version 0.2 and
// later; the layer writes 1.0).

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/connectors/lakehouse/ducklake/layer/catalog_db.h"
#include "engine/error.h"

namespace sorbel {

class LakeStoreFiles;

// The format version the layer writes.
inline constexpr std::string_view kLakeFormatVersion = "1.0";

struct LakeSnapshot {
  std::int64_t id = 0;
  std::string time;          // as the catalog holds it
  std::int64_t time_us = 0;  // microseconds since 1970 (UTC)
  std::int64_t schema_version = 0;
  std::int64_t next_catalog_id = 0;
  std::int64_t next_file_id = 0;
};

// The validity of a catalog row: from `begin` up to, not including, `end`.
struct LakeSpan {
  std::int64_t begin = 0;
  std::optional<std::int64_t> end;
  bool visible_at(std::int64_t snapshot) const { return snapshot >= begin && (!end || snapshot < *end); }
};

struct LakeSchema {
  std::int64_t id = 0;
  LakeSpan span;
  std::string name;
  std::optional<std::string> path;
  bool path_relative = true;
};

struct LakeTable {
  std::int64_t id = 0;
  std::string uuid;
  LakeSpan span;
  std::int64_t schema_id = 0;
  std::string name;
  std::optional<std::string> path;
  bool path_relative = true;
};

struct LakeColumn {
  std::int64_t id = 0;
  LakeSpan span;
  std::int64_t order = 0;
  std::string name;
  std::string type;  // DuckLake's name: int32, varchar, decimal(9,2), list, struct, map ...
  std::optional<std::string> initial_default;
  bool nulls_allowed = true;
  std::optional<std::int64_t> parent;
};

struct LakeDataFile {
  std::int64_t id = 0;
  LakeSpan span;
  std::int64_t file_order = 0;
  std::string path;
  bool path_relative = true;
  std::int64_t record_count = 0;
  std::int64_t file_size = 0;
  std::int64_t footer_size = 0;
  std::int64_t row_id_start = 0;
  std::optional<std::int64_t> partition_id;
  bool encrypted = false;
  bool mapped_by_name = false;  // a mapping_id: the file's columns are matched by name
  bool partial = false;         // holds rows of several snapshots (partial_max / partial_file_info)
};

struct LakeDeleteFile {
  std::int64_t id = 0;
  LakeSpan span;
  std::int64_t data_file_id = 0;
  std::string path;
  bool path_relative = true;
  std::string format;
  std::int64_t delete_count = 0;
  std::int64_t file_size = 0;
  std::int64_t footer_size = 0;
  bool encrypted = false;
};

struct LakeTableStats {
  std::int64_t record_count = 0;
  std::int64_t next_row_id = 0;
  std::int64_t file_size = 0;
  bool present = false;
};

// One table's rows of the catalog (all of their versions).
struct LakeTableRows {
  std::vector<LakeColumn> columns;
  std::vector<LakeDataFile> data_files;
  std::vector<LakeDeleteFile> delete_files;
  LakeTableStats stats;
  bool inlined = false;  // the catalog keeps rows of this table inline (ducklake_inlined_data_tables)
  // Read for a writer in the same visit (load_lake_catalog_for_write): the table's live partition
  // fields and its ducklake_table_column_stats rows (column_id, contains_null, contains_nan,
  // min_value, max_value); none where they were not read with the rest.
  std::optional<std::int64_t> live_partitions;
  std::optional<std::vector<LakeRow>> column_stats;
};

// The catalog-wide part: settings, snapshots, schemas and tables (all of their versions).
struct LakeCatalog {
  std::string version;
  std::string data_path;  // as stored, ending in "/"
  std::vector<LakeSnapshot> snapshots;  // ascending id
  std::vector<LakeSchema> schemas;
  std::vector<LakeTable> tables;
  // Columns the optional parts of the data and delete file tables have in this catalog.
  bool data_file_mapping = false, data_file_partial_max = false, data_file_partial_info = false;
  bool delete_file_partial_max = false;
  bool snapshot_changes_author = false;
  // The rows of tables read in the same visit as the rest (load_lake_catalog_with_table), by table
  // id: load_lake_table answers from them.
  std::map<std::int64_t, LakeTableRows> loaded_tables;
  // The file names every row of the catalog names among its data files, delete files and files
  // scheduled for deletion, of any snapshot, read in the same visit for a writer; none otherwise.
  std::optional<std::set<std::string>> named_file_names;

  const LakeSnapshot* current() const { return snapshots.empty() ? nullptr : &snapshots.back(); }
  const LakeSnapshot* snapshot(std::int64_t id) const;
  // The newest snapshot made at or before `time_us`; none when every snapshot is newer.
  const LakeSnapshot* snapshot_at_time(std::int64_t time_us) const;
  const LakeSchema* schema_at(std::string_view name, std::int64_t snapshot) const;
  const LakeTable* table_at(std::int64_t schema_id, std::string_view name, std::int64_t snapshot) const;
  const LakeSchema* schema_by_id(std::int64_t id, std::int64_t snapshot) const;
};

// Whether the catalog's tables exist (a writer creates them on its first commit).
Result<bool> lake_catalog_exists(LakeCatalogDb& db);

// Reads the catalog-wide part. Errors (Config, "ducklake: ..."): a format version this layer does
// not read ("the catalog is DuckLake {v}, which this layer does not read (it reads 0.2 to 1.0)"),
// no data path; the host's errors.
Result<LakeCatalog> load_lake_catalog(LakeCatalogDb& db);
// load_lake_catalog, none when the database holds no catalog (no ducklake_metadata table) yet.
Result<std::optional<LakeCatalog>> load_lake_catalog_if_present(LakeCatalogDb& db);

// load_lake_catalog, with the rows of every table named `schema`.`table` read in the same visit
// where the host's visits are dear (a DuckDB file: one process each): a read then asks the
// catalog once.
Result<LakeCatalog> load_lake_catalog_with_table(LakeCatalogDb& db, std::string_view schema, std::string_view table);

// A table by its schema's and its own name.
struct LakeTableName {
  std::string schema;
  std::string table;
};

// load_lake_catalog_if_present for a writer of the tables `tables`: where the host's visits are
// dear, one visit reads the catalog, the rows of every table named as one of `tables` with its
// live partitions and column statistics, and the catalog's named file names.
Result<std::optional<LakeCatalog>> load_lake_catalog_for_write(LakeCatalogDb& db, const std::vector<LakeTableName>& tables);

// What a writer reads of the tables `where` selects (an SQL condition on table_id) beside their
// rows: their live partition fields and their ducklake_table_column_stats rows, as two queries;
// lake_fill_write_extras puts their answers into the tables read (LakeTableRows::live_partitions
// and column_stats; none and empty for a table the answers do not name), and
// load_lake_write_extras reads them for one table whose rows came without them.
std::vector<LakeCatalogDb::Query> lake_write_extra_queries(std::string_view where);
void lake_fill_write_extras(std::map<std::int64_t, LakeTableRows>& tables, const std::vector<LakeRow>& partitions,
                            const std::vector<LakeRow>& stats);
Result<void> load_lake_write_extras(LakeCatalogDb& db, std::int64_t table_id, LakeTableRows& rows);

// The queries of the file names every row of the catalog names (data files, delete files, files
// scheduled for deletion, of any snapshot), and those names from their answers, by file name.
std::vector<LakeCatalogDb::Query> lake_named_file_queries();
std::set<std::string> lake_named_file_names_from(const std::vector<std::vector<LakeRow>>& answers);

// Reads one table's columns, files and statistics (those the catalog holds already, when it does).
Result<LakeTableRows> load_lake_table(LakeCatalogDb& db, const LakeCatalog& catalog, std::int64_t table_id);

// The columns of the table at `snapshot`, top-level ones in column order, each child after its
// parent (a child's order among its siblings is its column order).
std::vector<const LakeColumn*> columns_at(const LakeTableRows& rows, std::int64_t snapshot);

// The DuckDB type of column `column` from the tree of `columns` (a nested type built from its
// children). Error (Config): "ducklake: column {name} has type {type}, which this layer does not
// read".
Result<std::string> duckdb_type_of_column(const LakeColumn& column, const std::vector<const LakeColumn*>& columns);

// What a node says of where its lake is: the catalog its "path" names and the folder of the
// data files its "dataPath" names.
struct LakeNode {
  std::string id;            // the node's id
  std::string catalog_path;  // the node's path, as the node holds it
  std::string data_path;     // the node's dataPath; empty when it gives none
  // The store of a dataPath in an object store, opened by the stage (store.h); none where the
  // stage reaches no store.
  std::shared_ptr<LakeStoreFiles> store = {};
};

// The lake's data folder as the layer uses it, with the node whose folder it is.
struct LakeRoot {
  std::string node;  // the node's id, as refusals name it
  std::string path;  // absolute, lexically normal, ending in "/"
  // A lake in an object store: `path` is the local folder that mirrors its data path, whose
  // files lake_file_path fetches as it names them.
  std::shared_ptr<LakeStoreFiles> store = {};
};

// The catalog's data path as the layer uses it: the node's dataPath when not blank, else the
// stored one, which must then lie in the folder the node names (the folder of the catalog file
// its path names); made absolute against the working folder, ending in "/". The catalog's rows
// are input: a data path they place elsewhere would have the layer read, write and delete files
// anywhere on the machine. A dataPath in an object store is the node's store (LakeNode::store),
// mirrored in a local folder. Errors (Config): a path in an object store the stage does not
// reach ("... which this stage of the engine's own layer does not reach"); a stored data path
// in an object store the node does not name ("the catalog of node {id} keeps its data files in
// {stored}, in an object store: give the node that location as its data path (dataPath)"); the refusal of confine_table_path for a stored data path
// outside the catalog's folder; "the catalog of node {id} in PostgreSQL keeps its data files in
// {stored}, a folder the node does not name: give the node that folder as its data path
// (dataPath)".
Result<LakeRoot> lake_data_root(const LakeCatalog& catalog, const LakeNode& node);

// The data path a writer (a sink, maintenance) uses: the stored one (held as lake_data_root
// holds it), which a node's dataPath may only repeat, since the catalog's relative paths are
// read against the stored one. Error (Config): "the catalog keeps its data files in {stored},
// not in {given}; a writer cannot move them (leave the data path empty)".
Result<LakeRoot> lake_write_root(const LakeCatalog& catalog, const LakeNode& node);

// Where a table's files are: its folder in the data folder, with the names refusals give it.
struct LakeTablePlace {
  LakeRoot root;
  std::string table;   // "{schema}.{table}"
  std::string folder;  // ends in "/", root.path or below it
};

// The folder of a table: the data root, then the schema's path, then the table's, each relative
// to the one before unless absolute. Ends in "/". Error (Config), confine_table_path's refusal:
// "the table {schema}.{table} of node {node} names the folder {folder}, outside the lake's data
// folder {root}" - the catalog's rows decide what the layer reads, writes and deletes, and none of
// it leaves the lake's own folder, as the file system resolves it (links followed).
Result<LakeTablePlace> lake_table_folder(const LakeRoot& root, const LakeSchema& schema, const LakeTable& table);

// A file's path (lexically normal): relative to the table's folder and inside it, or absolute
// and inside the data folder, as the file system resolves it. In a lake in an object store,
// the path in the mirror of a file fetched there (an absolute location held to the data path's
// bucket and prefix, confine_table_object). Errors (Config): the refusals of
// confine_table_path, "the table {table} of node {node} names the file {path}, outside the
// table's folder {folder}" or "..., outside the lake's data folder {root}"; the store's, naming
// the object.
// `fetch` false: the path alone, nothing fetched (a file about to be scheduled for deletion).
Result<std::string> lake_file_path(const LakeTablePlace& place, std::string_view path, bool relative, bool fetch = true);

// Microseconds since 1970 of a timestamp text as the hosts print them ("2025-05-26 17:03:37.746+00",
// with "T" or a space, fraction and offset optional, no offset meaning UTC); none when unreadable.
std::optional<std::int64_t> lake_time_us(std::string_view text);
// The text the layer stores for `time_us`: "YYYY-MM-DD HH:MM:SS.ffffff+00".
std::string lake_time_text(std::int64_t time_us);

// A catalog value as the hosts print a boolean ("t", "true", "1"), an integer; none for NULL or a
// value that is not one.
std::optional<bool> lake_bool(const LakeValue& value);
std::optional<std::int64_t> lake_int(const LakeValue& value);

// The DuckLake type of a DuckDB type name as DESCRIBE prints it, for a top-level primitive
// ("INTEGER" -> "int32", "DECIMAL(9,2)" -> "decimal(9,2)"); none for a type the layer does not
// write. Nested types are described by lake_type_tree.
std::optional<std::string> lake_primitive_type(std::string_view duckdb_type);
// The DuckDB type of a DuckLake primitive type name; none for one the layer does not read.
std::optional<std::string> duckdb_primitive_type(std::string_view lake_type);

// A DuckDB type split into the columns DuckLake stores for it: the node itself (its DuckLake type,
// with "list", "struct" or "map" for nested types) and its children, each with the name DuckLake
// gives it (a list's "element", a map's "key" and "value", a struct's fields).
struct LakeTypeNode {
  std::string name;
  std::string lake_type;
  std::string duckdb_type;
  std::vector<LakeTypeNode> children;
};
// Error (Config): "ducklake: column {name} has type {type}, which this layer does not write".
Result<LakeTypeNode> lake_type_tree(std::string_view name, std::string_view duckdb_type);

}  // namespace sorbel
