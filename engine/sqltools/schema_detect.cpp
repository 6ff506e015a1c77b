#include "engine/sqltools/schema_detect.h"

#include <stdlib.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>
#include <system_error>

#include "engine/builders/node_sql.h"
#include "engine/context/placeholders/context_vars.h"
#include "engine/context/workspace/workspace_confinement.h"
#include "engine/doc/doc_reader.h"
#include "engine/doc/node_props.h"
#include "engine/readers/extension_sql.h"
#include "engine/sqltools/sql_check.h"
#include "engine/base/sql/text.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/engine_context.h"
#include "engine/exec/loop/run_entry.h"
#include "engine/exec/duckdb/session_preamble.h"
#include "engine/plan/layers/extension_route.h"
#include "engine/plan/layers/workbook_compiler.h"
#include "engine/readers/setup_sql.h"
#include "engine/base/text.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kSampleRows = 8;
constexpr std::uint64_t kProbeRows = 100;
constexpr std::uint64_t kDatabaseSampleRows = 1000000;

std::atomic<std::uint64_t> g_inspect_counter{0};
std::atomic<std::uint64_t> g_mssql_counter{0};

// Trimmed, trailing semicolons removed, trimmed again.
std::string clean_query(std::string_view sql) {
  std::string_view s = trim_view(sql);
  while (!s.empty() && s.back() == ';') s.remove_suffix(1);
  return std::string(trim_view(s));
}

std::string bracket(std::string_view name) { return "[" + replaced_all(std::string(name), "]", "]]") + "]"; }

Result<std::vector<std::vector<JsonValue>>> result_sets(const EngineContext& ctx,
                                                        const std::optional<std::string>& database,
                                                        std::string_view sql) {
  TRY_ASSIGN(std::string output, run_duckdb_cli(ctx, database, sql, true));
  DuckdbJsonArrays parsed = parse_duckdb_json(output);
  if (parsed.error) return std::unexpected(duckdb_json_error(*parsed.error));
  return std::move(parsed.arrays);
}

// The rows of the last result set a script printed. Setup statements such as CREATE SECRET
// print a result of their own before the statement that matters.
Result<std::vector<JsonValue>> last_result_rows(const EngineContext& ctx, std::string_view sql) {
  TRY_ASSIGN(auto sets, result_sets(ctx, std::nullopt, sql));
  if (sets.empty()) return std::vector<JsonValue>{};
  return std::move(sets.back());
}

Result<SchemaProbe> describe_query(const EngineContext& ctx, const std::optional<std::string>& database,
                                   std::string_view sql, std::uint64_t limit) {
  std::string q = clean_query(sql);
  TRY_ASSIGN(auto sets, result_sets(ctx, database,
                                    fmt::format("DESCRIBE ({}); SELECT * FROM ({}) LIMIT {};", q, q, limit)));
  SchemaProbe probe;
  if (!sets.empty()) probe.columns = describe_rows_to_columns(sets[0]);
  if (sets.size() >= 2) probe.rows = std::move(sets[1]);
  return probe;
}

// ---- Private probe folder ----

// A folder only this process can enter, removed with everything in it when dropped. The probe
// writes a file whose name others could guess; inside this folder nobody else can plant or read
// it.
class ProbeFolder {
 public:
  static Result<ProbeFolder> create() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string pattern = (base / "sorbel_probe_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
      return query_error(fmt::format("autodetect: create a private temporary folder in {}: {}",
                                     base.string(), std::error_code(errno, std::generic_category()).message()));
    return ProbeFolder(fs::path(pattern));
  }
  ProbeFolder(ProbeFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  ProbeFolder(const ProbeFolder&) = delete;
  ProbeFolder& operator=(const ProbeFolder&) = delete;
  ProbeFolder& operator=(ProbeFolder&&) = delete;
  ~ProbeFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);  // a failed removal is not the caller's failure
  }
  const fs::path& path() const { return path_; }

 private:
  explicit ProbeFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

