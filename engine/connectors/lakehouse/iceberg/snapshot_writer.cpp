#include "engine/connectors/lakehouse/iceberg/snapshot_writer.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <map>
#include <set>

#include "engine/base/files/owned_file_name.h"
#include "engine/base/files/table_paths.h"
#include "engine/base/os_random.h"
#include "engine/base/sql/text.h"
#include "engine/base/text.h"
#include "engine/base/unix_clock.h"
#include "engine/base/uuid_v4.h"
#include "engine/connectors/databases/sql_helpers.h"
#include "engine/connectors/lakehouse/iceberg/column_stats.h"
#include "engine/connectors/lakehouse/iceberg/manifest_writer.h"
#include "engine/connectors/lakehouse/shared/duckdb_types.h"
#include "engine/connectors/lakehouse/shared/parquet_field_ids.h"
#include "engine/exec/duckdb/driver.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

Result<std::int64_t> new_snapshot_id() {
  unsigned char b[8];
  if (auto filled = fill_os_random(b); !filled)
    return other_error(fmt::format("could not read the system's random source: {}", std::strerror(filled.error())));
  std::uint64_t v = 0;
  for (unsigned char c : b) v = (v << 8) | c;
  v &= 0x7fffffffffffffffull;
  return static_cast<std::int64_t>(v == 0 ? 1 : v);
}

bool make_folder(const fs::path& dir, IcebergWrittenFiles& written) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return true;
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  fs::create_directories(dir, ec);
  if (ec) return false;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) written.folders.push_back(*it);
  return true;
}

// The summary number `key` of a snapshot's summary, when it is one.
std::optional<std::uint64_t> summary_number(const IcebergSnapshot* snapshot, const char* key) {
  if (snapshot == nullptr || !snapshot->summary->is_object()) return std::nullopt;
  auto it = snapshot->summary->find(key);
  if (it == snapshot->summary->end() || !it->is_string()) return std::nullopt;
  return parse_unsigned_decimal(it->get<std::string>());
}

// The columns needing a cast to the table's type, or that the table requires, are checked in one
// pass before anything is written, so that a bad value fails naming its column.
Result<void> check_values(const NativeCall& call, const std::string& relation, const IcebergSchema& schema,
                          const std::map<std::string, std::string>& input_types) {
  std::vector<ColumnWriteCheck> checks;
  std::vector<const IcebergField*> checked;
  for (const IcebergField& f : schema.fields) {
    if (!input_types.contains(f.name)) continue;
    checks.push_back(ColumnWriteCheck{f.name, *iceberg_duckdb_type(f.type.get()), f.required, {}});
    checked.push_back(&f);
  }
  TRY_ASSIGN(const std::optional<ColumnWriteFault> fault, check_column_writes(call.ctx, call.database, relation, checks));
  if (!fault) return {};
  const ColumnWriteCheck& check = checks[fault->index];
  if (fault->nulls) return config_error(column_write_nulls_text(check, *fault, "the table"));
  return config_error(
      column_write_fault_text(check, *fault, fmt::format("Iceberg {}", json_to_compact(checked[fault->index]->type.get()))));
}

// The schema an overwrite writes: the input's columns, each keeping the field id of the current
// column of its name and type, the others numbered after the table's last column id.
IcebergSchema overwrite_schema(const IcebergTableMetadata& table, const std::vector<ColumnPair>& input,
                               std::vector<std::string>& unmapped) {
  const IcebergSchema& current = *table.current_schema();
  IcebergSchema out;
  int next_schema_id = 0;
  for (const IcebergSchema& s : table.schemas) next_schema_id = std::max(next_schema_id, s.id + 1);
  out.id = next_schema_id;
  int next_id = table.last_column_id;
  for (const auto& [name, type] : input) {
    auto iceberg = iceberg_type_for_duckdb(type);
    if (!iceberg) {
      unmapped.push_back(fmt::format("{} ({})", name, type));
      continue;
    }
    IcebergField field;
    field.name = name;
    field.type = Json(*iceberg);
    for (const IcebergField& f : current.fields)
      if (f.name == name && f.type->is_string() && f.type->get<std::string>() == *iceberg) field.id = f.id;
    if (field.id == 0) field.id = ++next_id;
    out.fields.push_back(std::move(field));
  }
  return out;
}

bool same_columns(const IcebergSchema& a, const IcebergSchema& b) {
  if (a.fields.size() != b.fields.size()) return false;
  for (std::size_t i = 0; i < a.fields.size(); ++i)
    if (a.fields[i].id != b.fields[i].id || a.fields[i].name != b.fields[i].name) return false;
  return true;
}

