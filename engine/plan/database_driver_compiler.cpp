#include "engine/plan/database_driver_compiler.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/sql_text.h"
#include "engine/base/text.h"
#include "engine/builders/node_inputs.h"
#include "engine/doc/node_props.h"
#include "engine/plan/compile_helpers.h"

namespace sorbel {

namespace {

using DriverCompileFn = Result<PlanStage> (*)(const NativeNodeArgs& args);

// ---- SQL Server and Synapse ----

// ---- Oracle ----

// ---- Snowflake and Databricks ----

// ---- Delta ----

// A native stage with the given settings on the common fields, with no SQL of its own (the
// Delta and the Cassandra branches).
PlanStage native_stage_on(const PlanStage& common, std::string_view kind, Json settings) {
  PlanStage stage = common;
  stage.sql.clear();
  stage.native = NativeStage{std::string(kind), JsonValue(std::move(settings))};
  return stage;
}

// snk.delta: the table directory trimmed and without trailing separators, local only.
Result<PlanStage> compile_delta_sink(const NativeNodeArgs& args) {
  const std::string_view id = args.component_id;
  std::optional<std::string> upstream = main_input_relation(args.inputs);
  if (!upstream) return config_error(missing_main_input_error(args.node));
  const std::string written = json_get_string(args.props, "path").value_or("");
  std::string_view path = trim_view(written);
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  if (path.empty()) return config_error(fmt::format("{}: path required (the table's directory)", id));
  if (path.find("://") != std::string_view::npos)
    return config_error(fmt::format(
        "{}: writes to a local table directory for now; '{}' is remote. Write locally and copy, or use the Iceberg "
        "or DuckLake sink for object storage",
        id, path));
  Json settings = Json::object();
  settings["relation"] = *upstream;
  settings["path"] = std::string(path);
  settings["create_if_missing"] = prop_bool(args.props, "createIfMissing", true);
  PlanStage stage = native_stage_on(args.common, kDeltaSinkKind, std::move(settings));
  stage.input_relation = *upstream;
  stage.main_input = *upstream;
  stage.sink.emplace();
  return stage;
}

// ---- ADBC and GizmoSQL ----

// ---- Cassandra and ScyllaDB ----

}  // namespace

bool is_plain_cql_name(std::string_view name) {
  if (name.empty() || !((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) return false;
  for (char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

std::string cql_plain_name_refusal(std::string_view who, std::string_view setting, std::string_view value) {
  return fmt::format("{}: {} must be a plain CQL name (a letter, then letters, digits or underscores), not '{}'", who,
                     setting, value);
}

namespace {

Json cassandra_optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// snk.cassandra and snk.scylla. The keyspace and table are quoted where the sink uses them.
Result<PlanStage> compile_cassandra_sink(const NativeNodeArgs& args) {
  const std::string_view id = args.component_id;
  const Json& props = args.props;
  std::optional<std::string> upstream = main_input_relation(args.inputs);
  if (!upstream) return config_error(missing_main_input_error(args.node));
  auto contact_points = prop_non_empty_text(props, "contactPoints");
  if (!contact_points) return config_error(fmt::format("{}: contactPoints required (comma-separated host:port)", id));
  auto keyspace = prop_non_empty_text(props, "keyspace");
  if (!keyspace) return config_error(fmt::format("{}: keyspace required", id));
  // "table" stands in only for a "tableName" that is absent, not for an empty one.
  std::optional<std::string> table = json_get_string(props, "tableName");
  if (!table) table = json_get_string(props, "table");
  if (!table || table->empty()) return config_error(fmt::format("{}: tableName required", id));
  const std::uint64_t batch_size = value_as_u64(find_prop(props, "batchSize")).value_or(0);
  Json settings = Json::object();
  settings["relation"] = *upstream;
  settings["contact_points"] = *contact_points;
  settings["keyspace"] = *keyspace;
  settings["table"] = *table;
  settings["user"] = cassandra_optional_text(prop_non_empty_text(props, "user"));
  settings["password"] = cassandra_optional_text(prop_non_empty_text(props, "password"));
  settings["batch_size"] = batch_size == 0 ? std::uint64_t{1000} : batch_size;
  PlanStage stage = native_stage_on(args.common, kCassandraSinkKind, std::move(settings));
  stage.input_relation = *upstream;
  stage.main_input = *upstream;
  stage.sink.emplace();
  return stage;
}

// src.cassandra and src.scylla. A keyspace and a table name go into the statement and into USE
// unquoted, so only plain names are taken.
Result<PlanStage> compile_cassandra_source(const NativeNodeArgs& args) {
  const std::string_view id = args.component_id;
  const Json& props = args.props;
  auto contact_points = prop_non_empty_text(props, "contactPoints");
  if (!contact_points) return config_error(fmt::format("{}: contactPoints required", id));
  auto keyspace = prop_non_empty_text(props, "keyspace");
  std::string query;
  std::optional<std::string> table;
  if (auto q = prop_non_blank_text(props, "query")) {
    query = *q;
  } else if ((table = prop_non_empty_text(props, "tableName")) && keyspace) {
    query = fmt::format("SELECT * FROM {}.{}", *keyspace, *table);
  } else {
    return config_error(fmt::format("{}: query or (keyspace+tableName) required", id));
  }
  if (keyspace && !is_plain_cql_name(*keyspace)) return config_error(cql_plain_name_refusal(id, "keyspace", *keyspace));
  if (table && !is_plain_cql_name(*table)) return config_error(cql_plain_name_refusal(id, "tableName", *table));
  Json settings = Json::object();
  settings["node_id"] = args.node.id;
  settings["contact_points"] = *contact_points;
  settings["query"] = query;
  settings["user"] = cassandra_optional_text(prop_non_empty_text(props, "user"));
  settings["password"] = cassandra_optional_text(prop_non_empty_text(props, "password"));
  settings["keyspace"] = cassandra_optional_text(keyspace);
  PlanStage stage = native_stage_on(args.common, kCassandraSourceKind, std::move(settings));
  stage.input_relation.reset();
  return stage;
}

// ---- Dispatch ----

struct DriverCompileEntry {
  std::string_view id;
  DriverCompileFn compile;  // null: owned, not compiled in this build yet
};

constexpr DriverCompileEntry kDriverConnectors[] = {
    // SQL Server and Synapse
    {"snk.sqlserver", nullptr},
    {"snk.synapse", nullptr},
    {"src.sqlserver", nullptr},
    {"src.synapse", nullptr},

    // Oracle
    {"snk.oracle", nullptr},
    {"src.oracle", nullptr},

    // Snowflake and Databricks
    {"snk.snowflake", nullptr},
    {"src.snowflake", nullptr},
    {"snk.databricks", nullptr},
    {"src.databricks", nullptr},

    // Delta
    {"snk.delta", compile_delta_sink},

    // ADBC and GizmoSQL
    {"src.adbc", nullptr},
    {"snk.adbc", nullptr},
    {"src.gizmosql", nullptr},
    {"snk.gizmosql", nullptr},

    // Cassandra and ScyllaDB
    {"snk.cassandra", compile_cassandra_sink},
    {"snk.scylla", compile_cassandra_sink},
    {"src.cassandra", compile_cassandra_source},
    {"src.scylla", compile_cassandra_source},
};

const DriverCompileEntry* driver_entry(std::string_view id) {
  for (const DriverCompileEntry& entry : kDriverConnectors)
    if (entry.id == id) return &entry;
  return nullptr;
}

}  // namespace

bool is_database_driver_connector(std::string_view component_id) { return driver_entry(component_id) != nullptr; }

bool database_driver_compiles(std::string_view component_id) {
  const DriverCompileEntry* entry = driver_entry(component_id);
  return entry != nullptr && entry->compile != nullptr;
}

Result<PlanStage> compile_database_driver_connector(const NativeNodeArgs& args) {
  const DriverCompileEntry* entry = driver_entry(args.component_id);
  if (entry == nullptr || entry->compile == nullptr)
    return std::unexpected(EngineError::unsupported(
        fmt::format("{} is not available in this build yet", args.component_id)));
  return entry->compile(args);
}

}  // namespace sorbel