std::string probe_file_name(std::string_view stem, std::atomic<std::uint64_t>& counter) {
  return fmt::format("{}_{}_{}.parquet", stem, ::getpid(), counter.fetch_add(1));
}

struct ProbeMessages {
  std::string build_prefix;   // "autodetect: build probe pipeline: "
  std::string abort_message;  // the run's thread ended by a fault
  std::string src_node;       // the node whose error is reported first
  std::string fallback;       // no node had an error
};

// Runs the probe pipeline into `parquet`. A derived context shares only the DuckDB program
// and the cancel flag: a probe must not commit saved state (Kafka offsets, CDC positions) that
// the real pipeline still has to read, and records no previews.
Result<void> run_probe(const EngineContext& ctx, std::string_view prefix, std::string_view component_id,
                       const Json& props, const fs::path& parquet, const ProbeMessages& msg) {
  // A probe run is a run of the source's own code (drivers, helper programs, native readers of
  // any file), which no DuckDB setting holds to the workspace's files.
  if (ctx.confinement)
    return unsupported_error(fmt::format("autodetect: {} is read by running it, which {}", component_id,
                                         ctx.confinement->refusal));
  Json doc_json = probe_pipeline_json(prefix, component_id, props, parquet);
  auto doc = pipeline_doc_from_value(doc_json);
  if (!doc) return query_error(msg.build_prefix + doc.error());

  EngineContext probe_ctx = new_run_handle(ctx.duckdb_bin);
  if (ctx.cancel) probe_ctx.cancel = ctx.cancel;
  probe_ctx.no_state_commit = true;
  probe_ctx.capture_previews = false;
  // Nor may it acknowledge what a message source took off its queue: the messages go back.
  auto end_actions = std::make_shared<Locked<std::vector<RunEndAction>>>();
  probe_ctx.run_end_actions = end_actions;

  RunResult result;
  try {
    result = execute_run_loop(probe_ctx, *doc, std::nullopt, std::nullopt, [](RunLogEvent) {});
  } catch (...) {
    finish_run_end_actions(*end_actions, false);
    return query_error(msg.abort_message);
  }
  finish_run_end_actions(*end_actions, false);
  if (result.status == RunStatus::Ok) return {};
  if (result.status == RunStatus::Cancelled || (ctx.cancel && ctx.cancel->load())) return cancelled_error();
  if (auto it = result.nodes.find(msg.src_node); it != result.nodes.end() && it->second.error)
    return query_error(*it->second.error);
  for (const auto& [id, status] : result.nodes)
    if (status.error) return query_error(*status.error);
  // A run that failed before any stage (the probe did not compile, DuckDB is missing) carries
  // its reason on the run itself; the generic text would hide it.
  if (result.error && !result.error->empty()) return query_error(*result.error);
  return query_error(msg.fallback);
}