// FIELD_IDS of DuckDB's Parquet writer: each column's name and field id.
std::string field_ids_option(const IcebergSchema& schema) {
  std::vector<ParquetFieldId> columns;
  for (const IcebergField& f : schema.fields) columns.push_back(ParquetFieldId{f.name, f.id, {}});
  return "FIELD_IDS " + parquet_field_ids(columns);
}

std::string location_join(const std::string& base, const std::string& name) {
  std::string b = base;
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b + "/" + name;
}

}  // namespace

void IcebergWrittenFiles::remove() {
  std::error_code ec;
  for (auto it = files.rbegin(); it != files.rend(); ++it) fs::remove(*it, ec);
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) fs::remove(*it, ec);  // only when empty
  files.clear();
  folders.clear();
}

std::optional<std::string> iceberg_type_for_duckdb(std::string_view duckdb_type) {
  static const std::map<std::string, std::string, std::less<>> kPlain = {
      {"BOOLEAN", "boolean"},   {"TINYINT", "int"},       {"SMALLINT", "int"},     {"INTEGER", "int"},
      {"UTINYINT", "int"},      {"USMALLINT", "int"},     {"BIGINT", "long"},      {"UINTEGER", "long"},
      {"FLOAT", "float"},       {"DOUBLE", "double"},     {"DATE", "date"},        {"TIME", "time"},
      {"TIMESTAMP", "timestamp"}, {"TIMESTAMP_S", "timestamp"}, {"TIMESTAMP_MS", "timestamp"},
      {"TIMESTAMP WITH TIME ZONE", "timestamptz"}, {"VARCHAR", "string"}, {"BLOB", "binary"},
      {"UUID", "uuid"},
  };
  const std::string t = duckdb_type_key(duckdb_type);
  if (auto it = kPlain.find(t); it != kPlain.end()) return it->second;
  if (t.starts_with("ENUM(")) return std::string("string");
  if (auto decimal = duckdb_decimal_type(t, 38); decimal && decimal->precision != 0)
    return fmt::format("decimal({},{})", decimal->precision, decimal->scale);
  return std::nullopt;
}

Result<IcebergTableMetadata> new_iceberg_table(const std::vector<ColumnPair>& columns, const std::string& location) {
  IcebergTableMetadata table;
  table.format_version = 2;
  TRY_ASSIGN(table.table_uuid, new_uuid_v4());
  table.location = location;
  IcebergSchema schema;
  std::vector<std::string> unmapped;
  int id = 0;
  for (const auto& [name, type] : columns) {
    auto iceberg = iceberg_type_for_duckdb(type);
    if (!iceberg) {
      unmapped.push_back(fmt::format("{} ({})", name, type));
      continue;
    }
    IcebergField field;
    field.id = ++id;
    field.name = name;
    field.type = Json(*iceberg);
    schema.fields.push_back(std::move(field));
  }
  if (!unmapped.empty())
    return config_error(fmt::format(
        "Iceberg has no column type for {} - cast it upstream (to VARCHAR, for example) before this node",
        fmt::join(unmapped, ", ")));
  table.last_column_id = id;
  table.schemas.push_back(std::move(schema));
  table.specs.push_back(IcebergPartitionSpec{});
  table.last_partition_id = 999;
  table.properties = Json::object();
  table.last_updated_ms = static_cast<std::int64_t>(unix_time_ms());
  Json raw = Json::object();
  raw["format-version"] = 2;
  raw["table-uuid"] = table.table_uuid;
  raw["location"] = location;
  raw["last-sequence-number"] = 0;
  raw["last-updated-ms"] = table.last_updated_ms;
  raw["last-column-id"] = table.last_column_id;
  raw["current-schema-id"] = 0;
  raw["schemas"] = Json::array({iceberg_schema_json(table.schemas.front())});
  raw["default-spec-id"] = 0;
  raw["partition-specs"] = Json::array({Json{{"spec-id", 0}, {"fields", Json::array()}}});
  raw["last-partition-id"] = 999;
  raw["default-sort-order-id"] = 0;
  raw["sort-orders"] = Json::array({Json{{"order-id", 0}, {"fields", Json::array()}}});
  raw["properties"] = Json::object();
  raw["refs"] = Json::object();
  raw["snapshots"] = Json::array();
  raw["snapshot-log"] = Json::array();
  raw["metadata-log"] = Json::array();
  table.raw = std::move(raw);
  return table;
}

