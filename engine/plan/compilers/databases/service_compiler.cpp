#include "engine/plan/compilers/databases/service_compiler.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "engine/base/reach/stage_reach.h"
#include "engine/base/reach/value_guard.h"
#include "engine/base/sql/text.h"
#include "engine/base/text.h"
#include "engine/doc/node_props.h"
#include "engine/plan/compile_helpers.h"
#include "engine/plan/layers/extension_route.h"
#include "engine/readers/setup_sql.h"

namespace sorbel {

namespace {

// "primary" when it is a JSON string, else "fallback" (read only when "primary" is absent).
const Json* service_first_prop(const Json& props, std::string_view primary, std::string_view fallback) {
  if (const Json* p = find_prop(props, primary)) return p;
  return find_prop(props, fallback);
}

std::optional<std::string> service_non_empty(const Json* value) {
  if (value == nullptr || !value->is_string() || value->get_ref<const std::string&>().empty()) return std::nullopt;
  return value->get<std::string>();
}

Json service_optional_json(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

std::uint64_t service_count_or(const Json& props, std::string_view key, std::uint64_t fallback) {
  auto value = value_as_u64(find_prop(props, key));
  return value && *value > 0 ? *value : fallback;
}

// The credential a server's own interface is sent: the node's password, when it has one.
std::string_view password_credential(const Json& props) {
  return prop_non_empty_text(props, "password") ? "password" : "";
}

// The property "primary" names, else "fallback": the one service_first_prop reads.
std::string_view service_first_key(const Json& props, std::string_view primary, std::string_view fallback) {
  return find_prop(props, primary) ? primary : fallback;
}

// The address the libSQL client posts to: a "libsql://" URL is its "https://" one.
std::string turso_http_address(std::string_view url) {
  url = trim_view(url);
  constexpr std::string_view kScheme = "libsql://";
  if (url.size() >= kScheme.size() && ascii_lower(url.substr(0, kScheme.size())) == kScheme)
    return fmt::format("https://{}", url.substr(kScheme.size()));
  return std::string(url);
}

void declare_turso_host(const Json& props, const std::string& url) {
  const std::optional<std::string> token = service_non_empty(service_first_prop(props, "authToken", "token"));
  declare_host(turso_http_address(url), service_first_key(props, "url", "endpoint"),
               token ? service_first_key(props, "authToken", "token") : "");
}

}  // namespace

Result<Json> execsource_settings(const PipelineNode& node, std::string_view component_id, const Json& props) {
  // Named by the node: with two such sinks, the component id alone does not say which one.
  auto refuse = [&](std::string_view message) { return config_error(compile_error_text(node, component_id, message)); };
  const bool mysql = json_get_string(props, "engine") == "mysql";
  std::string setup = pg_mysql_attach_sql(props, mysql ? "mysql" : "postgres", mysql ? 3306 : 5432, false);
  if (setup.empty()) return refuse("connection is incomplete (host or connection string required)");
  auto sql = prop_non_blank_text(props, "sql");
  if (!sql) return refuse("SQL query is required");
  auto table = prop_non_blank_text(props, "destTable");
  if (!table) return refuse("destination table is required");
  std::string target;
  if (mysql) {
    target = quote_ident_backtick(*table);
  } else {
    auto schema = prop_non_blank_text(props, "destSchema");
    target = quote_ident(schema.value_or("public")) + "." + quote_ident(*table);
  }
  // Every trailing ";" goes, with the blanks between them ("SELECT 1; ;" included).
  std::string_view query = trim_view(*sql);
  while (!query.empty() && (query.back() == ';' || is_ascii_space(query.back()))) query.remove_suffix(1);
  Json statements = Json::array();
  if (json_get_string(props, "mode") != "create") statements.push_back(fmt::format("DROP TABLE IF EXISTS {}", target));
  statements.push_back(fmt::format("CREATE TABLE {} AS {}", target, query));
  Json s = Json::object();
  s["setup_sql"] = setup;
  s["function"] = mysql ? "mysql_execute" : "postgres_execute";
  s["statements"] = std::move(statements);
  // Where the server's extension cannot be loaded, the statements go to the server over its own
  // client library (the database layer's), the connection text in the stage's settings as the
  // layer's stages carry it.
  if (node_extension_route(component_id, props).route == ExtensionRoute::Layer) {
    s["layer"] = true;
    s["family"] = mysql ? "mysql" : "postgres";
    s["conninfo"] = pg_mysql_conninfo(props, mysql ? "mysql" : "postgres", mysql ? 3306 : 5432);
    const std::uint64_t connect = prop_u64_lenient(props, "connectTimeout").value_or(0);
    s["connect_timeout_s"] = connect == 0 ? 30 : std::min<std::uint64_t>(connect, 2'000'000);
  }
  return s;
}

Result<Json> clickhouse_sink_settings_of(std::string_view component_id, const std::string& relation, const Json& props) {
  auto endpoint = prop_non_empty_text(props, "endpoint");
  if (!endpoint)
    return config_error(fmt::format("{}: endpoint required (e.g. 'http://localhost:8123')", component_id));
  declare_host(*endpoint, "endpoint", password_credential(props));
  auto table = service_non_empty(service_first_prop(props, "tableName", "table"));
  if (!table) return config_error(fmt::format("{}: tableName required", component_id));
  Json s = Json::object();
  s["relation"] = relation;
  s["endpoint"] = *endpoint;
  s["table"] = *table;
  s["database"] = service_optional_json(prop_non_empty_text(props, "database"));
  s["user"] = service_optional_json(prop_non_empty_text(props, "user"));
  s["password"] = service_optional_json(prop_non_empty_text(props, "password"));
  s["batch_size"] = service_count_or(props, "batchSize", 10000);
  return s;
}

Result<Json> clickhouse_source_settings_of(std::string_view component_id, const std::string& node_id, const Json& props) {
  auto endpoint = prop_non_empty_text(props, "endpoint");
  if (!endpoint) return config_error(fmt::format("{}: endpoint required", component_id));
  declare_host(*endpoint, "endpoint", password_credential(props));
  auto database = prop_non_empty_text(props, "database");
  std::string query;
  bool from_table = false;
  if (auto q = prop_non_blank_text(props, "query")) {
    query = *q;
  } else if (auto table = prop_non_empty_text(props, "tableName")) {
    std::string ref = quote_ident_backtick(*table);
    if (database) ref = quote_ident_backtick(*database) + "." + ref;
    query = "SELECT * FROM " + ref;
    from_table = true;
  } else {
    return config_error(fmt::format("{}: query or tableName required", component_id));
  }
  Json s = Json::object();
  s["node_id"] = node_id;
  s["endpoint"] = *endpoint;
  s["query"] = query;
  // A query of our own making, which a watermark predicate may extend.
  if (from_table) s["table_query"] = true;
  s["database"] = service_optional_json(database);
  s["user"] = service_optional_json(prop_non_empty_text(props, "user"));
  s["password"] = service_optional_json(prop_non_empty_text(props, "password"));
  return s;
}

Result<Json> neo4j_sink_settings_of(std::string_view component_id, const std::string& relation, const Json& props) {
  auto endpoint = service_non_empty(service_first_prop(props, "endpoint", "url"));
  if (!endpoint)
    return config_error(fmt::format("{}: endpoint required (e.g. 'http://localhost:7474')", component_id));
  declare_host(*endpoint, service_first_key(props, "endpoint", "url"), password_credential(props));
  auto cypher = prop_non_blank_text(props, "cypher");
  auto label = prop_non_empty_text(props, "label");
  if (!label && !cypher)
    return config_error(fmt::format("{}: label required (or supply your own cypher)", component_id));
  Json s = Json::object();
  s["relation"] = relation;
  s["endpoint"] = *endpoint;
  s["database"] = prop_non_empty_text_or(props, "database", "neo4j");
  s["label"] = label.value_or("");
  s["merge_keys"] = prop_string_list(props, "mergeKeys");
  s["user"] = service_optional_json(prop_non_empty_text(props, "user"));
  s["password"] = service_optional_json(prop_non_empty_text(props, "password"));
  s["cypher"] = service_optional_json(cypher);
  s["batch_size"] = service_count_or(props, "batchSize", 1000);
  return s;
}

Result<Json> neo4j_source_settings_of(std::string_view component_id, const std::string& node_id, const Json& props) {
  auto endpoint = service_non_empty(service_first_prop(props, "endpoint", "url"));
  if (!endpoint) return config_error(fmt::format("{}: endpoint required", component_id));
  declare_host(*endpoint, service_first_key(props, "endpoint", "url"), password_credential(props));
  const Json* cypher_prop = find_prop(props, "cypher");
  if (cypher_prop == nullptr || !cypher_prop->is_string()) cypher_prop = find_prop(props, "query");
  if (cypher_prop == nullptr || !cypher_prop->is_string() || trim_view(cypher_prop->get_ref<const std::string&>()).empty())
    return config_error(fmt::format("{}: cypher required", component_id));
  // The parameters object, or the text of one the form stores.
  auto given = prop_record_forms(props, "parameters");
  if (!given) return config_error(fmt::format("{} ({}): {}", component_id, node_id, given.error()));
  Json parameters = *given ? std::move(**given) : Json(nullptr);
  Json s = Json::object();
  s["node_id"] = node_id;
  s["endpoint"] = *endpoint;
  s["database"] = prop_non_empty_text_or(props, "database", "neo4j");
  s["user"] = service_optional_json(prop_non_empty_text(props, "user"));
  s["password"] = service_optional_json(prop_non_empty_text(props, "password"));
  s["cypher"] = cypher_prop->get<std::string>();
  s["parameters"] = std::move(parameters);
  return s;
}

Result<Json> turso_sink_settings_of(std::string_view component_id, const std::string& relation, const Json& props) {
  auto url = service_non_empty(service_first_prop(props, "url", "endpoint"));
  if (!url) return config_error(fmt::format("{}: url required", component_id));
  declare_turso_host(props, *url);
  auto table = service_non_empty(service_first_prop(props, "tableName", "table"));
  if (!table) return config_error(fmt::format("{}: tableName required", component_id));
  Json s = Json::object();
  s["relation"] = relation;
  s["url"] = *url;
  s["table"] = *table;
  s["mode"] = prop_non_empty_text_or(props, "mode", "append");
  s["auth_token"] = service_optional_json(service_non_empty(service_first_prop(props, "authToken", "token")));
  s["batch_size"] = service_count_or(props, "batchSize", 500);
  return s;
}

Result<Json> turso_source_settings_of(std::string_view component_id, const std::string& node_id, const Json& props) {
  auto url = service_non_empty(service_first_prop(props, "url", "endpoint"));
  if (!url) return config_error(fmt::format("{}: url required", component_id));
  declare_turso_host(props, *url);
  std::string query;
  if (auto q = prop_non_blank_text(props, "query")) {
    query = *q;
  } else if (auto table = service_non_empty(service_first_prop(props, "tableName", "table"))) {
    query = "SELECT * FROM " + quote_ident(*table);
  } else {
    return config_error(fmt::format("{}: query or tableName required", component_id));
  }
  Json s = Json::object();
  s["node_id"] = node_id;
  s["url"] = *url;
  s["query"] = query;
  s["auth_token"] = service_optional_json(service_non_empty(service_first_prop(props, "authToken", "token")));
  return s;
}

// ---- The stages ----

namespace {

// A sink's reader is given the upstream relation, a source's the node id (its relation).
using DatabaseServiceFn = Result<Json> (*)(std::string_view component_id, const std::string& relation,
                                           const Json& props);

struct DatabaseServiceStage {
  std::string_view id, kind;
  DatabaseServiceFn settings;
  bool sink;
};

constexpr DatabaseServiceStage kDatabaseServiceStages[] = {
    {"snk.clickhouse", kClickHouseSinkKind, clickhouse_sink_settings_of, true},
    {"src.clickhouse", kClickHouseSourceKind, clickhouse_source_settings_of, false},
    {"snk.neo4j", kNeo4jSinkKind, neo4j_sink_settings_of, true},
    {"src.neo4j", kNeo4jSourceKind, neo4j_source_settings_of, false},
    {"snk.turso", kTursoSinkKind, turso_sink_settings_of, true},
    {"src.turso", kTursoSourceKind, turso_source_settings_of, false},
};

// A sink the engine writes over the server's own interface: the sink record carries the node's
// write mode.
PlanStage database_service_sink(const PlanStage& common, std::string_view kind, Json settings,
                                const std::optional<std::string>& relation, const Json& props) {
  PlanStage stage = native_sink_stage(common, kind, std::move(settings), relation);
  stage.sink->mode = prop_non_empty_text(props, "mode");
  return stage;
}

}  // namespace

Result<PlanStage> compile_execsource_stage(const NodeCompileArgs& args) {
  // The server makes the table from its own query (CREATE TABLE ... AS): no row passes here.
  declare_value_guard(ValueGuard::CreatedFromRows);
  TRY_ASSIGN(Json settings, execsource_settings(args.node, args.component_id, args.props));
  return database_service_sink(args.common, kExecSourceSinkKind, std::move(settings), std::nullopt, args.props);
}

Result<PlanStage> compile_database_service_stage(const NodeCompileArgs& args) {
  const DatabaseServiceStage* row = component_row(kDatabaseServiceStages, args.component_id);
  if (row == nullptr) return std::unexpected(not_in_build_error(args.component_id));
  if (!row->sink) {
    TRY_ASSIGN(Json settings, row->settings(args.component_id, args.node.id, args.props));
    return native_stage(args.common, row->kind, std::move(settings));
  }
  TRY_ASSIGN(const std::string main, required_main_input(args));
  TRY_ASSIGN(Json settings, row->settings(args.component_id, main, args.props));
  // Neo4j takes the rows as exact JSON parameters, whose properties have no declared type;
  // ClickHouse and libSQL insert into a table whose column types the sink does not read.
  if (args.component_id == "snk.neo4j") declare_value_guard(ValueGuard::ExactJson);
  else declare_unguarded(kTargetTypesUnread);
  return database_service_sink(args.common, row->kind, std::move(settings), main, args.props);
}

}  // namespace sorbel