// The SELECT that reads a source DuckDB reads itself; none for kinds that need a probe run.
std::optional<Result<std::string>> read_statement(std::string_view kind, const Json& props) {
  std::string component;
  if (one_of(kind, {"csv", "tsv", "parquet", "sqlite", "duckdb", "excel", "avro", "inline",
                    "filelist", "iceberg", "delta", "spatial", "gdb", "huggingface", "fixedwidth",
                    "ducklake", "s3", "gcs", "azureblob", "http", "https", "minio", "r2", "b2",
                    "postgres", "cockroach", "mysql", "mariadb", "redshift", "pgvector",
                    "motherduck", "bigquery", "quack"}))
    component = fmt::format("src.{}", kind);
  else if (one_of(kind, {"json", "jsonl", "ndjson"}))
    component = "src.json";
  else if (kind == "ducklake_snapshots")
    return Result<std::string>(
        "SELECT snapshot_id, snapshot_time FROM ducklake_snapshots('sorbel_src') ORDER BY snapshot_id DESC");
  else
    return std::nullopt;

  // A lakehouse table the engine's own layer reads is probed by running its node, which the
  // layer compiles; a read DuckDB makes by itself would need the missing extension.
  if (one_of(component, {"src.iceberg", "src.delta"}) && node_extension_route(component, props).route == ExtensionRoute::Layer)
    return std::nullopt;
  auto sql = build_node_sql(component, props, NodeInputs{}, {}, false);
  // A workbook is read by our duckdb program's own reader where the excel extension is missing.
  if (sql && component == "src.excel" && node_extension_route(component, props).route == ExtensionRoute::Layer)
    return Result<std::string>(rename_sql_function(*sql, "read_xlsx", "sorbel_read_xlsx"));
  if (sql) return Result<std::string>(std::move(*sql));
  // The probe reads back its own Parquet file; that must work even in a build whose Parquet
  // source reader is not there.
  if (kind == "parquet")
    if (auto path = json_get_string(props, "path"))
      return Result<std::string>(fmt::format("SELECT * FROM read_parquet('{}')", escape_sql_literal(*path)));
  return Result<std::string>(query_error(sql.error()));
}

std::string read_setup(std::string_view kind, const Json& props) {
  // The cloud-storage secret and the DuckLake attachment come from the connection-setup
  // services; until they exist, their readers refuse before any setup is needed.
  std::string setup;
  if (kind == "azureblob") setup += extension_load_sql("azure", false);
  if (kind == "duckdb") {
    if (auto db = json_get_string(props, "database"))
      setup += fmt::format("ATTACH '{}' AS sorbel_src (READ_ONLY); ", escape_sql_literal(*db));
  } else if (kind == "excel" && node_extension_route("src.excel", props).route == ExtensionRoute::Layer) {
    // Read by our duckdb program's own reader: the extension's LOAD would fail.
  } else if (kind != "ducklake" && kind != "ducklake_snapshots") {
    // Database kinds take their ATTACH from the same setup builder.
    setup += build_setup_sql(fmt::format("src.{}", kind), props);
  }
  return setup;
}

Result<std::vector<Column>> describe_read_columns(const EngineContext& ctx, std::string_view kind, const Json& props,
                                                  const std::string& read) {
  TRY_ASSIGN(auto described, last_result_rows(ctx, fmt::format("{}DESCRIBE {};", read_setup(kind, props), read)));
  return describe_rows_to_columns(described);
}

Result<SchemaProbe> describe_read(const EngineContext& ctx, std::string_view kind, const Json& props,
                                  const std::string& read) {
  const std::string setup = read_setup(kind, props);
  SchemaProbe probe;
  TRY_ASSIGN(probe.columns, describe_read_columns(ctx, kind, props, read));
  if (auto rows = last_result_rows(ctx, fmt::format("{}{} LIMIT {};", setup, read, kSampleRows)))
    probe.rows = std::move(*rows);
  return probe;
}

Result<std::vector<JsonValue>> read_parquet_rows(const EngineContext& ctx, const fs::path& file) {
  return duckdb_query_json_rows(
      ctx, std::nullopt, fmt::format("SELECT * FROM read_parquet('{}')", escape_sql_literal(file.string())));
}

Result<std::vector<JsonValue>> sqlserver_probe(const EngineContext& ctx, std::string_view kind,
                                               const Json& props, const std::string& sql) {
  Json with_query = props;
  if (with_query.is_object()) with_query["query"] = sql;
  TRY_ASSIGN(ProbeFolder folder, ProbeFolder::create());
  fs::path file = folder.path() / probe_file_name("sorbel_mssql_probe", g_mssql_counter);
  ProbeMessages msg{"autodetect: build sqlserver probe: ",
                    "autodetect: the SQL Server driver panicked running a catalog query", "probe_src",
                    "autodetect: sqlserver catalog query failed"};
  TRY(run_probe(ctx, "probe", fmt::format("src.{}", kind), with_query, file, msg));
  return read_parquet_rows(ctx, file);
}