Result<IcebergStagedSnapshot> write_iceberg_snapshot(const NativeCall& call, const std::string& relation,
                                                     const IcebergTableMetadata& table, const fs::path& table_dir,
                                                     bool overwrite, const IcebergLocalFile& local,
                                                     IcebergWrittenFiles& written) {
  if (table.format_version != 2)
    return config_error(fmt::format("the table is of format version {}; this sink writes tables of format version 2",
                                    table.format_version));
  const IcebergPartitionSpec* spec = table.spec(table.default_spec_id);
  if (spec == nullptr || !spec->fields.empty()) {
    std::vector<std::string> names;
    if (spec != nullptr)
      for (const IcebergPartitionField& f : spec->fields) names.push_back(f.name);
    return config_error(fmt::format("the table is partitioned by {}; this sink writes unpartitioned tables only",
                                    fmt::join(names, ", ")));
  }
  TRY_ASSIGN(std::vector<ColumnPair> input,
             describe_columns_sql(call.ctx, call.database,
                                  fmt::format("DESCRIBE SELECT * FROM {};", quote_ident(relation))));
  std::map<std::string, std::string> input_types;
  for (const auto& [name, type] : input) input_types[name] = type;

  IcebergStagedSnapshot staged;
  IcebergSchema schema = *table.current_schema();
  if (overwrite) {
    std::vector<std::string> unmapped;
    IcebergSchema wanted = overwrite_schema(table, input, unmapped);
    if (!unmapped.empty())
      return config_error(fmt::format(
          "Iceberg has no column type for {} - cast it upstream (to VARCHAR, for example) before this node",
          fmt::join(unmapped, ", ")));
    if (!same_columns(wanted, schema)) {
      staged.schema = wanted;
      schema = std::move(wanted);
    }
  }

  // Names compare exactly, as Iceberg's do.
  std::set<std::string> table_names;
  for (const IcebergField& f : schema.fields) table_names.insert(f.name);
  std::vector<std::string> lacking_in_table, lacking_in_input;
  for (const auto& [name, type] : input)
    if (!table_names.contains(name)) lacking_in_table.push_back(name);
  for (const IcebergField& f : schema.fields)
    if (!input_types.contains(f.name)) lacking_in_input.push_back(f.name);
  if (!lacking_in_table.empty() || !lacking_in_input.empty()) {
    std::vector<std::string> reasons;
    if (!lacking_in_table.empty()) reasons.push_back(fmt::format("the table has no column {}", fmt::join(lacking_in_table, ", ")));
    if (!lacking_in_input.empty()) reasons.push_back(fmt::format("the input has no column {}", fmt::join(lacking_in_input, ", ")));
    return config_error(fmt::format("the input does not match the table: {}. Rename, drop or add columns upstream so "
                                    "they match",
                                    fmt::join(reasons, "; ")));
  }
  for (const IcebergField& f : schema.fields)
    if (!iceberg_duckdb_type(f.type.get()) || !f.type->is_string())
      return config_error(fmt::format("the table's column {} has type {}, which this sink cannot write", f.name,
                                      json_to_compact(f.type.get())));
  TRY(check_values(call, relation, schema, input_types));

  // The data file, in the schema's column order, each value in the table's type.
  std::vector<std::string> items;
  for (const IcebergField& f : schema.fields) {
    const std::string target = *iceberg_duckdb_type(f.type.get());
    const std::string c = quote_ident(f.name);
    items.push_back(duckdb_type_key(input_types.at(f.name)) == target ? c : fmt::format("CAST({} AS {}) AS {}", c, target, c));
  }
  TRY_ASSIGN(const std::string uuid, new_uuid_v4());
  TRY_ASSIGN(const std::int64_t snapshot_id, new_snapshot_id());
  const std::int64_t sequence = table.last_sequence_number + 1;
  if (!make_folder(table_dir / "data", written) || !make_folder(table_dir / "metadata", written))
    return config_error(fmt::format("create the folders of the table at {}", table_dir.string()));

  const std::string data_name = owned_file_name(fmt::format("00000-0-{}", uuid), ".parquet");
  const std::string metadata_location = location_join(table.location, "metadata");
  const std::string data_location = location_join(location_join(table.location, "data"), data_name);
  // Each new file's place is judged as every file the metadata names: a "data" or "metadata"
  // folder that is a link out of the table's folder takes no write with it.
  const TableFence fence{call.stage.node_id, "the Iceberg table", table_dir.string(), "the table's folder"};
  TRY_ASSIGN(const fs::path data_file, confine_table_path(fence, "the new data file", (table_dir / "data" / data_name).string()));
  written.files.push_back(data_file);
  const std::string file_literal = quote_sql_literal(data_file.string());
  TRY_ASSIGN(std::vector<JsonValue> copied,
             duckdb_query_json_rows(call.ctx, call.database,
                                    native_session_preamble(call) +
                                        fmt::format("COPY (SELECT {} FROM {}) TO {} (FORMAT parquet, COMPRESSION zstd, {});\n"
                                                    "{};",
                                                    fmt::join(items, ", "), quote_ident(relation), file_literal,
                                                    field_ids_option(schema),
                                                    iceberg_column_stats_sql(schema, fmt::format("read_parquet({})", file_literal)))));
  std::uint64_t rows = 0;
  if (!copied.empty())
    if (auto n = copied.front()->find("n"); n != copied.front()->end() && n->is_number_unsigned()) rows = n->get<std::uint64_t>();
  staged.rows = rows;
  std::error_code ec;
  const std::uint64_t data_size = fs::file_size(data_file, ec);
  if (ec) return config_error(fmt::format("write {}: {}", data_file.string(), ec.message()));
  if (call.ctx.cancelled()) return std::unexpected(EngineError::cancelled());

  std::vector<Json> list_rows;
  const IcebergSnapshot* parent = table.current_snapshot();
  if (!overwrite && parent != nullptr) {
    if (parent->manifest_list.empty())
      return config_error("the table's current snapshot lists its manifests the way of format version 1; this sink "
                          "appends to snapshots with a manifest list");
    TRY_ASSIGN(const fs::path list, local(parent->manifest_list));
    TRY_ASSIGN(std::vector<IcebergManifestFile> manifests, read_iceberg_manifest_list(call.ctx, list, parent->manifest_list));
    for (IcebergManifestFile& m : manifests) list_rows.push_back(std::move(m.row.get()));
  }

  if (rows > 0) {
    Json data = Json::object();
    data["content"] = 0;
    data["file_path"] = data_location;
    data["file_format"] = "PARQUET";
    data["partition"] = Json::object();
    data["record_count"] = rows;
    data["file_size_in_bytes"] = data_size;
    // The file's column statistics, from the written file itself, so that other engines prune by them.
    if (!copied.empty()) iceberg_column_stats(schema, copied.front().get(), data);
    IcebergManifestEntry entry;
    entry.status = 1;
    entry.snapshot_id = snapshot_id;
    entry.data_file = std::move(data);
    const std::string manifest_name = owned_file_name(fmt::format("{}-m0", uuid), ".avro");
    TRY_ASSIGN(const fs::path manifest_file,
               confine_table_path(fence, "the new manifest", (table_dir / "metadata" / manifest_name).string()));
    written.files.push_back(manifest_file);
    TRY_ASSIGN(const std::uint64_t manifest_size, write_iceberg_manifest(manifest_file, schema, *spec, 0, {entry}));
    Json m = Json::object();
    m["manifest_path"] = location_join(metadata_location, manifest_name);
    m["manifest_length"] = manifest_size;
    m["partition_spec_id"] = spec->id;
    m["content"] = 0;
    m["sequence_number"] = sequence;
    m["min_sequence_number"] = sequence;
    m["added_snapshot_id"] = snapshot_id;
    m["added_files_count"] = 1;
    m["existing_files_count"] = 0;
    m["deleted_files_count"] = 0;
    m["added_rows_count"] = rows;
    m["existing_rows_count"] = 0;
    m["deleted_rows_count"] = 0;
    m["partitions"] = Json::array();
    // The new manifest leads the list, as writers list the newest first.
    list_rows.insert(list_rows.begin(), std::move(m));
  } else {
    // Nothing to add: the empty data file is not listed.
    std::error_code rm;
    fs::remove(data_file, rm);
    written.files.pop_back();
  }

  const std::string list_name = owned_file_name(fmt::format("snap-{}-1-{}", snapshot_id, uuid), ".avro");
  TRY_ASSIGN(const fs::path list_file,
             confine_table_path(fence, "the new manifest list", (table_dir / "metadata" / list_name).string()));
  written.files.push_back(list_file);
  std::vector<std::pair<std::string, std::string>> list_metadata = {
      {"snapshot-id", std::to_string(snapshot_id)},
      {"sequence-number", std::to_string(sequence)},
      {"format-version", "2"},
  };
  if (parent != nullptr) list_metadata.emplace_back("parent-snapshot-id", std::to_string(parent->id));
  TRY(write_iceberg_manifest_list(list_file, list_rows, list_metadata));

  Json summary = Json::object();
  summary["operation"] = overwrite ? (parent != nullptr ? "overwrite" : "append") : "append";
  summary["added-data-files"] = rows > 0 ? "1" : "0";
  summary["added-records"] = std::to_string(rows);
  summary["added-files-size"] = std::to_string(rows > 0 ? data_size : 0);
  if (overwrite) {
    if (auto n = summary_number(parent, "total-data-files")) summary["deleted-data-files"] = std::to_string(*n);
    if (auto n = summary_number(parent, "total-records")) summary["deleted-records"] = std::to_string(*n);
    summary["total-data-files"] = rows > 0 ? "1" : "0";
    summary["total-records"] = std::to_string(rows);
    summary["total-files-size"] = std::to_string(rows > 0 ? data_size : 0);
    summary["total-delete-files"] = "0";
  } else if (parent == nullptr) {
    summary["total-data-files"] = rows > 0 ? "1" : "0";
    summary["total-records"] = std::to_string(rows);
    summary["total-files-size"] = std::to_string(rows > 0 ? data_size : 0);
    summary["total-delete-files"] = "0";
  } else {
    auto files = summary_number(parent, "total-data-files");
    auto records = summary_number(parent, "total-records");
    auto size = summary_number(parent, "total-files-size");
    if (files) summary["total-data-files"] = std::to_string(*files + (rows > 0 ? 1 : 0));
    if (records) summary["total-records"] = std::to_string(*records + rows);
    if (size) summary["total-files-size"] = std::to_string(*size + (rows > 0 ? data_size : 0));
    if (auto deletes = summary_number(parent, "total-delete-files")) summary["total-delete-files"] = std::to_string(*deletes);
  }

  Json snapshot = Json::object();
  snapshot["snapshot-id"] = snapshot_id;
  if (parent != nullptr) snapshot["parent-snapshot-id"] = parent->id;
  snapshot["sequence-number"] = sequence;
  snapshot["timestamp-ms"] = static_cast<std::int64_t>(unix_time_ms());
  snapshot["manifest-list"] = location_join(metadata_location, list_name);
  snapshot["summary"] = std::move(summary);
  snapshot["schema-id"] = schema.id;
  staged.snapshot = std::move(snapshot);
  return staged;
}

