/*
 * Plans the read of one Iceberg snapshot and writes it as a single DuckDB SELECT.
 * plan_iceberg_scan goes through the manifests and sorts the files into data, position deletes and
 * equality deletes; iceberg_scan_select turns that plan and the table metadata into SQL. The SQL
 * reads the Parquet files by field id, joins each row with a VALUES list of facts about its file,
 * and drops deleted rows with NOT EXISTS conditions. Features the reader does not support are
 * refused with a config error rather than skipped.
 */
#include "engine/connectors/files/iceberg/scan.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "engine/base/sql/text.h"
#include "engine/base/text.h"

namespace sorbel {

namespace {

// Names of the columns the SELECT adds; a table column is read under its field id
// (kColumnPrefix followed by the id), so none of them meets a column of the table.
constexpr std::string_view kFile = "__sorbel_file";
// The location is the path as the table's metadata writes it, while kFile holds the local path
// that read_parquet reports. Position deletes name the location, so both are carried.
constexpr std::string_view kLocation = "__sorbel_loc";
constexpr std::string_view kSequence = "__sorbel_seq";
constexpr std::string_view kSpec = "__sorbel_spec";
constexpr std::string_view kPartition = "__sorbel_part";
constexpr std::string_view kGlobal = "__sorbel_global";
constexpr std::string_view kColumnPrefix = "__sorbel_c";
// The field ids the Iceberg format reserves in position delete files for the data file's path and
// the row's position in it.
constexpr int kDeleteFilePathId = 2147483546;
constexpr int kDeletePosId = 2147483545;

std::unexpected<EngineError> refuse(std::string_view text) { return config_error(std::string(text)); }

std::string column_of(int id) { return fmt::format("{}{}", kColumnPrefix, id); }

// The type of field `id` in the newest schema that holds it as a top-level column.
const IcebergField* top_level_field(const IcebergTableMetadata& table, int id) {
  // The current schema goes first so that its name and type win over older ones. The others are
  // searched from the back of the list, and null means no schema has the id at its top level.
  if (const IcebergSchema* current = table.current_schema())
    for (const IcebergField& f : current->fields)
      if (f.id == id) return &f;
  for (auto it = table.schemas.rbegin(); it != table.schemas.rend(); ++it)
    for (const IcebergField& f : it->fields)
      if (f.id == id) return &f;
  return nullptr;
}

// Nested fields are read by name (DuckDB matches a struct's fields by name), so a nested field
// that two schemas name differently, or a name two schemas give different fields, would read
// wrongly: refused.
void collect_nested(const Json& type, const std::string& path, std::map<int, std::string>& names,
                    std::map<std::string, int>& ids, std::optional<std::string>& conflict) {
  // Once a conflict is noted, deeper levels are not entered, since one is enough to refuse the
  // table.
  if (!type.is_object() || conflict) return;
  const std::string kind = type.value("type", "");
  // Both directions are checked. An id seen under a second name is a rename: field 5 as addr.city
  // and later addr.town gives "addr.town (once addr.city)". A name seen with a second id is a
  // field that was dropped and added anew. emplace keeps the first sighting.
  auto note = [&](int id, const std::string& name) {
    if (auto it = names.find(id); it != names.end() && it->second != name) conflict = fmt::format("{} (once {})", name, it->second);
    if (auto it = ids.find(name); it != ids.end() && it->second != id) conflict = name;
    names.emplace(id, name);
    ids.emplace(name, id);
  };
  if (kind == "struct") {
    for (const Json& f : type.value("fields", Json::array())) {
      // A field without an integer id cannot be compared, so it is passed over together with what
      // lies below it.
      if (!f.is_object() || !f.contains("id") || !f["id"].is_number_integer()) continue;
      const std::string name = path + "." + f.value("name", "");
      note(f["id"].get<int>(), name);
      if (f.contains("type")) collect_nested(f["type"], name, names, ids, conflict);
    }
  } else if (kind == "list") {
    // The element has a fixed place and no name of its own to change, so it is not noted; its path
    // segment keeps struct fields inside it apart from others.
    if (type.contains("element")) collect_nested(type["element"], path + ".element", names, ids, conflict);
  } else if (kind == "map") {
    if (type.contains("key")) collect_nested(type["key"], path + ".key", names, ids, conflict);
    if (type.contains("value")) collect_nested(type["value"], path + ".value", names, ids, conflict);
  }
}

Result<void> check_nested_names(const IcebergTableMetadata& table) {
  std::map<int, std::string> names;
  std::map<std::string, int> ids;
  std::optional<std::string> conflict;
  // The maps are shared by all schemas, which is what makes the comparison span the table's
  // history. Top-level columns are not noted themselves, because they are read by id.
  for (const IcebergSchema& schema : table.schemas)
    for (const IcebergField& f : schema.fields) collect_nested(f.type.get(), f.name, names, ids, conflict);
  if (conflict)
    return refuse(fmt::format("the nested field {} was renamed or replaced in the table's history; this reader matches "
                              "fields inside nested columns by name",
                              *conflict));
  return {};
}

std::optional<int> hex_value(char c) { return hex_digit_value(c); }

// The decimal text of a two's-complement big-endian integer in hex, with `scale` digits after the
// point.
std::optional<std::string> decimal_text(const std::string& hex, int scale) {
  // Whole bytes need an even number of digits, and 32 digits are the 16 bytes that fill the
  // 128-bit accumulator.
  if (hex.empty() || hex.size() % 2 != 0 || hex.size() > 32) return std::nullopt;
  unsigned __int128 raw = 0;
  for (char c : hex) {
    auto v = hex_value(c);
    if (!v) return std::nullopt;
    raw = (raw << 4) | static_cast<unsigned>(*v);
  }
  // The sign is the top bit of the width given, not of the accumulator. With "ff85" and scale 2,
  // raw is 65413 and bit 15 is set; complement plus one, cut to 16 bits, is 123, so the result is
  // "-1.23".
  const std::size_t bits = hex.size() * 4;
  bool negative = (raw >> (bits - 1)) & 1;
  if (negative) {
    // The full width is a case of its own because shifting a 128-bit value by 128 is undefined.
    // The mask removes the ones that the complement sets above the value's width.
    unsigned __int128 mask = bits == 128 ? ~static_cast<unsigned __int128>(0) : ((static_cast<unsigned __int128>(1) << bits) - 1);
    raw = (~raw + 1) & mask;
  }
  std::string digits;
  // The loop runs at least once so that zero gives the digit "0". Digits come out lowest first.
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(raw % 10)));
    raw /= 10;
  } while (raw != 0);
  while (digits.size() <= static_cast<std::size_t>(scale)) digits.push_back('0');
  // The zeros padded above become leading ones here, so a digit always stands before the point:
  // "05" with scale 2 goes from "5" to "500", then "005" and "0.05".
  std::reverse(digits.begin(), digits.end());
  if (scale > 0) digits.insert(digits.size() - static_cast<std::size_t>(scale), ".");
  return negative ? "-" + digits : digits;
}

