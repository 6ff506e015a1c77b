#include "engine/plan/database_driver_compiler.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/sql_text.h"
#include "engine/builders/node_inputs.h"
#include "engine/doc/node_props.h"
#include "engine/plan/compile_helpers.h"
#include "engine/readers/sink_sql.h"

namespace sorbel {

namespace {

using DriverCompileFn = Result<PlanStage> (*)(const NativeNodeArgs& args);
using DriverDeclineFn = bool (*)(const Json& props);

// ---- SQL Server and Synapse ----

// A refusal of this node, in the form every compiler error takes.
std::unexpected<EngineError> sqlserver_refusal(const NativeNodeArgs& args, std::string_view what) {
  return config_error(compile_error_text(args.node, args.component_id, fmt::format("{}: {}", args.component_id, what)));
}

// The SQL Server and Synapse sinks are written by DuckDB through the attached server (the bulk
// path) unless the node asks for rows one batch at a time, or for an upsert, which only the
// native path can do.
bool sqlserver_sink_declines(const Json& props) {
  const Json* bulk = find_prop(props, "bulk");
  const bool row_by_row = bulk != nullptr && bulk->is_boolean() && !bulk->get<bool>();
  return !row_by_row && json_get_string(props, "mode") != "upsert";
}

// The connection fields both records carry: "host", "user" and "database" required in that
// order, the password (empty when absent), the port (a JSON integer from 1 to 65535, else
// 1433) and the TLS switches (JSON booleans; trustCert off and encrypt on otherwise).
Result<Json> sqlserver_connection_fields(const NativeNodeArgs& args) {
  const Json& props = args.props;
  std::optional<std::string> host = prop_non_empty_text(props, "host");
  if (!host) return sqlserver_refusal(args, "host required");
  std::optional<std::string> user = prop_non_empty_text(props, "user");
  if (!user) return sqlserver_refusal(args, "user required");
  std::optional<std::string> database = prop_non_empty_text(props, "database");
  if (!database) return sqlserver_refusal(args, "database required");
  std::uint64_t port = value_as_u64(find_prop(props, "port")).value_or(0);
  if (port < 1 || port > 65535) port = 1433;
  return Json{{"host", *host},
              {"port", port},
              {"user", *user},
              {"password", json_get_string(props, "password").value_or("")},
              {"database", *database},
              {"trust_cert", prop_bool(props, "trustCert", false)},
              {"encrypt", prop_bool(props, "encrypt", true)}};
}

Result<PlanStage> compile_sqlserver_sink(const NativeNodeArgs& args) {
  const Json& props = args.props;
  std::optional<std::string> upstream = main_input_relation(args.inputs);
  if (!upstream) return config_error(missing_main_input_error(args.node));
  TRY_ASSIGN(Json connection, sqlserver_connection_fields(args));
  // "table" stands in only for a missing "tableName": an empty tableName is refused.
  std::optional<std::string> table = json_get_string(props, "tableName");
  if (!table) table = json_get_string(props, "table");
  if (!table || table->empty()) return sqlserver_refusal(args, "tableName required");
  TRY_ASSIGN(std::vector<std::string> conflict_columns, upsert_conflict_columns(props, args.component_id));
  std::uint64_t batch_size = value_as_u64(find_prop(props, "batchSize")).value_or(0);
  std::optional<std::string> delete_column = upsert_delete_column(props);
  Json settings{{"relation", *upstream},
                {"host", connection["host"]},
                {"user", connection["user"]},
                {"password", connection["password"]},
                {"database", connection["database"]},
                {"schema", json_get_string(props, "schema").value_or("dbo")},
                {"table", *table},
                {"mode", json_get_string(props, "mode").value_or("append")},
                {"conflict_columns", conflict_columns},
                {"delete_value", upsert_delete_value(props)},
                {"delete_column", delete_column ? Json(*delete_column) : Json(nullptr)},
                {"batch_size", batch_size == 0 ? 1000 : batch_size},
                {"port", connection["port"]},
                {"trust_cert", connection["trust_cert"]},
                {"encrypt", connection["encrypt"]}};
  PlanStage stage = args.common;
  stage.sql.clear();
  stage.native = NativeStage{std::string(kSqlServerSinkKind), JsonValue(std::move(settings))};
  stage.input_relation = *upstream;
  stage.main_input = *upstream;
  stage.sink.emplace().mode = prop_non_empty_text(props, "mode");
  return stage;
}

Result<PlanStage> compile_sqlserver_source(const NativeNodeArgs& args) {
  const Json& props = args.props;
  TRY_ASSIGN(Json connection, sqlserver_connection_fields(args));
  std::string query;
  if (auto own = prop_non_blank_text(props, "query")) {
    query = *own;  // the user's own SQL, sent as written
  } else if (auto table = prop_non_empty_text(props, "tableName")) {
    // Both names bracketed with "]" doubled, so that a name cannot close its identifier.
    query = fmt::format("SELECT * FROM {}.{}", quote_ident_bracket(json_get_string(props, "schema").value_or("dbo")),
                        quote_ident_bracket(*table));
  } else {
    return sqlserver_refusal(args, "query or tableName required");
  }
  Json settings{{"node_id", args.node.id},
                {"host", connection["host"]},
                {"port", connection["port"]},
                {"user", connection["user"]},
                {"password", connection["password"]},
                {"database", connection["database"]},
                {"query", query},
                {"trust_cert", connection["trust_cert"]},
                {"encrypt", connection["encrypt"]}};
  PlanStage stage = args.common;
  stage.sql.clear();
  stage.input_relation.reset();
  stage.native = NativeStage{std::string(kSqlServerSourceKind), JsonValue(std::move(settings))};
  return stage;
}

// ---- Oracle ----

// ---- Snowflake and Databricks ----

// ---- Delta ----

// ---- ADBC and GizmoSQL ----

// ---- Cassandra and ScyllaDB ----

// ---- Dispatch ----

struct DriverCompileEntry {
  std::string_view id;
  DriverCompileFn compile;  // null: owned, not compiled in this build yet
  DriverDeclineFn declines = nullptr;  // set: true hands the node to the general sink path
};

constexpr DriverCompileEntry kDriverConnectors[] = {
    // SQL Server and Synapse
    {"snk.sqlserver", compile_sqlserver_sink, sqlserver_sink_declines},
    {"snk.synapse", compile_sqlserver_sink, sqlserver_sink_declines},
    {"src.sqlserver", compile_sqlserver_source},
    {"src.synapse", compile_sqlserver_source},

    // Oracle
    {"snk.oracle", nullptr},
    {"src.oracle", nullptr},

    // Snowflake and Databricks
    {"snk.snowflake", nullptr},
    {"src.snowflake", nullptr},
    {"snk.databricks", nullptr},
    {"src.databricks", nullptr},

    // Delta
    {"snk.delta", nullptr},

    // ADBC and GizmoSQL
    {"src.adbc", nullptr},
    {"snk.adbc", nullptr},
    {"src.gizmosql", nullptr},
    {"snk.gizmosql", nullptr},

    // Cassandra and ScyllaDB
    {"snk.cassandra", nullptr},
    {"snk.scylla", nullptr},
    {"src.cassandra", nullptr},
    {"src.scylla", nullptr},
};

const DriverCompileEntry* driver_entry(std::string_view id) {
  for (const DriverCompileEntry& entry : kDriverConnectors)
    if (entry.id == id) return &entry;
  return nullptr;
}

}  // namespace

bool is_database_driver_connector(std::string_view component_id) { return driver_entry(component_id) != nullptr; }

bool database_driver_declines(std::string_view component_id, const Json& props) {
  const DriverCompileEntry* entry = driver_entry(component_id);
  return entry != nullptr && entry->declines != nullptr && entry->declines(props);
}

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