Result<SchemaProbe> sqlserver_fast_path(const EngineContext& ctx, std::string_view kind,
                                        const Json& props, const std::string& query) {
  std::string catalog = fmt::format(
      "SELECT CAST(name AS nvarchar(128)) AS name, CAST(system_type_name AS nvarchar(256)) AS "
      "system_type_name, CAST(is_nullable AS int) AS is_nullable FROM "
      "sys.dm_exec_describe_first_result_set(N'{}', NULL, 0) ORDER BY column_ordinal",
      escape_sql_literal(query));
  TRY_ASSIGN(auto rows, sqlserver_probe(ctx, kind, props, catalog));
  SchemaProbe probe;
  TRY_ASSIGN(probe.columns, sqlserver_catalog_columns(rows, query));
  if (auto sample = sqlserver_probe(ctx, kind, props, sqlserver_sample_query(rows, query, kSampleRows)))
    probe.rows = std::move(*sample);
  return probe;
}

Result<SchemaProbe> general_probe(const EngineContext& ctx, std::string_view kind, Json props) {
  if (auto limited = limited_probe_query(kind, props, kProbeRows); limited && props.is_object())
    props["query"] = *limited;
  TRY_ASSIGN(ProbeFolder folder, ProbeFolder::create());
  fs::path file = folder.path() / probe_file_name("sorbel_inspect", g_inspect_counter);
  ProbeMessages msg{
      "autodetect: build probe pipeline: ",
      fmt::format("autodetect: the src.{} driver hit a column type it cannot decode (for example a "
                  "SQL Server sql_variant column, or a UDT such as geography, geometry or "
                  "hierarchyid). Select only the supported columns in the source query to "
                  "autodetect, or set the schema manually.",
                  kind),
      "sorbel_inspect_src", fmt::format("autodetect failed for src.{}", kind)};
  TRY(run_probe(ctx, "sorbel_inspect", fmt::format("src.{}", kind), props, file, msg));
  Json parquet = Json::object();
  parquet["path"] = replaced_all(file.string(), "\\", "/");
  return autodetect_source_schema(ctx, "parquet", parquet);
}

// A member of a row object; null when the row is no object or lacks it.
const Json* member(const JsonValue& row, std::string_view key) {
  if (!row->is_object()) return nullptr;
  auto it = row->find(key);
  return it == row->end() ? nullptr : &*it;
}

// The base type of a system_type_name: what comes before the first "(" or blank (so
// "decimal(18,2)" is "decimal"), trimmed and lower-cased. A text that begins with a blank has
// the empty base type, which reads as a string column like any type we do not know.
std::string sqlserver_base_type(std::string_view system_type_name) {
  return ascii_lower(trim_view(system_type_name.substr(0, system_type_name.find_first_of("( "))));
}

// The base type of a described row; a row without a text system_type_name has the empty one.
std::string sqlserver_type_key(const JsonValue& row) {
  const Json* type = member(row, "system_type_name");
  return sqlserver_base_type(type && type->is_string() ? type->get_ref<const std::string&>()
                                                       : std::string_view());
}

ColumnType column_type_of_base(std::string_view k) {
  if (k == "bigint") return ColumnType::Int64;
  if (one_of(k, {"int", "smallint", "tinyint"})) return ColumnType::Int32;
  if (k == "bit") return ColumnType::Bool;
  if (one_of(k, {"decimal", "numeric", "money", "smallmoney"})) return ColumnType::Decimal;
  if (k == "float") return ColumnType::Float64;
  if (k == "real") return ColumnType::Float32;
  if (k == "date") return ColumnType::Date;
  if (one_of(k, {"datetime", "datetime2", "smalldatetime", "datetimeoffset"})) return ColumnType::Timestamp;
  if (k == "time") return ColumnType::Time;
  // SQL Server's "timestamp" is its row-version counter, eight opaque bytes, not a time.
  if (one_of(k, {"binary", "varbinary", "image", "timestamp", "rowversion"})) return ColumnType::Binary;
  if (one_of(k, {"geometry", "geography"})) return ColumnType::Geometry;
  return ColumnType::String;
}