// A partition value as the manifest's Avro gives it (bytes as hex), as a typed SQL expression.
std::expected<std::string, std::string> partition_value_sql(const Json& type, const std::string& duck_type,
                                                            const Json& value) {
  // Handled before any type test, as every type can be null. The cast gives the VALUES column its
  // type even when every file's value is null.
  if (value.is_null()) return fmt::format("CAST(NULL AS {})", duck_type);
  const std::string name = type.is_string() ? type.get<std::string>() : std::string();
  auto number = [&]() -> std::expected<std::int64_t, std::string> {
    if (!value.is_number_integer()) return std::unexpected(fmt::format("a {} partition value that is no integer", name));
    return value.get<std::int64_t>();
  };
  if (name == "int" || name == "long") {
    auto n = number();
    if (!n) return std::unexpected(n.error());
    return fmt::format("CAST({} AS {})", *n, duck_type);
  }
  if (name == "date") {
    auto n = number();
    if (!n) return std::unexpected(n.error());
    // Iceberg counts dates in days from 1970-01-01, so 19723 becomes 2024-01-01. Negative counts
    // give earlier days.
    return fmt::format("CAST(DATE '1970-01-01' + {} AS DATE)", *n);
  }
  if (name == "time") {
    auto n = number();
    if (!n) return std::unexpected(n.error());
    // The value is microseconds since midnight: 3600000000 is 01:00:00.
    return fmt::format("CAST(TIME '00:00:00' + to_microseconds({}) AS TIME)", *n);
  }
  if (name == "timestamp") {
    auto n = number();
    if (!n) return std::unexpected(n.error());
    return fmt::format("make_timestamp(CAST({} AS BIGINT))", *n);
  }
  if (name == "timestamp_ns") {
    auto n = number();
    if (!n) return std::unexpected(n.error());
    return fmt::format("make_timestamp_ns(CAST({} AS BIGINT))", *n);
  }
  if (name == "timestamptz") {
    auto n = number();
    if (!n) return std::unexpected(n.error());
    // make_timestamp gives a timestamp without a zone; timezone then reads it as UTC. Without that
    // step a cast would take it as the session's local time.
    return fmt::format("timezone('UTC', make_timestamp(CAST({} AS BIGINT)))", *n);
  }
  if (name == "boolean") {
    if (!value.is_boolean()) return std::unexpected(std::string("a boolean partition value that is no boolean"));
    return std::string(value.get<bool>() ? "true" : "false");
  }
  if (name == "float" || name == "double") {
    if (!value.is_number()) return std::unexpected(fmt::format("a {} partition value that is no number", name));
    // The number is passed as quoted text so that the cast parses it straight into the column's
    // type, instead of through the type DuckDB gives a bare decimal literal.
    return fmt::format("CAST('{}' AS {})", format_double_shortest(value.get<double>()), duck_type);
  }
  // The types handled from here on arrive as text, so the check is made once for all of them.
  if (!value.is_string()) return std::unexpected(fmt::format("a {} partition value that is no text", name));
  const std::string text = value.get<std::string>();
  if (name == "string" || name == "uuid") return fmt::format("CAST({} AS {})", quote_sql_literal(text), duck_type);
  // Bytes arrive as hex digits, which from_hex turns back into a BLOB.
  if (name == "binary" || name.starts_with("fixed[")) return fmt::format("from_hex({})", quote_sql_literal(text));
  if (name.starts_with("decimal(")) {
    const std::size_t comma = name.find(',');
    // For "decimal(9, 2)" atoi starts after the comma, skips the blank and stops at the bracket,
    // giving 2.
    const int scale = comma == std::string::npos ? 0 : std::atoi(name.c_str() + comma + 1);
    auto digits = decimal_text(text, scale);
    if (!digits) return std::unexpected(std::string("a decimal partition value that is not two's-complement bytes"));
    return fmt::format("CAST('{}' AS {})", *digits, duck_type);
  }
  return std::unexpected(fmt::format("a partition value of type {}", name));
}

