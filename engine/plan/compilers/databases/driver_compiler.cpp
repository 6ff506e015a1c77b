#include "engine/plan/compilers/databases/driver_compiler.h"
#include "engine/base/reach/value_guard.h"
#include "engine/plan/layers/extension_route.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/files/file_text.h"
#include "engine/base/reach/stage_reach.h"
#include "engine/base/sql/text.h"
#include "engine/base/text.h"
#include "engine/base/url/url_text.h"
#include "engine/base/url/userinfo.h"
#include "engine/builders/node_inputs.h"
#include "engine/doc/node_props.h"
#include "engine/plan/compile_helpers.h"
#include "engine/readers/connection_reach.h"
#include "engine/readers/host_reach.h"
#include "engine/readers/sink_sql.h"
#include "engine/readers/source_helpers.h"

namespace sorbel {

namespace {

using DriverCompileFn = Result<PlanStage> (*)(const NodeCompileArgs& args);
using DriverDeclineFn = bool (*)(const Json& props);

// ---- Shared by every section ----

// A refusal of this node, in the form every compiler error takes, its text behind the component
// id.
std::unexpected<EngineError> driver_refusal(const NodeCompileArgs& args, std::string_view message) {
  return config_error(
      compile_error_text(args.node, args.component_id, fmt::format("{}: {}", args.component_id, message)));
}

// An optional text as a settings value: the text, or null when there is none.
Json driver_text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// A count setting: a non-negative JSON integer, with 0 and anything else giving the fallback.
std::uint64_t driver_count(const Json& props, std::string_view key, std::uint64_t fallback) {
  auto value = value_as_u64(find_prop(props, key));
  return value && *value > 0 ? *value : fallback;
}

// A native stage with the given settings on the common fields, with no SQL of its own.
PlanStage driver_native_stage(const NodeCompileArgs& args, std::string_view kind, Json settings) {
  PlanStage stage = args.common;
  stage.sql.clear();
  stage.native = NativeStage{std::string(kind), JsonValue(std::move(settings))};
  return stage;
}

// A source's stage: no input relation.
PlanStage driver_source_stage(const NodeCompileArgs& args, std::string_view kind, Json settings) {
  PlanStage stage = driver_native_stage(args, kind, std::move(settings));
  stage.input_relation.reset();
  return stage;
}

// A sink's stage: it reads `relation`; `mode` is the sink's write mode as the node gives it.
PlanStage driver_sink_stage(const NodeCompileArgs& args, std::string_view kind, Json settings,
                            const std::string& relation, std::optional<std::string> mode = std::nullopt) {
  PlanStage stage = driver_native_stage(args, kind, std::move(settings));
  stage.input_relation = relation;
  stage.main_input = relation;
  stage.sink.emplace().mode = std::move(mode);
  return stage;
}

// ---- SQL Server and Synapse ----

// Whether the node asks for the bulk path: DuckDB writing through the attached server. Rows one
// batch at a time ("bulk": false) and upserts are the native path's.
bool sqlserver_asks_for_bulk(const Json& props) {
  const Json* bulk = find_prop(props, "bulk");
  const bool row_by_row = bulk != nullptr && bulk->is_boolean() && !bulk->get<bool>();
  return !row_by_row && json_get_string(props, "mode") != "upsert";
}

// The SQL Server and Synapse sinks are written by DuckDB through the attached server (the bulk
// path) when the node asks for it and DuckDB's mssql extension can be loaded here; else by the
// engine's own TDS client, the native path.
bool sqlserver_sink_declines(const Json& props) {
  return sqlserver_asks_for_bulk(props) &&
         extension_route_of("snk.sqlserver", {"mssql"}).route == ExtensionRoute::DuckDb;
}

// The connection fields both records carry: "host", "user" and "database" required in that
// order, the password (empty when absent), the port (a JSON integer from 1 to 65535, else
// 1433) and the TLS switches (JSON booleans; trustCert off and encrypt on otherwise).
Result<Json> sqlserver_connection_fields(const NodeCompileArgs& args) {
  const Json& props = args.props;
  std::optional<std::string> host = prop_non_empty_text(props, "host");
  if (!host) return driver_refusal(args, "host required");
  std::optional<std::string> user = prop_non_empty_text(props, "user");
  if (!user) return driver_refusal(args, "user required");
  std::optional<std::string> database = prop_non_empty_text(props, "database");
  if (!database) return driver_refusal(args, "database required");
  std::uint64_t port = value_as_u64(find_prop(props, "port")).value_or(0);
  if (port < 1 || port > 65535) port = 1433;
  declare_host_port(*host, port, "host", prop_non_empty_text(props, "password") ? "password" : "");
  return Json{{"host", *host},
              {"port", port},
              {"user", *user},
              {"password", json_get_string(props, "password").value_or("")},
              {"database", *database},
              {"trust_cert", prop_bool(props, "trustCert", false)},
              {"encrypt", prop_bool(props, "encrypt", true)}};
}

Result<PlanStage> compile_sqlserver_sink(const NodeCompileArgs& args) {
  const Json& props = args.props;
  std::optional<std::string> upstream = main_input_relation(args.inputs);
  if (!upstream) return config_error(missing_main_input_error(args.node));
  TRY_ASSIGN(Json connection, sqlserver_connection_fields(args));
  // "table" stands in only for a missing "tableName": an empty tableName is refused.
  std::optional<std::string> table = json_get_string(props, "tableName");
  if (!table) table = json_get_string(props, "table");
  if (!table || table->empty()) return driver_refusal(args, "tableName required");
  TRY_ASSIGN(std::vector<std::string> conflict_columns, upsert_conflict_columns(props, args.component_id));
  // The native path checks no rows against a schema, but the node names its file all the same.
  declare_dead_letter_file(props);
  Json settings{{"relation", *upstream},
                {"host", connection["host"]},
                {"user", connection["user"]},
                {"password", connection["password"]},
                {"database", connection["database"]},
                {"schema", json_get_string(props, "schema").value_or("dbo")},
                {"table", *table},
                // In the bulk path's place the bulk path's default mode holds, so that a node
                // writes the same table on either path.
                {"mode", json_get_string(props, "mode").value_or(sqlserver_asks_for_bulk(props) ? "overwrite" : "append")},
                {"conflict_columns", conflict_columns},
                {"delete_value", upsert_delete_value(props)},
                {"delete_column", driver_text_or_null(upsert_delete_column(props))},
                {"batch_size", driver_count(props, "batchSize", 1000)},
                {"port", connection["port"]},
                {"trust_cert", connection["trust_cert"]},
                {"encrypt", connection["encrypt"]}};
  return driver_sink_stage(args, kSqlServerSinkKind, std::move(settings), *upstream,
                           prop_non_empty_text(props, "mode"));
}

Result<PlanStage> compile_sqlserver_source(const NodeCompileArgs& args) {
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
    return driver_refusal(args, "query or tableName required");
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
  return driver_source_stage(args, kSqlServerSourceKind, std::move(settings));
}

// ---- Oracle ----

std::unexpected<EngineError> oracle_refusal(const NodeCompileArgs& args, std::string_view message) {
  return config_error(compile_error_text(args.node, args.component_id, fmt::format("{}: {}", args.component_id, message)));
}

// The first key, or the second only when the first is absent: a first key present but empty is
// not replaced.
std::optional<std::string> oracle_first_text(const Json& props, std::string_view first, std::string_view second) {
  if (find_prop(props, first) != nullptr) return json_get_string(props, first);
  return json_get_string(props, second);
}

// The server the connect text names, with the password that logs on there.
void declare_oracle_connect(const Json& props, const std::string& connect) {
  declare_oracle_reach(connect, find_prop(props, "connect") != nullptr ? "connect" : "connectionString",
                       json_get_string(props, "password").value_or("").empty() ? "" : "password");
}

Result<PlanStage> compile_oracle_source(const NodeCompileArgs& args) {
  const Json& props = args.props;
  const std::string connect = oracle_first_text(props, "connect", "connectionString").value_or("");
  if (connect.empty()) return oracle_refusal(args, "connect required");
  const std::string user = json_get_string(props, "user").value_or("");
  if (user.empty()) return oracle_refusal(args, "user required");
  declare_oracle_connect(props, connect);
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

Result<PlanStage> compile_oracle_sink(const NodeCompileArgs& args) {
  const Json& props = args.props;
  std::optional<std::string> upstream = main_input_relation(args.inputs);
  if (!upstream) return config_error(missing_main_input_error(args.node));
  const std::string connect = oracle_first_text(props, "connect", "connectionString").value_or("");
  if (connect.empty()) return oracle_refusal(args, "connect required (host:port/service_name)");
  const std::string user = json_get_string(props, "user").value_or("");
  if (user.empty()) return oracle_refusal(args, "user required");
  declare_oracle_connect(props, connect);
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

// "primary" when it is a JSON string; "fallback" only when "primary" is absent (or not a string),
// so a present but empty "tableName" is not replaced.
std::optional<std::string> warehouse_first_text(const Json& props, std::string_view primary, std::string_view fallback) {
  if (auto value = json_get_string(props, primary)) return value;
  return json_get_string(props, fallback);
}

std::optional<std::string> warehouse_non_empty(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

std::uint64_t databricks_wait_seconds(const Json& props) {
  auto value = value_as_u64(find_prop(props, "waitTimeoutSeconds"));
  return value && *value >= 1 && *value <= 50 ? *value : 30;
}

// The account identifier becomes the host of the default statements URL (and enters the
// key-pair token), so it may hold only what a host name label holds.
Result<std::string> snowflake_account(const NodeCompileArgs& args, std::string_view missing) {
  std::optional<std::string> account = prop_non_empty_text(args.props, "account");
  if (!account) return driver_refusal(args, missing);
  if (!is_plain_host_text(*account))
    return driver_refusal(
        args, fmt::format("account {} may hold only letters, digits, '.', '_' and '-'", debug_quoted(*account)));
  return *account;
}

// A statements URL of the node's own: the HTTP client behind the agent also reads file:// and
// other schemes, which a web endpoint setting must never reach.
Result<std::optional<std::string>> warehouse_endpoint(const NodeCompileArgs& args) {
  std::optional<std::string> endpoint = prop_non_empty_text(args.props, "endpoint");
  if (endpoint && !has_http_scheme(*endpoint))
    return driver_refusal(args, fmt::format("endpoint {} must begin with http:// or https://",
                                            debug_quoted(url_for_display(*endpoint))));
  return endpoint;
}

// The record snowflake_auth_of reads (engine/connectors/databases/warehouse/snowflake/jwt.h).
// `pat_message` is the refusal of a missing token, which the sink and the source word apart.
Result<Json> snowflake_auth(const NodeCompileArgs& args, std::string_view pat_message) {
  const Json& props = args.props;
  if (json_get_string(props, "authType").value_or("pat") == "jwt") {
    std::optional<std::string> user = prop_non_empty_text(props, "user");
    if (!user) return driver_refusal(args, "user required for JWT auth");
    std::optional<std::string> key = prop_non_empty_text(props, "privateKeyPem");
    if (!key) {
      // A file that cannot be read counts as no key: the message says where a key may come from.
      if (std::optional<std::string> path = prop_non_empty_text(props, "privateKeyPath")) {
        declare_path(*path, ReachAccess::Read, ReachShape::File, "privateKeyPath");
        if (auto text = read_utf8_text_file(*path, kSnowflakeKeyFileCap)) key = std::move(*text);
      }
    }
    if (!key || key->empty()) return driver_refusal(args, "privateKeyPem or privateKeyPath required for JWT auth");
    return Json{{"kind", "jwt"}, {"user", *user}, {"private_key", *key}};
  }
  std::optional<std::string> token = prop_non_empty_text(props, "pat");
  if (!token) return driver_refusal(args, pat_message);
  return Json{{"kind", "pat"}, {"token", *token}};
}

// The credential a Snowflake node signs in with: its token, or the key its JWT is signed with.
std::string_view snowflake_credential(const Json& props) {
  if (json_get_string(props, "authType").value_or("pat") != "jwt") return "pat";
  return prop_non_empty_text(props, "privateKeyPem") ? "privateKeyPem" : "privateKeyPath";
}

// The statements URL a warehouse stage posts to: the node's endpoint, else the service's own URL
// for the node's account or workspace (`default_url`, named by `default_property`).
void declare_warehouse_host(const std::optional<std::string>& endpoint, const std::string& default_url,
                            std::string_view default_property, std::string_view credential) {
  if (endpoint) declare_host(*endpoint, "endpoint", credential);
  else declare_host(default_url, default_property, credential);
}

std::string snowflake_statements_url(std::string_view account) {
  return fmt::format("https://{}.snowflakecomputing.com/api/v2/statements", account);
}

std::string databricks_statements_url(std::string_view workspace) {
  return fmt::format("https://{}/api/2.0/sql/statements/", workspace);
}

// Overwrite empties the table before the inserts; it cannot go with upsert keys, which merge into
// what the table already holds.
Result<bool> snowflake_overwrite(const NodeCompileArgs& args) {
  std::optional<std::string> mode = json_get_string(args.props, "writeMode");
  if (!mode) mode = json_get_string(args.props, "mode");
  if (!mode || mode->empty() || *mode == "append" || *mode == "insert" || *mode == "upsert") return false;
  if (*mode == "overwrite" || *mode == "replace") {
    TRY_ASSIGN(std::vector<std::string> keys, upsert_conflict_columns(args.props, args.component_id));
    if (!keys.empty())
      return driver_refusal(args,
                            "writeMode overwrite empties the table, and upsert keys merge into what is "
                            "already there. Choose one.");
    return true;
  }
  return driver_refusal(
      args, fmt::format("unknown writeMode {} - expected \"append\" or \"overwrite\"", debug_quoted(*mode)));
}

Json warehouse_string_array(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const std::string& item : items) out.push_back(item);
  return out;
}

Result<PlanStage> compile_snowflake_sink(const NodeCompileArgs& args) {
  const Json& props = args.props;
  std::optional<std::string> relation = main_input_relation(args.inputs);
  if (!relation) return config_error(missing_main_input_error(args.node));
  TRY_ASSIGN(std::string account, snowflake_account(args, "account required (e.g. 'xy12345.us-east-1')"));
  TRY_ASSIGN(Json auth, snowflake_auth(args, "pat (Personal Access Token) required for PAT auth"));
  std::optional<std::string> database = prop_non_empty_text(props, "database");
  if (!database) return driver_refusal(args, "database required");
  std::optional<std::string> table = warehouse_non_empty(warehouse_first_text(props, "tableName", "table"));
  if (!table) return driver_refusal(args, "tableName required");
  TRY_ASSIGN(std::optional<std::string> endpoint, warehouse_endpoint(args));
  TRY_ASSIGN(std::vector<std::string> conflict_columns, upsert_conflict_columns(props, args.component_id));
  TRY_ASSIGN(bool overwrite, snowflake_overwrite(args));
  declare_warehouse_host(endpoint, snowflake_statements_url(account), "account", snowflake_credential(props));
  Json s = Json::object();
  s["relation"] = *relation;
  s["account"] = account;
  s["database"] = *database;
  s["table"] = *table;
  s["conflict_columns"] = warehouse_string_array(conflict_columns);
  s["delete_value"] = upsert_delete_value(props);
  s["endpoint"] = driver_text_or_null(endpoint);
  s["auth"] = std::move(auth);
  s["schema"] = driver_text_or_null(prop_non_empty_text(props, "schema"));
  s["warehouse"] = driver_text_or_null(prop_non_empty_text(props, "warehouse"));
  s["role"] = driver_text_or_null(prop_non_empty_text(props, "role"));
  s["delete_column"] = driver_text_or_null(upsert_delete_column(props));
  s["batch_size"] = driver_count(props, "batchSize", 1000);
  s["overwrite"] = overwrite;
  return driver_sink_stage(args, kSnowflakeSinkKind, std::move(s), *relation, prop_non_empty_text(props, "mode"));
}

Result<PlanStage> compile_snowflake_source(const NodeCompileArgs& args) {
  const Json& props = args.props;
  TRY_ASSIGN(std::string account, snowflake_account(args, "account required"));
  TRY_ASSIGN(Json auth, snowflake_auth(args, "pat required for PAT auth"));
  std::optional<std::string> database = prop_non_empty_text(props, "database");
  std::optional<std::string> schema = prop_non_empty_text(props, "schema");
  std::string query;
  if (std::optional<std::string> q = prop_non_blank_text(props, "query")) {
    query = *q;
  } else if (std::optional<std::string> table = prop_non_empty_text(props, "tableName"); table && database) {
    // Names are quoted with inner quotes doubled: a name holding a quote stays one name.
    query = fmt::format("SELECT * FROM {}.{}.{}", quote_ident(*database), quote_ident(schema.value_or("PUBLIC")),
                        quote_ident(*table));
  } else {
    return driver_refusal(args, "query or (database+schema+tableName) required");
  }
  TRY_ASSIGN(std::optional<std::string> endpoint, warehouse_endpoint(args));
  declare_warehouse_host(endpoint, snowflake_statements_url(account), "account", snowflake_credential(props));
  Json s = Json::object();
  s["node_id"] = args.node.id;
  s["account"] = account;
  s["query"] = query;
  s["endpoint"] = driver_text_or_null(endpoint);
  s["auth"] = std::move(auth);
  s["database"] = driver_text_or_null(database);
  s["schema"] = driver_text_or_null(schema);
  s["warehouse"] = driver_text_or_null(prop_non_empty_text(props, "warehouse"));
  s["role"] = driver_text_or_null(prop_non_empty_text(props, "role"));
  return driver_source_stage(args, kSnowflakeSourceKind, std::move(s));
}

Result<PlanStage> compile_databricks_sink(const NodeCompileArgs& args) {
  const Json& props = args.props;
  std::optional<std::string> relation = main_input_relation(args.inputs);
  if (!relation) return config_error(missing_main_input_error(args.node));
  std::optional<std::string> workspace = prop_non_empty_text(props, "workspace");
  if (!workspace) return driver_refusal(args, "workspace required (e.g. dbc-a1b2c3d4-e5f6.cloud.databricks.com)");
  std::optional<std::string> pat = prop_non_empty_text(props, "pat");
  if (!pat) return driver_refusal(args, "pat (Personal Access Token) required");
  std::optional<std::string> warehouse_id = prop_non_empty_text(props, "warehouseId");
  if (!warehouse_id) return driver_refusal(args, "warehouseId required");
  std::optional<std::string> table = warehouse_non_empty(warehouse_first_text(props, "tableName", "table"));
  if (!table) return driver_refusal(args, "tableName required");
  TRY_ASSIGN(std::optional<std::string> endpoint, warehouse_endpoint(args));
  TRY_ASSIGN(std::vector<std::string> conflict_columns, upsert_conflict_columns(props, args.component_id));
  declare_warehouse_host(endpoint, databricks_statements_url(*workspace), "workspace", "pat");
  // Overwrite and truncate empty the table before the rows go in; every other mode appends.
  const std::optional<std::string> mode = json_get_string(props, "mode");
  const bool truncate = mode == "overwrite" || mode == "truncate";
  Json s = Json::object();
  s["relation"] = *relation;
  s["workspace"] = *workspace;
  s["pat"] = *pat;
  s["warehouse_id"] = *warehouse_id;
  s["table"] = *table;
  s["conflict_columns"] = warehouse_string_array(conflict_columns);
  s["delete_value"] = upsert_delete_value(props);
  s["endpoint"] = driver_text_or_null(endpoint);
  s["catalog"] = driver_text_or_null(prop_non_empty_text(props, "catalog"));
  s["schema"] = driver_text_or_null(prop_non_empty_text(props, "schema"));
  s["delete_column"] = driver_text_or_null(upsert_delete_column(props));
  s["batch_size"] = driver_count(props, "batchSize", 1000);
  s["wait_timeout_seconds"] = databricks_wait_seconds(props);
  s["truncate"] = truncate;
  return driver_sink_stage(args, kDatabricksSinkKind, std::move(s), *relation, prop_non_empty_text(props, "mode"));
}

Result<PlanStage> compile_databricks_source(const NodeCompileArgs& args) {
  const Json& props = args.props;
  std::optional<std::string> workspace = prop_non_empty_text(props, "workspace");
  if (!workspace) return driver_refusal(args, "workspace required");
  std::optional<std::string> pat = prop_non_empty_text(props, "pat");
  if (!pat) return driver_refusal(args, "pat required");
  std::optional<std::string> warehouse_id = prop_non_empty_text(props, "warehouseId");
  if (!warehouse_id) return driver_refusal(args, "warehouseId required");
  std::optional<std::string> catalog = prop_non_empty_text(props, "catalog");
  std::optional<std::string> schema = prop_non_empty_text(props, "schema");
  std::string query;
  if (std::optional<std::string> q = prop_non_blank_text(props, "query")) {
    query = *q;
  } else if (std::optional<std::string> table = prop_non_empty_text(props, "tableName")) {
    // A catalog without a schema is not part of the name; it still travels as "catalog".
    std::string name = quote_ident_backtick(*table);
    if (schema) name = quote_ident_backtick(*schema) + "." + name;
    if (schema && catalog) name = quote_ident_backtick(*catalog) + "." + name;
    query = "SELECT * FROM " + name;
  } else {
    return driver_refusal(args, "query or (catalog+schema+tableName) required");
  }
  TRY_ASSIGN(std::optional<std::string> endpoint, warehouse_endpoint(args));
  declare_warehouse_host(endpoint, databricks_statements_url(*workspace), "workspace", "pat");
  Json s = Json::object();
  s["node_id"] = args.node.id;
  s["workspace"] = *workspace;
  s["pat"] = *pat;
  s["warehouse_id"] = *warehouse_id;
  s["query"] = query;
  s["endpoint"] = driver_text_or_null(endpoint);
  s["catalog"] = driver_text_or_null(catalog);
  s["schema"] = driver_text_or_null(schema);
  s["wait_timeout_seconds"] = databricks_wait_seconds(props);
  return driver_source_stage(args, kDatabricksSourceKind, std::move(s));
}

// ---- Delta ----

// snk.delta: the table directory trimmed and without trailing separators, local only.
Result<PlanStage> compile_delta_sink(const NodeCompileArgs& args) {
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
  // The table's folder: its log and the data files the sink adds, all named inside it, as the
  // stage opens it ("\\" read as "/").
  declare_table_path(replaced_all(std::string(path), "\\", "/"), ReachAccess::Write, ReachShape::Folder, "path",
                     ReachTable::Delta);
  Json settings = Json::object();
  settings["relation"] = *upstream;
  settings["path"] = std::string(path);
  settings["create_if_missing"] = prop_bool(args.props, "createIfMissing", true);
  return driver_sink_stage(args, kDeltaSinkKind, std::move(settings), *upstream);
}

// ---- ADBC and GizmoSQL ----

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

// Whether a driver setting names a library file rather than a name the system's library search
// finds: the Arrow writer's rule (adbc/driver_names.h), which loads it.
bool adbc_driver_names_file(std::string_view driver) {
  return driver.find_first_of("/\\") != std::string_view::npos || driver.ends_with(".so") ||
         driver.ends_with(".dll") || driver.ends_with(".dylib");
}

Result<std::string> adbc_driver(const NodeCompileArgs& args) {
  std::optional<std::string> driver = adbc_first_text(args.props, "driver", "driverPath");
  if (!driver || driver->empty())
    return node_refusal(args, fmt::format("{}: driver (path or name) required", args.component_id));
  // A library file is code the stage loads.
  if (adbc_driver_names_file(*driver))
    declare_path(*driver, ReachAccess::Read, ReachShape::File, json_get_string(args.props, "driver") ? "driver" : "driverPath");
  return *driver;
}

// What the database options make the driver reach: its "uri" (a server, or the database file a
// sink writes), a "path" option (DuckDB's driver: its database file) likewise, and the other
// options that name files (an extension to load, a certificate), read. The credential is the
// "password" option, else the URI's own.
void declare_adbc_options(const Json& options, ReachAccess access) {
  std::string_view credential;
  for (const Json& pair : options)
    if (ascii_lower(pair[0].get_ref<const std::string&>()) == "password" && !pair[1].get_ref<const std::string&>().empty())
      credential = "options";
  for (const Json& pair : options) {
    const std::string key = ascii_lower(pair[0].get_ref<const std::string&>());
    const std::string& value = pair[1].get_ref<const std::string&>();
    const std::string_view property = key == "uri" ? "uri" : "options";
    if (key == "uri" || key.ends_with(".uri")) {
      // A URI's own user information ("grpc://user:secret@host") goes with it too.
      const std::size_t scheme = value.find("://");
      const std::string_view rest =
          scheme == std::string::npos ? std::string_view() : std::string_view(value).substr(scheme + 3);
      const bool own = rest.substr(0, rest.find('/')).find('@') != std::string_view::npos;
      declare_adbc_uri(value, property, access, credential.empty() && own ? property : credential);
    } else if (key == "path") {
      declare_path(value, access, ReachShape::File, property);
    } else if (key.ends_with("path") || key.ends_with("file") || key.ends_with(".cert") || key.ends_with(".key")) {
      declare_path(value, ReachAccess::Read, ReachShape::File, property);
    }
  }
}

Result<PlanStage> compile_adbc_source(const NodeCompileArgs& args) {
  const Json& props = args.props;
  TRY_ASSIGN(std::string driver, adbc_driver(args));
  std::optional<std::string> query = prop_non_blank_text(props, "query");
  if (!query) return node_refusal(args, fmt::format("{}: query required", args.component_id));
  auto reads = args.consumer_counts.find(args.node.id);
  const bool single_reader = reads == args.consumer_counts.end() || reads->second < 2;
  const Json options = adbc_options(props);
  declare_adbc_options(options, ReachAccess::Read);
  Json settings{{"node_id", args.node.id},
                {"driver", driver},
                {"options", options},
                {"query", *query},
                {"entrypoint", adbc_text_or_null(json_get_string(props, "entrypoint"))},
                {"single_reader", single_reader}};
  PlanStage stage = args.common;
  stage.sql.clear();
  stage.input_relation.reset();
  stage.native = NativeStage{std::string(kAdbcSourceKind), JsonValue(std::move(settings))};
  return stage;
}

Result<PlanStage> compile_adbc_sink(const NodeCompileArgs& args) {
  const Json& props = args.props;
  std::optional<std::string> upstream = main_input_relation(args.inputs);
  if (!upstream) return config_error(missing_main_input_error(args.node));
  TRY_ASSIGN(std::string driver, adbc_driver(args));
  std::optional<std::string> table = adbc_first_text(props, "tableName", "table");
  if (!table || table->empty()) return node_refusal(args, fmt::format("{}: tableName required", args.component_id));
  const std::string mode = adbc_first_text(props, "writeMode", "mode").value_or("");
  if (mode == "upsert")
    return node_refusal(args, fmt::format("{}: upsert is not supported for ADBC ingest; use writeMode append or overwrite",
                                          args.component_id));
  const Json options = adbc_options(props);
  declare_adbc_options(options, ReachAccess::Write);
  Json settings{{"relation", *upstream},
                {"driver", driver},
                {"options", options},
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

// The connection settings both GizmoSQL branches store: host (required), port (31337 unless a
// valid one is given), user name and password (empty when absent), and the two TLS flags.
Result<Json> gizmosql_connection(const NodeCompileArgs& args) {
  const Json& props = args.props;
  std::optional<std::string> host = prop_non_empty_text(props, "host");
  if (!host) return node_refusal(args, fmt::format("{}: host required", args.component_id));
  const std::uint64_t port = prop_port(props, "port").value_or(31337);
  declare_host_port(*host, port, "host", json_get_string(props, "password").value_or("").empty() ? "" : "password");
  return Json{{"host", *host},
              {"port", port},
              {"username", json_get_string(props, "username").value_or("")},
              {"password", json_get_string(props, "password").value_or("")},
              {"tls", prop_bool(props, "tls", false)},
              {"tls_skip_verify", prop_bool(props, "tlsSkipVerify", false)}};
}

Result<PlanStage> compile_gizmosql_source(const NodeCompileArgs& args) {
  TRY_ASSIGN(Json conn, gizmosql_connection(args));
  std::optional<std::string> query = prop_non_blank_text(args.props, "query");
  if (!query) return node_refusal(args, fmt::format("{}: query required", args.component_id));
  auto reads = args.consumer_counts.find(args.node.id);
  Json settings{{"node_id", args.node.id}};
  for (auto& [key, value] : conn.items()) settings[key] = value;
  settings["query"] = *query;
  settings["single_reader"] = reads == args.consumer_counts.end() || reads->second < 2;
  PlanStage stage = args.common;
  stage.sql.clear();
  stage.input_relation.reset();
  stage.native = NativeStage{std::string(kGizmoSqlSourceKind), JsonValue(std::move(settings))};
  return stage;
}

Result<PlanStage> compile_gizmosql_sink(const NodeCompileArgs& args) {
  std::optional<std::string> upstream = main_input_relation(args.inputs);
  if (!upstream) return config_error(missing_main_input_error(args.node));
  TRY_ASSIGN(Json conn, gizmosql_connection(args));
  std::optional<std::string> table = prop_non_empty_text(args.props, "table");
  if (!table) return node_refusal(args, fmt::format("{}: table required", args.component_id));
  Json settings{{"relation", *upstream}};
  for (auto& [key, value] : conn.items()) settings[key] = value;
  settings["table"] = *table;
  // As written, without trimming or case folding: only "overwrite" and "create" replace.
  settings["mode"] = prop_non_empty_text(args.props, "mode").value_or("append");
  PlanStage stage = args.common;
  stage.sql.clear();
  stage.native = NativeStage{std::string(kGizmoSqlSinkKind), JsonValue(std::move(settings))};
  stage.input_relation = *upstream;
  stage.main_input = *upstream;
  stage.sink.emplace();
  return stage;
}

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

// Every contact point the client may connect to (9042 where a point names no port), with the
// password that logs on there.
void declare_contact_points(const Json& props, std::string_view points) {
  const std::string_view credential = prop_non_empty_text(props, "password") ? "password" : "";
  for (std::string_view point : split_pieces(points, ',')) declare_host_port(point, 9042, "contactPoints", credential);
}

// snk.cassandra and snk.scylla. The keyspace and table are quoted where the sink uses them.
Result<PlanStage> compile_cassandra_sink(const NodeCompileArgs& args) {
  const std::string_view id = args.component_id;
  const Json& props = args.props;
  std::optional<std::string> upstream = main_input_relation(args.inputs);
  if (!upstream) return config_error(missing_main_input_error(args.node));
  auto contact_points = prop_non_empty_text(props, "contactPoints");
  if (!contact_points) return config_error(fmt::format("{}: contactPoints required (comma-separated host:port)", id));
  declare_contact_points(props, *contact_points);
  auto keyspace = prop_non_empty_text(props, "keyspace");
  if (!keyspace) return config_error(fmt::format("{}: keyspace required", id));
  // "table" stands in only for a "tableName" that is absent, not for an empty one.
  std::optional<std::string> table = json_get_string(props, "tableName");
  if (!table) table = json_get_string(props, "table");
  if (!table || table->empty()) return config_error(fmt::format("{}: tableName required", id));
  Json settings = Json::object();
  settings["relation"] = *upstream;
  settings["contact_points"] = *contact_points;
  settings["keyspace"] = *keyspace;
  settings["table"] = *table;
  settings["user"] = driver_text_or_null(prop_non_empty_text(props, "user"));
  settings["password"] = driver_text_or_null(prop_non_empty_text(props, "password"));
  settings["batch_size"] = driver_count(props, "batchSize", 1000);
  return driver_sink_stage(args, kCassandraSinkKind, std::move(settings), *upstream);
}

// src.cassandra and src.scylla. A keyspace and a table name go into the statement and into USE
// unquoted, so only plain names are taken.
Result<PlanStage> compile_cassandra_source(const NodeCompileArgs& args) {
  const std::string_view id = args.component_id;
  const Json& props = args.props;
  auto contact_points = prop_non_empty_text(props, "contactPoints");
  if (!contact_points) return config_error(fmt::format("{}: contactPoints required", id));
  declare_contact_points(props, *contact_points);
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
  settings["user"] = driver_text_or_null(prop_non_empty_text(props, "user"));
  settings["password"] = driver_text_or_null(prop_non_empty_text(props, "password"));
  settings["keyspace"] = driver_text_or_null(keyspace);
  return driver_source_stage(args, kCassandraSourceKind, std::move(settings));
}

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
    {"snk.oracle", compile_oracle_sink},
    {"src.oracle", compile_oracle_source},

    // Snowflake and Databricks
    {"snk.snowflake", compile_snowflake_sink},
    {"src.snowflake", compile_snowflake_source},
    {"snk.databricks", compile_databricks_sink},
    {"src.databricks", compile_databricks_source},

    // Delta
    {"snk.delta", compile_delta_sink},

    // ADBC and GizmoSQL
    {"src.adbc", compile_adbc_source},
    {"snk.adbc", compile_adbc_sink},
    {"src.gizmosql", compile_gizmosql_source},
    {"snk.gizmosql", compile_gizmosql_sink},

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

bool database_driver_declines(std::string_view component_id, const Json& props) {
  const DriverCompileEntry* entry = driver_entry(component_id);
  return entry != nullptr && entry->declines != nullptr && entry->declines(props);
}

bool database_driver_compiles(std::string_view component_id) {
  const DriverCompileEntry* entry = driver_entry(component_id);
  return entry != nullptr && entry->compile != nullptr;
}

Result<PlanStage> compile_database_driver_connector(const NodeCompileArgs& args) {
  const DriverCompileEntry* entry = driver_entry(args.component_id);
  if (entry == nullptr || entry->compile == nullptr)
    return std::unexpected(not_in_build_error(args.component_id));
  // What guards the values of the driver sinks: Delta checks them against the columns of a table
  // that exists (check_column_writes) and makes a new one of the rows' types; the others read no
  // column type of their target. SQL Server, Synapse, Oracle, Snowflake and Databricks hold the
  // keys of an upsert to the key rule (check_upsert_keys).
  const std::string_view id = args.component_id;
  const std::string mode = json_get_string(args.props, "mode").value_or("");
  if (id == "snk.delta") declare_value_guard(ValueGuard::ColumnsChecked);
  else if (id.starts_with("snk."))
    declare_table_write_guards(mode, false,
                               one_of(id, {"snk.sqlserver", "snk.synapse", "snk.oracle", "snk.snowflake", "snk.databricks"}));
  return entry->compile(args);
}

}  // namespace sorbel