// "is_nullable" as the probe query casts it: a whole number (0 means NOT NULL) or, from other
// drivers, a boolean. Anything else, a missing member included, says nothing, and a column we
// know nothing about is safest taken as nullable.
bool sqlserver_nullable(const Json* value) {
  if (!value) return true;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number_unsigned()) return value->get<std::uint64_t>() != 0;
  if (value->is_number_integer()) return value->get<std::int64_t>() != 0;
  return true;
}

}  // namespace

Json probe_pipeline_json(std::string_view prefix, std::string_view component_id,
                         const Json& properties, const fs::path& parquet_path) {
  const bool inspect = prefix == "sorbel_inspect";
  Json src = {{"id", fmt::format("{}_src", prefix)},
              {"position", {{"x", 0}, {"y", 0}}},
              {"data", {{"label", inspect ? "inspect" : "probe"},
                        {"componentId", std::string(component_id)},
                        {"properties", properties}}}};
  Json out = {{"id", fmt::format("{}_out", prefix)},
              {"position", {{"x", 220}, {"y", 0}}},
              {"data", {{"label", inspect ? "inspect_out" : "out"},
                        {"componentId", "snk.parquet"},
                        {"properties", {{"path", replaced_all(parquet_path.string(), "\\", "/")}}}}}};
  Json edge = {{"id", fmt::format("{}_edge", prefix)},
               {"source", fmt::format("{}_src", prefix)},
               {"target", fmt::format("{}_out", prefix)},
               {"sourceHandle", "main"},
               {"targetHandle", "main"},
               {"data", {{"connectionType", "main"}}}};
  return Json{{"nodes", Json::array({std::move(src), std::move(out)})},
              {"edges", Json::array({std::move(edge)})}};
}

std::optional<std::string> sqlserver_source_query(const Json& props) {
  for (std::string_view key : {"query", "sql"})
    if (auto q = prop_trimmed_text(props, key)) return q;
  auto table = prop_trimmed_text(props, "tableName");
  if (!table) table = prop_trimmed_text(props, "table");
  if (!table) return std::nullopt;
  std::string schema = prop_trimmed_text(props, "schema").value_or("dbo");
  return fmt::format("SELECT * FROM {}.{}", bracket(schema), bracket(*table));
}

std::optional<std::string> limited_probe_query(std::string_view kind, const Json& props,
                                               std::uint64_t limit) {
  std::optional<std::string> query;
  for (std::string_view key : {"query", "sql"}) {
    if (!prop_trimmed_text(props, key)) continue;
    query = clean_query(*json_get_string(props, key));
    break;
  }
  if (!query) {
    auto table = prop_trimmed_text(props, "tableName");
    if (!table) return std::nullopt;
    auto schema = prop_trimmed_text(props, "schema");
    std::string name;
    if (one_of(kind, {"sqlserver", "synapse"}))
      name = fmt::format("{}.{}", bracket(schema.value_or("dbo")), bracket(*table));
    else if (schema)
      name = fmt::format("{}.{}", quote_ident(*schema), quote_ident(*table));
    else
      name = quote_ident(*table);
    query = fmt::format("SELECT * FROM {}", name);
  }
  if (kind == "oracle") return fmt::format("SELECT * FROM ({}) WHERE ROWNUM <= {}", *query, limit);
  if (one_of(kind, {"sqlserver", "synapse", "teradata"}))
    return fmt::format("SELECT TOP {} * FROM ({}) q", limit, *query);
  return fmt::format("SELECT * FROM ({}) LIMIT {}", *query, limit);
}