// One identity partition column: the value every row of a file holds, from its manifest entry.
struct IdentityColumn {
  int source_id = 0;
  std::string duck_type;
  // Points into the table metadata, which has to outlive this struct.
  const IcebergField* field = nullptr;
  // Per spec id, the partition field's name in the manifest's partition tuple.
  std::map<int, std::string> name_by_spec;
};

// Both read_parquet and the facts list quote the same f.local text; the join between them depends
// on the two being equal.
std::string literal_list(const std::vector<IcebergScanFile>& files) {
  std::vector<std::string> items;
  items.reserve(files.size());
  for (const IcebergScanFile& f : files) items.push_back(quote_sql_literal(f.local));
  return fmt::format("[{}]", fmt::join(items, ", "));
}

// read_parquet of `files` with the columns of `columns` (field id, name in the result, DuckDB
// type, default text or none), each file's local path in kFile.
std::string read_by_id(const std::vector<IcebergScanFile>& files,
                       const std::vector<std::tuple<int, std::string, std::string, std::optional<std::string>>>& columns,
                       bool row_numbers) {
  std::vector<std::string> entries;
  // Column 3 of type BIGINT without a default gives 3: {name: '__sorbel_c3', type: 'BIGINT',
  // default_value: CAST(NULL AS VARCHAR)}. The typed null keeps the entries of the map alike
  // whether or not a column has a default.
  for (const auto& [id, name, type, def] : columns)
    entries.push_back(fmt::format("{}: {{name: {}, type: {}, default_value: {}}}", id, quote_sql_literal(name),
                                  quote_sql_literal(type), def ? quote_sql_literal(*def) : "CAST(NULL AS VARCHAR)"));
  // Columns are matched by the field id stored in the Parquet file, so a renamed column is still
  // found; one that a file lacks takes its default or NULL. file_row_number is requested when
  // position deletes need it.
  return fmt::format("read_parquet({}, filename = '{}'{}, schema = map {{{}}})", literal_list(files), kFile,
                     row_numbers ? ", file_row_number = true" : "", fmt::join(entries, ", "));
}