Json iceberg_metadata_with_snapshot(const IcebergTableMetadata& table, const IcebergStagedSnapshot& staged,
                                    const std::optional<std::string>& previous) {
  Json doc = table.raw.get();
  const Json& snapshot = staged.snapshot.get();
  const std::int64_t now = snapshot.value("timestamp-ms", static_cast<std::int64_t>(unix_time_ms()));
  const std::int64_t id = snapshot["snapshot-id"].get<std::int64_t>();
  doc["format-version"] = 2;
  if (staged.schema) {
    if (!doc.contains("schemas") || !doc["schemas"].is_array()) doc["schemas"] = Json::array();
    doc["schemas"].push_back(iceberg_schema_json(*staged.schema));
    doc["current-schema-id"] = staged.schema->id;
    int last = table.last_column_id;
    for (const IcebergField& f : staged.schema->fields) last = std::max(last, f.id);
    doc["last-column-id"] = last;
  }
  doc["last-sequence-number"] = snapshot["sequence-number"];
  doc["last-updated-ms"] = now;
  if (!doc.contains("snapshots") || !doc["snapshots"].is_array()) doc["snapshots"] = Json::array();
  doc["snapshots"].push_back(snapshot);
  doc["current-snapshot-id"] = id;
  if (!doc.contains("refs") || !doc["refs"].is_object()) doc["refs"] = Json::object();
  doc["refs"]["main"] = Json{{"snapshot-id", id}, {"type", "branch"}};
  if (!doc.contains("snapshot-log") || !doc["snapshot-log"].is_array()) doc["snapshot-log"] = Json::array();
  doc["snapshot-log"].push_back(Json{{"timestamp-ms", now}, {"snapshot-id", id}});
  if (previous) {
    if (!doc.contains("metadata-log") || !doc["metadata-log"].is_array()) doc["metadata-log"] = Json::array();
    doc["metadata-log"].push_back(Json{{"timestamp-ms", table.last_updated_ms}, {"metadata-file", *previous}});
  }
  return doc;
}

}  // namespace sorbel