ColumnType sqlserver_type_to_column_type(std::string_view system_type_name) {
  return column_type_of_base(sqlserver_base_type(system_type_name));
}

Result<std::vector<Column>> sqlserver_catalog_columns(const std::vector<JsonValue>& rows,
                                                      std::string_view query) {
  if (rows.empty())
    return query_error(fmt::format(
        "autodetect: SQL Server returned no columns for the source. Check the table name / query. "
        "Query: {}",
        query));
  std::vector<Column> columns;
  for (const JsonValue& row : rows) {
    const Json* name = member(row, "name");
    if (!name || !name->is_string()) continue;
    Column c;
    c.name = name->get<std::string>();
    c.type = column_type_of_base(sqlserver_type_key(row));
    c.nullable = sqlserver_nullable(member(row, "is_nullable"));
    columns.push_back(std::move(c));
  }
  if (columns.empty()) return query_error("autodetect: SQL Server described 0 usable columns");
  return columns;
}

std::string sqlserver_sample_query(const std::vector<JsonValue>& rows, std::string_view query,
                                   std::uint64_t limit) {
  std::string items;
  for (const JsonValue& row : rows) {
    const Json* name = member(row, "name");
    if (!name || !name->is_string()) continue;
    const std::string t = sqlserver_type_key(row);
    std::string b = bracket(name->get_ref<const std::string&>());
    std::string item;
    if (t == "sql_variant") item = fmt::format("CAST({} AS nvarchar(4000)) AS {}", b, b);
    else if (t == "geometry" || t == "geography") item = fmt::format("{}.STAsText() AS {}", b, b);
    else if (t == "hierarchyid") item = fmt::format("{}.ToString() AS {}", b, b);
    else item = b;
    if (!items.empty()) items += ", ";
    items += item;
  }
  return fmt::format("SELECT TOP {} {} FROM ({}) q", limit, items, query);
}

namespace {

// The properties as a probe reads them: ${ENV:NAME} references filled from this process's
// environment, unless the confined caller may not read it.
Json probe_properties(const EngineContext& ctx, const Json& properties) {
  Json props = properties;
  if (!ctx.confinement || ctx.confinement->reads_environment) expand_env_refs(props);
  return props;
}

}  // namespace

Result<SchemaProbe> autodetect_source_schema(const EngineContext& ctx, std::string_view kind,
                                             const Json& properties) {
  Json props = probe_properties(ctx, properties);

  if (kind == "sqlserver" || kind == "synapse")
    if (auto query = sqlserver_source_query(props)) return sqlserver_fast_path(ctx, kind, props, *query);

  if (kind == "ducklake.maintain")
    return unsupported_error(
        "src.ducklake.maintain cannot be autodetected: finding out what it returns would mean "
        "performing the maintenance operation. It emits what it did, so run it to see the columns.");

  auto read = read_statement(kind, props);
  if (!read) return general_probe(ctx, kind, std::move(props));
  if (!*read) return std::unexpected(std::move(*read).error());
  return describe_read(ctx, kind, props, **read);
}

std::optional<Result<std::vector<Column>>> describe_source_columns(const EngineContext& ctx, std::string_view kind,
                                                                   const Json& properties) {
  Json props = probe_properties(ctx, properties);
  auto read = read_statement(kind, props);
  if (!read) return std::nullopt;
  if (!*read) return Result<std::vector<Column>>(std::unexpected(std::move(*read).error()));
  return describe_read_columns(ctx, kind, props, **read);
}

Result<SchemaProbe> describe_query_sample(const EngineContext& ctx, std::string_view sql,
                                          std::uint64_t limit) {
  return describe_query(ctx, std::nullopt, sql, limit);
}

Result<SchemaProbe> describe_query_in_database(const EngineContext& ctx, const std::string& database,
                                               std::string_view sql) {
  return describe_query(ctx, database, sql, kDatabaseSampleRows);
}

}  // namespace sorbel