// The per-file facts the delete rules compare: local path, location, data sequence number, spec
// and partition tuple (its JSON text), plus `extra` columns.
std::string file_facts(const std::vector<IcebergScanFile>& files, const std::vector<std::string>& extra_names,
                       const std::function<std::vector<std::string>(const IcebergScanFile&)>& extra_values) {
  std::vector<std::string> rows;
  rows.reserve(files.size());
  for (const IcebergScanFile& f : files) {
    // The order of these values has to match the order of the names below, since VALUES columns
    // are named by position.
    std::vector<std::string> values{quote_sql_literal(f.local), quote_sql_literal(f.entry.location),
                                    fmt::format("CAST({} AS BIGINT)", f.entry.data_sequence_number),
                                    fmt::format("CAST({} AS INTEGER)", f.entry.spec_id),
                                    quote_sql_literal(json_to_compact(f.entry.partition.get()))};
    // The callback has to return exactly one value per extra name for every file, or the rows of
    // the VALUES list differ in length.
    for (std::string& v : extra_values(f)) values.push_back(std::move(v));
    rows.push_back(fmt::format("({})", fmt::join(values, ", ")));
  }
  std::vector<std::string> names{std::string(kFile), std::string(kLocation), std::string(kSequence),
                                 std::string(kSpec), std::string(kPartition)};
  names.insert(names.end(), extra_names.begin(), extra_names.end());
  return fmt::format("(VALUES {}) AS f({})", fmt::join(rows, ", "), fmt::join(names, ", "));
}

bool spec_unpartitioned(const IcebergTableMetadata& table, int spec_id) {
  // A spec id the table does not list is treated like a spec without fields.
  const IcebergPartitionSpec* spec = table.spec(spec_id);
  return spec == nullptr || spec->fields.empty();
}

}  // namespace


Result<IcebergScanPlan> plan_iceberg_scan(const EngineContext& ctx, const IcebergTableMetadata& table,
                                          const IcebergSnapshot& snapshot, const IcebergLocalFile& local) {
  std::vector<IcebergManifestFile> manifests;
  // A snapshot names either one manifest list, which describes its manifests, or the manifest
  // paths themselves. In the second case no list gives the spec id, so -1 stands for unknown.
  if (!snapshot.manifest_list.empty()) {
    TRY_ASSIGN(const std::filesystem::path list, local(snapshot.manifest_list));
    TRY_ASSIGN(manifests, read_iceberg_manifest_list(ctx, list, snapshot.manifest_list));
  } else {
    for (const std::string& path : snapshot.manifests) {
      IcebergManifestFile m;
      m.path = path;
      m.spec_id = -1;
      manifests.push_back(std::move(m));
    }
  }
  IcebergScanPlan plan;
  // Both this counter and the set of seen locations live outside the loop, so the limit and the
  // duplicate check cover the snapshot as a whole and not each manifest.
  std::size_t total = 0;
  std::set<std::string> seen;
  for (const IcebergManifestFile& manifest : manifests) {
    TRY_ASSIGN(const std::filesystem::path file, local(manifest.path));
    TRY(read_iceberg_manifest(ctx, file, manifest.path, manifest, [&](IcebergContentFile&& entry) -> Result<void> {
      if (++total > kMaxIcebergFiles)
        return refuse(fmt::format("the snapshot holds more than {} files; this reader reads at most that many", kMaxIcebergFiles));
      if (entry.has_key_metadata)
        return refuse(fmt::format("the file {} is encrypted, which this reader does not read", entry.location));
      // Tested before the general format check below, which would refuse a puffin file as well but
      // with a less telling message.
      if (entry.content == IcebergContent::PositionDeletes && entry.format == "puffin")
        return refuse(fmt::format("the table marks deleted rows in deletion vectors ({}), which this reader does not "
                                  "apply",
                                  entry.location));
      if (entry.format != "parquet")
        return refuse(fmt::format("the {} file {} is {}; this reader reads Parquet files only",
                                  entry.content == IcebergContent::Data ? "data" : "delete", entry.location,
                                  entry.format.empty() ? "of no named format" : entry.format));
      // A data file read twice would return its rows more than once. Delete files need no such
      // test, because a row matched by two deletes is still just removed.
      if (entry.content == IcebergContent::Data && !seen.insert(entry.location).second)
        return refuse(fmt::format("the data file {} is listed twice in the snapshot", entry.location));
      // Asked for after the refusals, so no local file is requested for an entry the reader turns
      // down.
      TRY_ASSIGN(const std::filesystem::path path, local(entry.location));
      IcebergScanFile f{path.string(), std::move(entry)};
      // The entry was moved into f above, so its kind is read from there.
      switch (f.entry.content) {
        case IcebergContent::Data: plan.data.push_back(std::move(f)); break;
        case IcebergContent::PositionDeletes: plan.position_deletes.push_back(std::move(f)); break;
        case IcebergContent::EqualityDeletes: plan.equality_deletes.push_back(std::move(f)); break;
      }
      return {};
    }));
  }
  return plan;
}

