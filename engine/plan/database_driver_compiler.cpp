#include "engine/plan/database_driver_compiler.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/sql_text.h"
#include "engine/base/text.h"
#include "engine/builders/node_inputs.h"
#include "engine/doc/node_props.h"
#include "engine/plan/compile_helpers.h"
#include "engine/readers/sink_sql.h"

namespace sorbel {

namespace {

using DriverCompileFn = Result<PlanStage> (*)(const NativeNodeArgs& args);

// ---- SQL Server and Synapse ----

// ---- Oracle ----

std::unexpected<EngineError> oracle_refusal(const NativeNodeArgs& args, std::string_view message) {
  return config_error(compile_error_text(args.node, args.component_id, fmt::format("{}: {}", args.component_id, message)));
}

// The first key, or the second only when the first is absent: a first key present but empty is
// not replaced.
std::optional<std::string> oracle_first_text(const Json& props, std::string_view first, std::string_view second) {
  if (find_prop(props, first) != nullptr) return json_get_string(props, first);
  return json_get_string(props, second);
}

Result<PlanStage> compile_oracle_source(const NativeNodeArgs& args) {
  const Json& props = args.props;
  const std::string connect = oracle_first_text(props, "connect", "connectionString").value_or("");
  if (connect.empty()) return oracle_refusal(args, "connect required");
  const std::string user = json_get_string(props, "user").value_or("");
  if (user.empty()) return oracle_refusal(args, "user required");
  std::string query;
  if (auto q = prop_non_blank_text(props, "query")) {
    query = *q;  // the user's own statement, as written
  } else if (auto table = prop_non_empty_text(props, "tableName")) {
    // Each name quoted as an identifier, its own double quotes doubled, so that a name can
    // never end the identifier and run on as SQL.
    const std::optional<std::string> schema = prop_non_empty_text(props, "schema");
    query = "SELECT * FROM " + (schema ? quote_ident(*schema) + "." : std::string()) + quote_ident(*table);
  } else {
    return oracle_refusal(args, "query or tableName required");
  }
  std::optional<std::string> parallel;
  if (auto column = oracle_first_text(props, "parallelColumn", "partitionColumn")) {
    std::string trimmed(trim_view(*column));
    if (!trimmed.empty()) parallel = std::move(trimmed);
  }
  std::uint64_t degree = prop_u64_lenient(props, "parallelDegree").value_or(1);
  degree = std::clamp<std::uint64_t>(degree, 1, 32);
  auto reads = args.consumer_counts.find(args.node.id);
  const bool single_reader = reads == args.consumer_counts.end() || reads->second < 2;
  Json settings{{"node_id", args.node.id},
                {"connect", connect},
                {"user", user},
                {"password", json_get_string(props, "password").value_or("")},
                {"query", query},
                {"parallel_column", parallel ? Json(*parallel) : Json(nullptr)},
                {"parallel_degree", degree},
                {"single_reader", single_reader}};
  PlanStage stage = args.common;
  stage.sql.clear();
  stage.input_relation.reset();
  stage.native = NativeStage{std::string(kOracleSourceKind), JsonValue(std::move(settings))};
  return stage;
}

Result<PlanStage> compile_oracle_sink(const NativeNodeArgs& args) {
  const Json& props = args.props;
  std::optional<std::string> upstream = main_input_relation(args.inputs);
  if (!upstream) return config_error(missing_main_input_error(args.node));
  const std::string connect = oracle_first_text(props, "connect", "connectionString").value_or("");
  if (connect.empty()) return oracle_refusal(args, "connect required (host:port/service_name)");
  const std::string user = json_get_string(props, "user").value_or("");
  if (user.empty()) return oracle_refusal(args, "user required");
  const std::string table = oracle_first_text(props, "tableName", "table").value_or("");
  if (table.empty()) return oracle_refusal(args, "tableName required");
  std::uint64_t batch_size = value_as_u64(find_prop(props, "batchSize")).value_or(0);
  if (batch_size == 0) batch_size = 1000;
  TRY_ASSIGN(std::vector<std::string> conflict, upsert_conflict_columns(props, args.component_id));
  const std::optional<std::string> delete_column = upsert_delete_column(props);
  const std::optional<std::string> schema = prop_non_empty_text(props, "schema");
  Json settings{{"relation", *upstream},
                {"connect", connect},
                {"user", user},
                {"password", json_get_string(props, "password").value_or("")},
                {"table", table},
                {"mode", json_get_string(props, "mode").value_or("append")},
                {"conflict_columns", conflict},
                {"delete_value", upsert_delete_value(props)},
                {"schema", schema ? Json(*schema) : Json(nullptr)},
                {"delete_column", delete_column ? Json(*delete_column) : Json(nullptr)},
                {"batch_size", batch_size}};
  PlanStage stage = args.common;
  stage.sql.clear();
  stage.native = NativeStage{std::string(kOracleSinkKind), JsonValue(std::move(settings))};
  stage.input_relation = *upstream;
  stage.main_input = *upstream;
  stage.sink.emplace();
  return stage;
}

// ---- Snowflake and Databricks ----

// ---- Delta ----

// ---- ADBC and GizmoSQL ----

std::unexpected<EngineError> adbc_refusal(const NativeNodeArgs& args, std::string_view message) {
  return config_error(compile_error_text(args.node, args.component_id, message));
}

// The first key, or the second only when the first is absent (a first key present but empty
// is not replaced).
std::optional<std::string> adbc_first_text(const Json& props, std::string_view first, std::string_view second) {
  if (auto v = json_get_string(props, first)) return v;
  return json_get_string(props, second);
}

// "options" (a list of {key, value}: keys trimmed, elements without a key skipped, values as
// written), then ("uri", uri) when "uri" is set: the database options in the order the driver
// gets them.
Json adbc_options(const Json& props) {
  Json out = Json::array();
  if (auto it = props.find("options"); it != props.end() && it->is_array()) {
    for (const Json& element : *it) {
      if (!element.is_object()) continue;
      auto k = element.find("key");
      std::string key = k != element.end() && k->is_string() ? std::string(trim_view(k->get_ref<const std::string&>())) : "";
      if (key.empty()) continue;
      auto v = element.find("value");
      std::string value = v != element.end() && v->is_string() ? v->get<std::string>() : "";
      out.push_back(Json::array({std::move(key), std::move(value)}));
    }
  }
  if (auto uri = json_get_string(props, "uri"); uri && !uri->empty()) out.push_back(Json::array({"uri", *uri}));
  return out;
}

Json adbc_text_or_null(const std::optional<std::string>& t) { return t && !t->empty() ? Json(*t) : Json(nullptr); }

Result<std::string> adbc_driver(const NativeNodeArgs& args) {
  std::optional<std::string> driver = adbc_first_text(args.props, "driver", "driverPath");
  if (!driver || driver->empty())
    return adbc_refusal(args, fmt::format("{}: driver (path or name) required", args.component_id));
  return *driver;
}

Result<PlanStage> compile_adbc_source(const NativeNodeArgs& args) {
  const Json& props = args.props;
  TRY_ASSIGN(std::string driver, adbc_driver(args));
  std::optional<std::string> query = prop_non_blank_text(props, "query");
  if (!query) return adbc_refusal(args, fmt::format("{}: query required", args.component_id));
  auto reads = args.consumer_counts.find(args.node.id);
  const bool single_reader = reads == args.consumer_counts.end() || reads->second < 2;
  Json settings{{"node_id", args.node.id},
                {"driver", driver},
                {"options", adbc_options(props)},
                {"query", *query},
                {"entrypoint", adbc_text_or_null(json_get_string(props, "entrypoint"))},
                {"single_reader", single_reader}};
  PlanStage stage = args.common;
  stage.sql.clear();
  stage.input_relation.reset();
  stage.native = NativeStage{std::string(kAdbcSourceKind), JsonValue(std::move(settings))};
  return stage;
}

Result<PlanStage> compile_adbc_sink(const NativeNodeArgs& args) {
  const Json& props = args.props;
  std::optional<std::string> upstream = main_input_relation(args.inputs);
  if (!upstream) return config_error(missing_main_input_error(args.node));
  TRY_ASSIGN(std::string driver, adbc_driver(args));
  std::optional<std::string> table = adbc_first_text(props, "tableName", "table");
  if (!table || table->empty()) return adbc_refusal(args, fmt::format("{}: tableName required", args.component_id));
  const std::string mode = adbc_first_text(props, "writeMode", "mode").value_or("");
  if (mode == "upsert")
    return adbc_refusal(args, fmt::format("{}: upsert is not supported for ADBC ingest; use writeMode append or overwrite",
                                          args.component_id));
  Json settings{{"relation", *upstream},
                {"driver", driver},
                {"options", adbc_options(props)},
                {"table", *table},
                {"write_mode", mode == "overwrite" || mode == "replace" ? "overwrite" : "append"},
                {"entrypoint", adbc_text_or_null(json_get_string(props, "entrypoint"))},
                {"schema", adbc_text_or_null(json_get_string(props, "schema"))},
                {"catalog", adbc_text_or_null(json_get_string(props, "catalog"))}};
  PlanStage stage = args.common;
  stage.sql.clear();
  stage.native = NativeStage{std::string(kAdbcSinkKind), JsonValue(std::move(settings))};
  stage.input_relation = *upstream;
  stage.main_input = *upstream;
  stage.sink.emplace();
  return stage;
}

// ---- Cassandra and ScyllaDB ----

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
    {"snk.oracle", compile_oracle_sink},
    {"src.oracle", compile_oracle_source},

    // Snowflake and Databricks
    {"snk.snowflake", nullptr},
    {"src.snowflake", nullptr},
    {"snk.databricks", nullptr},
    {"src.databricks", nullptr},

    // Delta
    {"snk.delta", nullptr},

    // ADBC and GizmoSQL
    {"src.adbc", compile_adbc_source},
    {"snk.adbc", compile_adbc_sink},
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