Result<std::string> iceberg_scan_select(const IcebergTableMetadata& table, const IcebergScanPlan& plan) {
  const IcebergSchema* schema = table.current_schema();
  // A SELECT without columns cannot be written, so this comes before anything is built.
  if (schema == nullptr || schema->fields.empty()) return refuse("the table's current schema has no columns");
  if (const Json& raw = table.raw.get(); raw.is_object() && raw.contains("encryption-keys") &&
                                         raw["encryption-keys"].is_array() && !raw["encryption-keys"].empty())
    return refuse("the table is encrypted, which this reader does not read");
  TRY(check_nested_names(table));
  // A table whose files may lack field ids (a table made from files another system wrote) maps
  // them by name; read by id, such a file's columns would land as NULL.
  if (const Json& properties = table.properties.get(); properties.is_object() && properties.contains("schema.name-mapping.default"))
    return refuse("the table maps columns of files without field ids by name (schema.name-mapping.default), which "
                  "this reader does not do");

  // The current columns, then the columns equality deletes compare that the schema dropped since.
  struct ReadColumn {
    int id;
    std::string duck_type;
    std::optional<std::string> default_text;
  };
  // Collects what read_parquet has to deliver, which can be more than the result shows. The
  // projection is built from the current schema alone, so columns added for deletes stay inside.
  std::vector<ReadColumn> columns;
  std::vector<std::string> projection;
  std::set<int> read_ids;
  // Maps a field id to its definition for every column that is read. The pointers lead into the
  // table metadata and are used within this call alone.
  std::map<int, const IcebergField*> by_id;
  for (const IcebergField& f : schema->fields) {
    auto type = iceberg_duckdb_type(f.type.get());
    // Each column's type is checked here once; the later places that dereference
    // iceberg_duckdb_type without a test rely on it.
    if (!type) return refuse(fmt::format("the column {} has {}, which this reader cannot read", f.name, type.error()));
    std::optional<std::string> def;
    // The initial default is the value for rows in files written before the column existed;
    // without one such rows read as NULL.
    if (!f.initial_default->is_null()) {
      auto text = iceberg_default_text(f.type.get(), f.initial_default.get());
      if (!text) return refuse(fmt::format("the column {} has {}, which this reader cannot read", f.name, text.error()));
      def = std::move(*text);
    }
    columns.push_back(ReadColumn{f.id, *type, def});
    read_ids.insert(f.id);
    by_id[f.id] = &f;
  }

  // A snapshot without data files still has columns: casts of NULL keep the names and types, and
  // the false condition returns no rows. read_parquet is not given an empty file list this way.
  if (plan.data.empty()) {
    for (const IcebergField& f : schema->fields)
      projection.push_back(fmt::format("CAST(NULL AS {}) AS {}", *iceberg_duckdb_type(f.type.get()), quote_ident(f.name)));
    return fmt::format("SELECT {} WHERE false", fmt::join(projection, ", "));
  }

  // Equality deletes, grouped by the field ids they compare.
  std::map<std::vector<int>, std::vector<IcebergScanFile>> equality_groups;
  for (const IcebergScanFile& f : plan.equality_deletes) {
    // With no ids to compare, the match condition would be empty and the delete could not be
    // expressed.
    if (f.entry.equality_ids.empty())
      return refuse(fmt::format("the equality delete file {} names no equality_ids", f.entry.location));
    for (int id : f.entry.equality_ids) {
      // The lookup covers older schemas too, because a delete keeps applying to old rows after its
      // column has been dropped.
      const IcebergField* field = top_level_field(table, id);
      if (field == nullptr)
        return refuse(fmt::format("the equality delete file {} compares field {}, which is no top-level column of the "
                                  "table; this reader compares top-level columns only",
                                  f.entry.location, id));
      // Iceberg writes a primitive type as a JSON string and a struct, list or map as an object.
      if (!field->type->is_string())
        return refuse(fmt::format("the equality delete file {} compares the nested column {}, which this reader does "
                                  "not compare",
                                  f.entry.location, field->name));
      // insert reports whether the id is new. A current column is already being read, while a
      // dropped one is type-checked and added once, however many delete files compare it.
      if (read_ids.insert(id).second) {
        auto type = iceberg_duckdb_type(field->type.get());
        if (!type) return refuse(fmt::format("the column {} has {}, which this reader cannot read", field->name, type.error()));
        columns.push_back(ReadColumn{id, *type, std::nullopt});
      }
      by_id[id] = field;
    }
    // Files that compare the same ids in the same order share one condition and one read. The
    // lists [1, 2] and [2, 1] form two groups, which costs a second condition but removes the same
    // rows.
    equality_groups[f.entry.equality_ids].push_back(f);
  }

  // Identity partition columns take their value from each file's partition tuple.
  std::map<int, IdentityColumn> identity;
  for (const IcebergPartitionSpec& spec : table.specs)
    for (const IcebergPartitionField& pf : spec.fields) {
      // Just the identity transform stores the column's own value; others, such as bucket or day,
      // store something derived from which it cannot be restored.
      if (pf.transform != "identity") continue;
      auto field = by_id.find(pf.source_id);
      // Skips partition sources that are not read, for example a dropped column that no equality
      // delete compares.
      if (field == by_id.end() || !read_ids.contains(pf.source_id)) continue;
      IdentityColumn& column = identity[pf.source_id];
      column.source_id = pf.source_id;
      column.field = field->second;
      column.duck_type = *iceberg_duckdb_type(field->second->type.get());
      // A column can be partitioned under several specs and have a different name in each, so the
      // name is kept per spec and looked up with the file's own spec id.
      column.name_by_spec[spec.id] = pf.name;
    }

  std::vector<std::tuple<int, std::string, std::string, std::optional<std::string>>> read_columns;
  for (const ReadColumn& c : columns) read_columns.emplace_back(c.id, column_of(c.id), c.duck_type, c.default_text);

  std::vector<std::string> extra_names;
  // Each identity column adds a pair to the facts: a flag that tells whether the file's tuple has
  // a value, and the value. The flag is needed because the value may itself be NULL.
  for (const auto& [id, column] : identity) {
    extra_names.push_back(fmt::format("__sorbel_has{}", id));
    extra_names.push_back(fmt::format("__sorbel_pv{}", id));
  }
  // The callback returns plain strings and has no way to report an error, so the first one is kept
  // here and examined once the facts are built.
  std::optional<EngineError> failure;
  const std::string facts = file_facts(plan.data, extra_names, [&](const IcebergScanFile& f) {
    std::vector<std::string> values;
    for (const auto& [id, column] : identity) {
      auto name = column.name_by_spec.find(f.entry.spec_id);
      const Json& tuple = f.entry.partition.get();
      // The file's spec does not partition by this column, or its tuple lacks the name. The pair
      // is still filled in, to keep all rows the same length, and the column is read from the
      // file.
      if (name == column.name_by_spec.end() || !tuple.contains(name->second)) {
        values.push_back("false");
        values.push_back(fmt::format("CAST(NULL AS {})", column.duck_type));
        continue;
      }
      auto value = partition_value_sql(column.field->type.get(), column.duck_type, tuple[name->second]);
      if (!value) {
        if (!failure)
          failure = EngineError::config(fmt::format("the data file {} has {}, which this reader cannot read",
                                                    f.entry.location, value.error()));
        // The placeholder pair keeps the row complete; the text is thrown away when the failure is
        // returned below.
        values.push_back("false");
        values.push_back(fmt::format("CAST(NULL AS {})", column.duck_type));
        continue;
      }
      values.push_back("true");
      values.push_back(*value);
    }
    return values;
  });
  // Has to come before the facts are used, since they hold placeholders where a value failed.
  if (failure) return std::unexpected(std::move(*failure));

  // Row numbers are produced when there are position deletes to compare them with, and the
  // condition below exists under the same test.
  const bool positions = !plan.position_deletes.empty();
  std::string sql = fmt::format("SELECT ");
  for (const IcebergField& f : schema->fields) {
    std::string value = fmt::format("r.{}", column_of(f.id));
    // The partition value wins over the file's content when the flag is set, because a file may
    // leave an identity partition column out. A tuple value of NULL then gives NULL and does not
    // fall back to the file.
    if (identity.contains(f.id))
      value = fmt::format("CASE WHEN r.__sorbel_has{0} THEN r.__sorbel_pv{0} ELSE {1} END", f.id, value);
    projection.push_back(fmt::format("{} AS {}", value, quote_ident(f.name)));
  }
  // The inner SELECT gives each row its file's facts; USING keeps a single kFile column. The alias
  // r then carries read columns, facts and row numbers for the conditions below.
  sql += fmt::format("{} FROM (SELECT * FROM {} AS d JOIN {} USING ({})) AS r", fmt::join(projection, ", "),
                     read_by_id(plan.data, read_columns, positions), facts, kFile);

  std::vector<std::string> conditions;
  if (positions) {
    // The delete files get facts of their own, because the rule compares sequence number, spec and
    // partition of both sides. A delete of sequence 5 reaches data files of sequence 5 and below,
    // but none of 6. The stored path is compared with the data file's location, not its local
    // path.
    const std::string deletes = fmt::format(
        "(SELECT * FROM {} AS d JOIN {} USING ({}))",
        read_by_id(plan.position_deletes,
                   {{kDeleteFilePathId, "__sorbel_path", "VARCHAR", std::nullopt},
                    {kDeletePosId, "__sorbel_pos", "BIGINT", std::nullopt}},
                   false),
        file_facts(plan.position_deletes, {}, [](const IcebergScanFile&) { return std::vector<std::string>{}; }), kFile);
    // A position delete applies to a data file of the same partition whose data sequence number
    // is not greater than its own: rows added in the same commit can be deleted.
    conditions.push_back(fmt::format(
        "NOT EXISTS (SELECT 1 FROM {0} AS p WHERE p.__sorbel_path = r.{1} AND p.__sorbel_pos = r.file_row_number AND "
        "p.{2} >= r.{2} AND p.{3} = r.{3} AND p.{4} = r.{4})",
        deletes, kLocation, kSequence, kSpec, kPartition));
  }
  // One condition per group, since each group compares its own set of columns.
  for (const auto& [ids, files] : equality_groups) {
    std::vector<std::tuple<int, std::string, std::string, std::optional<std::string>>> compared;
    std::vector<std::string> matches;
    for (int id : ids) {
      // Uses the same names on both sides, so that e and r can be matched column by column. The
      // types were checked when the ids were added to by_id.
      compared.emplace_back(id, column_of(id), *iceberg_duckdb_type(by_id.at(id)->type.get()), std::nullopt);
      // Plain equality with NULL is never true, so a delete of a NULL value would match nothing;
      // this comparison treats two NULLs as equal.
      matches.push_back(fmt::format("e.{0} IS NOT DISTINCT FROM r.{0}", column_of(id)));
    }
    // Each delete file also carries the kGlobal flag, which lets it skip the partition test. A
    // delete of sequence 5 reaches data files up to 4, so rows written again in the same commit
    // survive.
    const std::string deletes = fmt::format(
        "(SELECT * FROM {} AS d JOIN {} USING ({}))", read_by_id(files, compared, false),
        file_facts(files, {std::string(kGlobal)},
                   [&](const IcebergScanFile& f) {
                     return std::vector<std::string>{spec_unpartitioned(table, f.entry.spec_id) ? "true" : "false"};
                   }),
        kFile);
    // An equality delete applies to older data files (strictly lower data sequence number) of its
    // partition, or of every partition when its spec is unpartitioned.
    conditions.push_back(fmt::format(
        "NOT EXISTS (SELECT 1 FROM {0} AS e WHERE e.{1} > r.{1} AND (e.{2} OR (e.{3} = r.{3} AND e.{4} = r.{4})) AND {5})",
        deletes, kSequence, kGlobal, kSpec, kPartition, fmt::join(matches, " AND ")));
  }
  // A row is kept when none of the deletes matches it. Without deletes no WHERE is added.
  if (!conditions.empty()) sql += fmt::format(" WHERE {}", fmt::join(conditions, " AND "));
  return sql;
}

}  // namespace sorbel
